#pragma once
// Requests from the user or the system to stop the program: Ctrl+C, a closed
// terminal or console window, a polite kill, log-off and shut-down.

#include <functional>
#include <system_error>

namespace tarnquill::platform {

// From now on, the first stop request calls `on_stop` once, on an ordinary
// thread (never inside a signal handler), and `on_stop` is expected to end the
// process itself. Later requests do nothing: they neither call it again nor end
// the process on their own while the first stop runs. Call once, early.
//
// POSIX: SIGINT, SIGTERM and SIGHUP. SIGINT and SIGHUP that the program was
// started with ignored (a background job of a script, nohup) stay ignored.
// Windows: the console's Ctrl+C, Ctrl+Break, closing the console window,
// log-off and shut-down; and, through a hidden top-level window (which a program
// without a console needs, and a program using windows gets these events only
// through), the end of the session and a WM_CLOSE sent to the program's windows
// (taskkill without /F). A Ctrl+C that the program was started with disabled
// (a new process group) stays disabled.
//
// Returns an error code when the watch could not be set up, or on Windows only
// one of its two ways in; the requests not watched keep the system's default
// handling.
std::error_code watch_stop_requests(std::function<void()> on_stop);

// The class name of the hidden window on Windows, so tests can find it.
inline constexpr const wchar_t *STOP_WINDOW_CLASS = L"TarnquillStopRequests";

}  // namespace tarnquill::platform
