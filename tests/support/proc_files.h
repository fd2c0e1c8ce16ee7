#pragma once
// Files of /proc about other processes. A process that ends while its file is
// being read makes the read fail (ESRCH), which std::ifstream reports by
// throwing from inside the stream; this reader says "gone" instead.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace tarnquill::testing {

// The whole of /proc/`pid`/`name`; nothing once the process is gone.
inline std::optional<std::string> read_proc_file(long pid, const char *name) {
  const auto path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

}  // namespace tarnquill::testing
