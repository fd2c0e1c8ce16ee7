#pragma once
// Files of /proc about other processes. A process that ends while its file is
// being read makes the read fail (ESRCH), which std::ifstream reports by
// throwing from inside the stream; this reader says "gone" instead.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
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

// What /proc/PID/stat says of a process: its program ("comm"), its state
// letter, its parent and its flags.
struct ProcStat {
  std::string comm;
  char state = 0;
  long ppid = 0;
  unsigned long flags = 0;
};

// Nothing once the process is gone or its line cannot be read.
inline std::optional<ProcStat> read_proc_stat(long pid) {
  const auto text = read_proc_file(pid, "stat");
  if (!text) return std::nullopt;
  // The program's name may hold spaces and parentheses: it ends at the last ')'.
  const auto open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  std::istringstream rest(text->substr(close + 1));
  long skipped = 0;
  if (!(rest >> stat.state >> stat.ppid >> skipped >> skipped >> skipped >> skipped >> stat.flags)) {
    return std::nullopt;
  }
  return stat;
}

}  // namespace tarnquill::testing
