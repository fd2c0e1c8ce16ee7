#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/win32_handle.h"

namespace tarnquill::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A bare name is looked up on PATH with the executable extensions; a name with
// a directory part is used as it stands.
std::optional<std::string> resolve_program(const std::string &name) {
  if (name.find_first_of("\\/:") != std::string::npos) {
    return name;
  }
  return find_executable_on_path(name);
}

// Windows starts a batch file through cmd.exe, which reads the command line by
// its own rules (& | < > % ...), so the arguments would not arrive unchanged.
bool is_batch_file(std::string path) {
  // Windows drops trailing dots and blanks of a file name: "x.bat ." is x.bat.
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) {
    path.pop_back();
  }
  auto dot = path.rfind('.');
  if (dot == std::string::npos) {
    return false;
  }
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".bat" || ext == ".cmd";
}

// The child's end of a stream: inheritable, so it can go into the handle list.
std::error_code make_pipe(Win32Handle &read_end, Win32Handle &write_end) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) {
    return last_win32_error();
  }
  read_end.reset(r);
  write_end.reset(w);
  if (!::SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return last_win32_error();
  }
  return {};
}

std::error_code open_null(DWORD access, Win32Handle &handle) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handle.reset(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
  return handle ? std::error_code{} : last_win32_error();
}

// The list of handles that the child inherits: exactly its three standard
// handles, whatever else in this process is inheritable.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (ready_) {
      ::DeleteProcThreadAttributeList(list());
    }
  }
  HandleList(const HandleList &) = delete;
  HandleList &operator=(const HandleList &) = delete;

  std::error_code init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return last_win32_error();
    }
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     handles_.data(), handles_.size() * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return last_win32_error();
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// A started child, in a job of its own when the system allows one, so that its
// own children end with it. Unless it has been waited for, the destructor kills
// it and waits, so no path leaves a child behind.
class Child {
 public:
  Child(HANDLE process, Win32Handle job) : process_(process), job_(std::move(job)) {}
  ~Child() {
    if (!ended_) {
      kill();
      wait(INFINITE);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  void kill() {
    if (job_) {
      ::TerminateJobObject(job_.get(), 1);
    }
    ::TerminateProcess(process_.get(), 1);
  }

  // True when the child has ended within `ms`.
  bool wait(DWORD ms) {
    if (!ended_) {
      ended_ = ::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
    }
    return ended_;
  }

  // What the child started and left running is ended with the call.
  void end_descendants() {
    if (job_) {
      ::TerminateJobObject(job_.get(), 1);
    }
  }

  int exit_status() const {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  Win32Handle process_;
  Win32Handle job_;
  bool ended_ = false;
};

Win32Handle make_job() {
  Win32Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    job.reset();
  }
  return job;
}

// Reads `pipe` to its end on a thread of its own, so that both streams are
// drained at once and neither can fill up and stall the child.
class Reader {
 public:
  explicit Reader(Win32Handle pipe) : pipe_(std::move(pipe)) {
    if (pipe_) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~Reader() { join(); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::string take() {
    join();
    return std::move(text_);
  }

 private:
  void run() {
    char buffer[65536];
    DWORD n = 0;
    // Ends with ERROR_BROKEN_PIPE once every writer has closed its end.
    while (::ReadFile(pipe_.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) {
      text_.append(buffer, n);
    }
  }

  Win32Handle pipe_;
  std::string text_;
  std::thread thread_;
};

}  // namespace

std::error_code run_process(const std::vector<std::string> &argv,
                            const ProcessOptions &options, ProcessResult &result) {
  if (argv.empty() || argv.front().empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto program = resolve_program(argv.front());
  if (!program) {
    return win32_error(ERROR_FILE_NOT_FOUND);
  }
  if (is_batch_file(*program)) {
    return std::make_error_code(std::errc::executable_format_error);
  }
  auto command_line = build_windows_command_line(argv);
  if (!command_line) {
    return std::make_error_code(std::errc::invalid_argument);
  }

  Win32Handle null_in, null_out, out_read, out_write, err_read, err_write;
  if (auto ec = open_null(GENERIC_READ, null_in)) {
    return ec;
  }
  std::vector<HANDLE> inherited{null_in.get()};
  if (options.capture_output) {
    if (auto ec = make_pipe(out_read, out_write)) return ec;
    if (auto ec = make_pipe(err_read, err_write)) return ec;
    inherited.push_back(out_write.get());
    inherited.push_back(err_write.get());
  } else {
    if (auto ec = open_null(GENERIC_WRITE, null_out)) return ec;
    inherited.push_back(null_out.get());
  }
  HandleList handle_list(inherited);
  if (auto ec = handle_list.init()) {
    return ec;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = options.capture_output ? out_write.get() : null_out.get();
  startup.StartupInfo.hStdError = options.capture_output ? err_write.get() : null_out.get();
  startup.lpAttributeList = handle_list.list();

  auto application = widen(*program);
  auto line = widen(*command_line);
  // Started suspended, so it is in its job before it can start anything itself.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NO_WINDOW | CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  const auto start = Clock::now();
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    return last_win32_error();
  }
  Win32Handle thread(info.hThread);
  Win32Handle job = make_job();
  if (job && !::AssignProcessToJobObject(job.get(), info.hProcess)) {
    job.reset();
  }
  Child child(info.hProcess, std::move(job));
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return last_win32_error();  // the child is killed and waited for on the way out
  }

  // Only the child holds the writing ends now: the pipes end when it does.
  out_write.reset();
  err_write.reset();
  null_in.reset();
  null_out.reset();

  std::optional<Reader> out_reader, err_reader;
  try {
    out_reader.emplace(std::move(out_read));
    err_reader.emplace(std::move(err_read));
  } catch (const std::system_error &e) {
    // Kill first: a reader that did start ends only when the child's pipe does.
    child.kill();
    return e.code();
  }

  DWORD wait_ms = INFINITE;
  if (options.timeout.count() > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(start + options.timeout -
                                                             Clock::now());
    wait_ms = static_cast<DWORD>(std::max<long long>(0, left.count()));
  }
  if (!child.wait(wait_ms)) {
    child.kill();
    child.wait(INFINITE);
    out_reader.reset();
    err_reader.reset();
    result = ProcessResult{};
    result.timed_out = true;
    return {};
  }

  child.end_descendants();
  result.timed_out = false;
  result.signaled = false;
  result.exit_status = child.exit_status();
  result.std_out = out_reader->take();
  result.std_err = err_reader->take();
  return {};
}

}  // namespace tarnquill::platform
