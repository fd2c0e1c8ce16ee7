/*
 * Tests processes through Win32 handles and replaces the standard input handle with a pipe already
 * holding given bytes. process_alive is the base: process_ended is its opposite, and no_child_left
 * asks it about children found in a process snapshot. OwnedHandle closes process and snapshot
 * handles on an early return too, while the pipe's handles are closed by hand.
 */
#include "support/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include <system_error>

namespace tarnquill::testing {

namespace {

// Owns a handle; `invalid` is what the call that made it returns on failure.
class OwnedHandle {
 public:
  // Turns either failure value, nullptr or INVALID_HANDLE_VALUE, into nullptr, so users of get()
  // test for one value.
  explicit OwnedHandle(HANDLE handle, HANDLE invalid = nullptr)
      : handle_(handle == invalid ? nullptr : handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  // A copy would close the same handle twice.
  OwnedHandle(const OwnedHandle &) = delete;
  OwnedHandle &operator=(const OwnedHandle &) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A handle to the process, or nullptr when there is none by that id.
HANDLE open_process(int pid, DWORD access) {
  return pid > 0 ? ::OpenProcess(access, FALSE, static_cast<DWORD>(pid)) : nullptr;
}

}  // namespace

bool process_alive(int pid) {
  // An ended process stays openable while anyone holds a handle to it; it is
  // alive only while its handle is not yet signalled.
  OwnedHandle process(open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION));
  if (process.get() == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool process_ended(int pid) { return !process_alive(pid); }

bool kill_process(int pid) {
  OwnedHandle process(open_process(pid, PROCESS_TERMINATE));
  return process.get() != nullptr && ::TerminateProcess(process.get(), 1) != 0;
}

bool no_child_left() {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0), INVALID_HANDLE_VALUE);
  // Without a snapshot nothing is known about children, so the answer is no.
  if (snapshot.get() == nullptr) return false;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != self || entry.th32ProcessID == self) continue;
    // Windows itself may start conhost.exe under a console process, so it does not count as a
    // child left over.
    if (::lstrcmpiW(entry.szExeFile, L"conhost.exe") == 0) continue;
    // A listed child may have ended since the snapshot; only a living one counts.
    if (process_alive(static_cast<int>(entry.th32ProcessID))) return false;
  }
  return true;
}

ScopedStandardInput::ScopedStandardInput(const std::string &bytes) {
  // Inheritable, so a child started with handle inheritance can read this input.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  }
  DWORD written = 0;
  // Written before anyone reads; the write end is then closed, so a reader gets these bytes
  // followed by end of file.
  const bool whole = ::WriteFile(write, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                 nullptr) &&
                     written == bytes.size();
  ::CloseHandle(write);
  if (!whole) {
    ::CloseHandle(read);
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "WriteFile");
  }
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE));
  ::SetStdHandle(STD_INPUT_HANDLE, read);
  pipe_ = reinterpret_cast<std::intptr_t>(read);
}

ScopedStandardInput::~ScopedStandardInput() {
  ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(pipe_));
}

}  // namespace tarnquill::testing
