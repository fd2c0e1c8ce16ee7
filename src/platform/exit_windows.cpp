#include <windows.h>

#include <cstdlib>

#include "platform/exit.h"

namespace tarnquill::platform {

// TerminateProcess on the process itself runs nothing: no atexit handlers, no
// static destructors, no DLL detach, no flushing.
void exit_immediately(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace tarnquill::platform
