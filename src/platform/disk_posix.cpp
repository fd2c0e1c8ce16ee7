#include <sys/statvfs.h>

#include "platform/disk.h"

namespace tarnquill::platform {

std::optional<std::uint64_t> free_disk_space(const std::string &dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail leaves out the blocks kept for the administrator.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

}  // namespace tarnquill::platform
