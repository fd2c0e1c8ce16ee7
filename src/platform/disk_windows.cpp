#include <windows.h>

#include "platform/disk.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

std::optional<std::uint64_t> free_disk_space(const std::string &dir) {
  // The first figure counts this user's disk quota, which the total does not.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(widen(dir).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace tarnquill::platform
