// Stop requests on Windows (run under Wine in the cross build), sent to a stub
// program that only watches for them: Ctrl+C on the console it shares with
// this test, and the messages of the end of a session and of taskkill to its
// hidden window.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/stop_requests.h"
#include "platform/tempfile.h"
#include "platform/unicode.h"
#include "platform/win32_handle.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tarnquill::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD STOP_STATUS = 42;  // what the stub's stop ends the process with

BOOL WINAPI keep_this_test_running(DWORD event) { return event == CTRL_C_EVENT; }

// ctest starts the test without a console of its own (Wine gives it a headless
// one, on which no control event can be raised); the stub shares the one made
// here, and Ctrl+C on it reaches both.
class StopRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::GetConsoleWindow() == nullptr) {
      ::FreeConsole();
      ::AllocConsole();
    }
    ::SetConsoleCtrlHandler(keep_this_test_running, TRUE);
  }
};

using tarnquill::testing::wait_for_file;

// The stub, started on this test's console; killed when the owner goes away if
// it still runs.
class StopStub {
 public:
  explicit StopStub(long hold_ms) {
    std::random_device rd;
    dir_ = platform::join_path(platform::temp_directory(), "tq 정지 " + std::to_string(rd()));
    fs::create_directory(platform::to_fs_path(dir_));
    auto command = platform::build_windows_command_line(
        {TQ_STOP_STUB, marker_utf8(), std::to_string(hold_ms)});
    auto wide = platform::widen(command.value());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &info)) {
      process_ = platform::Win32Handle(info.hProcess);
      ::CloseHandle(info.hThread);
      pid_ = info.dwProcessId;
      ready_ = wait_for_file(platform::to_fs_path(marker_utf8() + ".ready"), 20s);
    }
  }
  ~StopStub() {
    if (process_ && running()) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), 5000);
    }
    std::error_code ec;
    fs::remove_all(platform::to_fs_path(dir_), ec);
  }

  bool ready() const { return ready_; }
  bool running() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  std::optional<DWORD> wait_exit(std::chrono::milliseconds limit) const {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(process_.get(), &status);
    return status;
  }
  fs::path marker() const { return platform::to_fs_path(marker_utf8()); }
  std::string stops() const { return tarnquill::testing::read_file(marker()); }

  // The stub's hidden window, found as a session's end or taskkill finds it:
  // among all top-level windows.
  HWND window() const {
    struct Search {
      DWORD pid;
      HWND found;
    } search{pid_, nullptr};
    ::EnumWindows(
        [](HWND w, LPARAM param) -> BOOL {
          auto *s = reinterpret_cast<Search *>(param);
          DWORD owner = 0;
          ::GetWindowThreadProcessId(w, &owner);
          wchar_t name[64] = {};
          ::GetClassNameW(w, name, 64);
          if (owner == s->pid && std::wstring(name) == platform::STOP_WINDOW_CLASS) {
            s->found = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  std::string marker_utf8() const { return platform::join_path(dir_, "stopped"); }

  std::string dir_;
  platform::Win32Handle process_;
  DWORD pid_ = 0;
  bool ready_ = false;
};

TEST_F(StopRequests, CtrlCStopsOnceOnAnOrdinaryThread) {
  StopStub stub(0);
  ASSERT_TRUE(stub.ready());
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  EXPECT_EQ(stub.wait_exit(5s), STOP_STATUS);
  EXPECT_EQ(stub.stops(), "stop on another thread\n");
}

// The end of a session comes in two messages: the question only may be
// answered, the stop follows when the session really ends. taskkill without /F
// sends WM_CLOSE.
TEST_F(StopRequests, WindowMessages) {
  struct Case {
    const char *what;
    UINT message;
    WPARAM wparam;
    bool stops;
  };
  const Case cases[] = {
      {"WM_QUERYENDSESSION", WM_QUERYENDSESSION, 0, false},
      {"WM_ENDSESSION, the end called off", WM_ENDSESSION, FALSE, false},
      {"WM_ENDSESSION", WM_ENDSESSION, TRUE, true},
      {"WM_CLOSE", WM_CLOSE, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StopStub stub(0);
    ASSERT_TRUE(stub.ready());
    HWND window = stub.window();
    ASSERT_NE(window, nullptr);
    if (c.message == WM_QUERYENDSESSION) {
      DWORD_PTR answer = 0;
      ASSERT_NE(::SendMessageTimeoutW(window, c.message, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
      EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the session may end";
    } else {
      ASSERT_TRUE(::PostMessageW(window, c.message, c.wparam, 0));
    }
    if (c.stops) {
      EXPECT_EQ(stub.wait_exit(5s), STOP_STATUS);
      EXPECT_EQ(stub.stops(), "stop on another thread\n");
    } else {
      EXPECT_EQ(stub.wait_exit(500ms), std::nullopt);
      EXPECT_FALSE(fs::exists(stub.marker()));
    }
  }
}

// Requests that arrive while the first stop runs neither start another stop
// nor end the process before the first one is done.
TEST_F(StopRequests, LaterRequestsDuringTheStopDoNothing) {
  StopStub stub(1500);
  ASSERT_TRUE(stub.ready());
  HWND window = stub.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(wait_for_file(stub.marker(), 5s));
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ::PostMessageW(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(stub.wait_exit(300ms), std::nullopt);
  EXPECT_EQ(stub.wait_exit(5s), STOP_STATUS);
  EXPECT_EQ(stub.stops(), "stop on another thread\n");
}

}  // namespace
