/*
 * Ends the process with _exit, so text still in stdio buffers is lost.
 */
#include <unistd.h>

#include "platform/exit.h"

namespace tarnquill::platform {

void exit_immediately(int status) { ::_exit(status); }

}  // namespace tarnquill::platform
