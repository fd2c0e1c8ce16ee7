#pragma once
// Room on a disk.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnquill::platform {

// The bytes this process may still write on the file system that holds the
// directory `dir` (what an ordinary user may use, not what only the
// administrator may); empty when the system cannot tell.
std::optional<std::uint64_t> free_disk_space(const std::string &dir);

struct DiskSpace {
  std::uint64_t available = 0;  // as free_disk_space
  std::uint64_t capacity = 0;   // the file system's whole size
};

// Both figures for the file system that holds `dir`; empty when the system
// cannot tell.
std::optional<DiskSpace> disk_space(const std::string &dir);

}  // namespace tarnquill::platform
