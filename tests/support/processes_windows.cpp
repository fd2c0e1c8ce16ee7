#include "support/processes.h"

#include <windows.h>

namespace tarnquill::testing {

namespace {

// A handle to the process, or nullptr when there is none by that id.
class ProcessHandle {
 public:
  ProcessHandle(int pid, DWORD access)
      : handle_(pid > 0 ? ::OpenProcess(access, FALSE, static_cast<DWORD>(pid)) : nullptr) {}
  ~ProcessHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  ProcessHandle(const ProcessHandle &) = delete;
  ProcessHandle &operator=(const ProcessHandle &) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

bool process_alive(int pid) {
  // An ended process stays openable while anyone holds a handle to it; it is
  // alive only while its handle is not yet signalled.
  ProcessHandle process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (process.get() == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool kill_process(int pid) {
  ProcessHandle process(pid, PROCESS_TERMINATE);
  return process.get() != nullptr && ::TerminateProcess(process.get(), 1) != 0;
}

}  // namespace tarnquill::testing
