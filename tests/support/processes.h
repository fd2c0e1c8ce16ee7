#pragma once
// Other processes by their id, as the stubs report it in their pid files: on
// POSIX the process id, on Windows the Win32 process id.

namespace tarnquill::testing {

// True while the process exists and has not ended. On POSIX an ended child not
// yet reaped still counts: the one who started it has not finished with it.
bool process_alive(int pid);

// Ends the process at once (SIGKILL; TerminateProcess). False when it could
// not be signalled.
bool kill_process(int pid);

}  // namespace tarnquill::testing
