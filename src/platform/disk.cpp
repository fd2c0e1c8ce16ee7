#include "platform/disk.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace tarnquill::platform {

std::optional<std::uint64_t> free_disk_space(const std::string &dir) {
  // "available" is what this user may write (statvfs's f_bavail,
  // GetDiskFreeSpaceExW's figure for the caller, with its quota).
  std::error_code ec;
  const auto space = std::filesystem::space(to_fs_path(dir), ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

std::optional<DiskSpace> disk_space(const std::string &dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(to_fs_path(dir), ec);
  if (ec) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(space.available),
                   static_cast<std::uint64_t>(space.capacity)};
}

}  // namespace tarnquill::platform
