/*
 * Asks the POSIX kernel whether processes are alive, ended or still unreaped, and replaces
 * standard input with a pipe already holding given bytes while a ScopedStandardInput lives.
 */
#include "support/processes.h"
#include "support/proc_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tarnquill::testing {

bool process_alive(int pid) {
  // EPERM: it exists, but belongs to someone else.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// A zombie counts as ended here although process_alive still finds it, since kill succeeds until
// it is reaped.
bool process_ended(int pid) {
  if (pid <= 0) return true;
  const auto stat = read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

bool kill_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

// With WNOHANG a child that is still running makes waitid return 0, so only -1 with ECHILD means
// no child remains.
bool no_child_left() {
  siginfo_t info{};
  // WNOWAIT: a child found is left as it is, to be reaped by its owner.
  return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

ScopedStandardInput::ScopedStandardInput(const std::string &bytes) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Nothing reads during this write, so the bytes must fit the pipe's buffer.
  const bool written = ::write(fds[1], bytes.data(), bytes.size()) ==
                       static_cast<ssize_t>(bytes.size());
  ::close(fds[1]);
  if (!written) {
    ::close(fds[0]);
    throw std::system_error(errno, std::generic_category(), "write");
  }
  saved_ = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  pipe_ = fds[0];
}

ScopedStandardInput::~ScopedStandardInput() {
  ::dup2(static_cast<int>(saved_), STDIN_FILENO);
  ::close(static_cast<int>(saved_));
  ::close(static_cast<int>(pipe_));
}

}  // namespace tarnquill::testing
