#pragma once
// Other processes by their id, as the stubs report it in their pid files: on
// POSIX the process id, on Windows the Win32 process id. And this process's
// own children and standard input, as the child-process tests need them.

#include <cstdint>
#include <string>

namespace tarnquill::testing {

// True while the process exists and has not ended. On POSIX an ended child not
// yet reaped still counts: the one who started it has not finished with it.
bool process_alive(int pid);

// True once the process has ended, whether or not it has been reaped: a
// grandchild left to init (which may take its time) counts as ended as soon as
// it is a zombie.
bool process_ended(int pid);

// Ends the process at once (SIGKILL; TerminateProcess). False when it could
// not be signalled.
bool kill_process(int pid);

// True when this process has no child left: on POSIX none unreaped (asked
// without reaping one), on Windows none still running (the console host the
// system may start for this process aside).
bool no_child_left();

// This process's standard input replaced, for the life of the object, by a
// pipe holding `bytes` (at most a pipe's worth). On Windows the pipe is
// inheritable, so a child handed it by mistake would read them.
class ScopedStandardInput {
 public:
  explicit ScopedStandardInput(const std::string &bytes);
  ~ScopedStandardInput();
  ScopedStandardInput(const ScopedStandardInput &) = delete;
  ScopedStandardInput &operator=(const ScopedStandardInput &) = delete;

 private:
  // Descriptors on POSIX, handles on Windows.
  std::intptr_t saved_ = -1;
  std::intptr_t pipe_ = -1;
};

}  // namespace tarnquill::testing
