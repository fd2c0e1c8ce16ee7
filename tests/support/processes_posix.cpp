#include "support/processes.h"

#include <signal.h>

#include <cerrno>

namespace tarnquill::testing {

bool process_alive(int pid) {
  // EPERM: it exists, but belongs to someone else.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool kill_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace tarnquill::testing
