#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/stop_requests.h"

namespace tarnquill::platform {

// Two ways in. The console's control handler runs on a thread the system starts
// for each event. The hidden window's procedure runs on a thread of ours with a
// message loop: the end of the session reaches a program without a console only
// through a top-level window, and a program that has loaded user32 (this one
// does, through shell32) no longer gets the console's log-off and shut-down
// events either.
namespace {

// Set once before any handler is installed; never destroyed, since handler
// threads may run until the very end of the process.
std::function<void()> *g_on_stop = nullptr;
std::atomic<bool> g_stopping{false};

void stop_once() {
  if (g_stopping.exchange(true)) {
    // The first stop ends the process. A console handler that returned now
    // would let the system end it before that stop has done its work.
    for (;;) ::Sleep(INFINITE);
  }
  (*g_on_stop)();
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_once();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK stop_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end; the stop follows when it does
    case WM_ENDSESSION:
      if (wparam) stop_once();  // FALSE: the end was called off
      return 0;
    case WM_CLOSE:  // taskkill without /F, or anyone closing our windows
      stop_once();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Creates the window and runs its message loop for the rest of the process;
// tells `created` whether the window exists.
void run_stop_window(std::promise<std::error_code> created) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = stop_window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = STOP_WINDOW_CLASS;
  HWND window = nullptr;
  if (::RegisterClassExW(&window_class) != 0) {
    // Top-level (a message-only window gets no session messages), never shown.
    window = ::CreateWindowExW(WS_EX_TOOLWINDOW, STOP_WINDOW_CLASS, L"Tarnquill", WS_POPUP, 0, 0,
                               0, 0, nullptr, nullptr, instance, nullptr);
  }
  if (window == nullptr) {
    created.set_value({static_cast<int>(::GetLastError()), std::system_category()});
    return;
  }
  created.set_value({});
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

std::error_code watch_stop_requests(std::function<void()> on_stop) {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) {
    return std::make_error_code(std::errc::operation_in_progress);
  }
  g_on_stop = new std::function<void()>(std::move(on_stop));

  // Each way in is set up even if the other fails.
  std::error_code console;
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    console = {static_cast<int>(::GetLastError()), std::system_category()};
  }
  std::promise<std::error_code> created;
  auto window = created.get_future();
  std::thread(run_stop_window, std::move(created)).detach();
  // Once this returns, the window can be found and messaged.
  auto window_error = window.get();
  return console ? console : window_error;
}

}  // namespace tarnquill::platform
