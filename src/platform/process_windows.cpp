#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_output.h"
#include "platform/unicode.h"
#include "platform/win32_handle.h"
#include "text/ascii.h"

namespace tarnquill::platform {

struct MemoryBudget::Impl {
  Win32Handle job;
  Win32Handle events;  // the job's notifications, when it has a memory limit
  std::atomic<unsigned> refusals{0};

  // How many allocations the limit has refused so far.
  unsigned refused() {
    if (events) {
      DWORD message = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED detail = nullptr;
      while (::GetQueuedCompletionStatus(events.get(), &message, &key, &detail, 0)) {
        if (message == JOB_OBJECT_MSG_JOB_MEMORY_LIMIT ||
            message == JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT) {
          ++refusals;
        }
      }
    }
    return refusals.load();
  }
};

namespace {

using detail::Clock;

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
  const auto ext = std::string_view(path).substr(dot);
  return text::iequals(ext, ".bat") || text::iequals(ext, ".cmd");
}

// A pipe for one of the child's streams. Our end is opened for overlapped
// reads, so one thread can wait on both streams, the child and a stop at once
// (an anonymous pipe cannot); the child's end is an ordinary, synchronous,
// inheritable handle, as programs expect of their standard handles.
std::error_code make_pipe(Win32Handle &read_end, Win32Handle &write_end) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\tarnquill-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial++);
  // One instance, which must be new, taking no remote clients: no one else
  // can take the place of the child's end.
  read_end.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!read_end) {
    return last_win32_error();
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end.reset(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  return write_end ? std::error_code{} : last_win32_error();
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
  Child(HANDLE process, Win32Handle job, Win32Handle job_events, MemoryBudget::Impl *budget)
      : process_(process),
        job_(std::move(job)),
        job_events_(std::move(job_events)),
        budget_(budget),
        refused_before_(budget ? budget->refused() : 0) {}
  ~Child() {
    if (!ended_) {
      kill();
      wait(INFINITE);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  void kill() const {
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

  HANDLE process() const { return process_.get(); }

  int exit_status() const {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

  // Whether the job (or the budget's) told of an allocation refused at its
  // memory limit.
  bool memory_limit_reached() const {
    // The budget's limit refused someone while this child ran: the children
    // share it, so that is this one's failure too.
    if (budget_ && budget_->refused() > refused_before_) return true;
    if (!job_events_) return false;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    bool reached = false;
    while (::GetQueuedCompletionStatus(job_events_.get(), &message, &key, &detail, 0)) {
      reached = reached || message == JOB_OBJECT_MSG_JOB_MEMORY_LIMIT ||
                message == JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT;
    }
    return reached;
  }

 private:
  Win32Handle process_;
  Win32Handle job_;
  Win32Handle job_events_;  // the job's notifications, when it has a memory limit
  MemoryBudget::Impl *budget_;
  unsigned refused_before_;
  bool ended_ = false;
};

// The job: its processes end when it closes, and their memory together stays
// under `memory_limit` (when not zero), which the job reports on `events`.
Win32Handle make_job(std::uint64_t memory_limit, Win32Handle &events) {
  Win32Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return job;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (memory_limit > 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    limits.JobMemoryLimit = static_cast<SIZE_T>(memory_limit);
    events.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (events) {
      JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{job.get(), events.get()};
      if (!::SetInformationJobObject(job.get(), JobObjectAssociateCompletionPortInformation,
                                     &port, sizeof(port))) {
        events.reset();
      }
    }
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    // A system that refuses the memory limit still ends the job's processes
    // with it.
    events.reset();
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
      job.reset();
    }
  }
  return job;
}

// Reads one stream of the child with overlapped reads into its sink, on the
// waiting thread. At most one read is outstanding; the destructor cancels it
// and waits for it, so the buffer and the OVERLAPPED outlive the read.
class PipeReader {
 public:
  PipeReader(Win32Handle pipe, StreamSink &sink)
      : pipe_(std::move(pipe)), sink_(sink), buffer_(65536) {
    if (pipe_) {
      event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event_) {
        throw std::system_error(last_win32_error());
      }
    }
  }
  ~PipeReader() { cancel(); }
  PipeReader(const PipeReader &) = delete;
  PipeReader &operator=(const PipeReader &) = delete;

  bool open() const { return static_cast<bool>(pipe_); }
  bool pending() const { return pending_; }
  // Signalled when the outstanding read has completed.
  HANDLE event() const { return event_.get(); }

  // Starts a read unless one is outstanding. True when data came at once: it
  // is in the sink, and the caller should look again without waiting.
  bool start() {
    if (!pipe_ || pending_) {
      return false;
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                   &overlapped_)) {
      pending_ = true;
      finish_read(false);
      return true;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      pipe_.reset();  // broken: every writer has closed its end
    }
    return false;
  }

  // Takes the result of the outstanding read once its event is signalled.
  void poll() {
    if (pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0) {
      finish_read(false);
    }
  }

  // The child has ended: reads what the pipe holds now and leaves the rest, so
  // that something else still holding the child's end cannot hold the call.
  void read_what_is_left() {
    while (pipe_) {
      if (pending_) {
        // Still outstanding now that the writer has ended: the pipe held
        // nothing. A read completed meanwhile keeps its data.
        ::CancelIoEx(pipe_.get(), &overlapped_);
        finish_read(true);
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe_.reset();
        return;
      }
      if (available == 0) {
        return;
      }
      if (!start() && pending_) {
        finish_read(true);
      }
    }
  }

 private:
  void finish_read(bool wait) {
    DWORD n = 0;
    const bool ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, wait ? TRUE : FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) {
      return;  // not yet: still pending
    }
    pending_ = false;
    if (ok && n > 0) {
      sink_.feed({buffer_.data(), n});
    } else if (!ok && error != ERROR_OPERATION_ABORTED) {
      pipe_.reset();  // broken: the end of the stream
    }
  }

  void cancel() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD n = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
      pending_ = false;
    }
  }

  Win32Handle pipe_;
  Win32Handle event_;
  StreamSink &sink_;
  std::vector<char> buffer_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

}  // namespace


namespace detail {

struct RunningChild::Impl {
  // Until resume(): the child's ends of its standard handles, and its thread.
  Win32Handle null_in, null_out, out_write, err_write, thread;
  Win32Handle wake;
  std::optional<PipeReader> out_reader, err_reader;
  std::optional<Child> child;  // last: killed and waited for before the reads are cancelled
};

RunningChild::RunningChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningChild::~RunningChild() = default;  // Child's destructor kills and waits

std::error_code RunningChild::start(const std::vector<std::string> &argv,
                                    const ProcessOptions &options, StreamSink &out,
                                    StreamSink &err, std::unique_ptr<RunningChild> &started) {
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

  auto impl = std::make_unique<Impl>();
  Win32Handle out_read, err_read;
  if (auto ec = open_null(GENERIC_READ, impl->null_in)) {
    return ec;
  }
  std::vector<HANDLE> inherited{impl->null_in.get()};
  if (options.capture_output) {
    if (auto ec = make_pipe(out_read, impl->out_write)) return ec;
    if (auto ec = make_pipe(err_read, impl->err_write)) return ec;
    inherited.push_back(impl->out_write.get());
    inherited.push_back(impl->err_write.get());
  } else {
    if (auto ec = open_null(GENERIC_WRITE, impl->null_out)) return ec;
    inherited.push_back(impl->null_out.get());
  }
  HandleList handle_list(inherited);
  if (auto ec = handle_list.init()) {
    return ec;
  }
  impl->wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->wake) {
    return last_win32_error();
  }
  try {
    impl->out_reader.emplace(std::move(out_read), out);
    impl->err_reader.emplace(std::move(err_read), err);
  } catch (const std::system_error &e) {
    return e.code();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = impl->null_in.get();
  startup.StartupInfo.hStdOutput =
      options.capture_output ? impl->out_write.get() : impl->null_out.get();
  startup.StartupInfo.hStdError =
      options.capture_output ? impl->err_write.get() : impl->null_out.get();
  startup.lpAttributeList = handle_list.list();

  auto application = widen(*program);
  auto line = widen(*command_line);
  // Started suspended, so it is in its job before it can start anything itself.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_NO_WINDOW | CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  // Wine, on a busy machine, now and then reports a child that died while it
  // was being set up, before any of its code ran, as an internal error: such a
  // start is tried again, a few times, after a moment.
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         nullptr, nullptr, &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      return win32_error(error);
    }
    ::Sleep(100);
  }
  impl->thread.reset(info.hThread);
  // One of a budget's children goes into the budget's job first, whose limit
  // holds for them all, then into a job of its own, which the system nests
  // inside it: its own tree can still be ended alone. Where the budget's job
  // cannot take it, its own job takes the budget's whole bound instead.
  auto *budget = options.budget ? options.budget->impl() : nullptr;
  const bool in_budget =
      budget && budget->job && ::AssignProcessToJobObject(budget->job.get(), info.hProcess);
  std::uint64_t own_limit = options.memory_limit;
  if (options.budget) own_limit = in_budget ? 0 : options.budget->bytes();
  Win32Handle job_events;
  Win32Handle job = make_job(own_limit, job_events);
  if (job && !::AssignProcessToJobObject(job.get(), info.hProcess)) {
    job.reset();
    job_events.reset();
  }
  impl->child.emplace(info.hProcess, std::move(job), std::move(job_events),
                      in_budget ? budget : nullptr);
  started.reset(new RunningChild(std::move(impl)));
  return {};
}

std::error_code RunningChild::resume() {
  auto &m = *impl_;
  const bool resumed = ::ResumeThread(m.thread.get()) != static_cast<DWORD>(-1);
  const auto ec = resumed ? std::error_code{} : last_win32_error();
  // Only the child holds the writing ends now: the pipes end when it does.
  m.out_write.reset();
  m.err_write.reset();
  m.null_in.reset();
  m.null_out.reset();
  return ec;
}

int RunningChild::id() const noexcept {
  return static_cast<int>(::GetProcessId(impl_->child->process()));
}

// The child's job and the child; nothing here waits.
void RunningChild::kill_tree() noexcept { impl_->child->kill(); }

void RunningChild::wake() noexcept { ::SetEvent(impl_->wake.get()); }

std::error_code RunningChild::wait(std::optional<Clock::time_point> deadline, bool &ended) {
  auto &m = *impl_;
  if (m.child->wait(0)) {
    ended = true;
    return {};
  }
  // One read per stream and round, so a flood on one cannot starve the other.
  bool more = m.out_reader->start();
  more = m.err_reader->start() || more;

  HANDLE handles[4];
  DWORD count = 0;
  handles[count++] = m.child->process();
  handles[count++] = m.wake.get();
  for (auto *reader : {&*m.out_reader, &*m.err_reader}) {
    if (reader->pending()) handles[count++] = reader->event();
  }
  DWORD wait_ms = INFINITE;
  if (more) {
    wait_ms = 0;
  } else if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    wait_ms = static_cast<DWORD>(std::max<long long>(0, left.count()));
  }
  if (::WaitForMultipleObjects(count, handles, FALSE, wait_ms) == WAIT_FAILED) {
    return last_win32_error();
  }
  m.out_reader->poll();
  m.err_reader->poll();
  return {};
}

void RunningChild::reap() noexcept {
  auto &m = *impl_;
  m.child->kill();
  m.child->wait(INFINITE);
  m.out_reader.reset();
  m.err_reader.reset();
}

void RunningChild::finish(ProcessResult &result) {
  auto &m = *impl_;
  m.child->end_descendants();
  // Whatever the child wrote before it ended is in the pipes by now.
  m.out_reader->read_what_is_left();
  m.err_reader->read_what_is_left();
  result.signaled = false;
  result.exit_status = m.child->exit_status();
  result.memory_limit_reached = m.child->memory_limit_reached();
}

}  // namespace detail

MemoryBudget::MemoryBudget(std::uint64_t bytes)
    : bytes_(bytes), impl_(std::make_unique<Impl>()) {
  impl_->job = make_job(bytes, impl_->events);
}

// Closing the job ends whatever of it still runs.
MemoryBudget::~MemoryBudget() = default;

void MemoryBudget::set_parallel(unsigned children) noexcept {
  parallel_ = std::max(children, 1u);
}

std::uint64_t MemoryBudget::child_limit() const noexcept { return bytes_; }

bool MemoryBudget::limit_reached() const noexcept { return impl_->refused() > 0; }

std::uint64_t physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

}  // namespace tarnquill::platform
