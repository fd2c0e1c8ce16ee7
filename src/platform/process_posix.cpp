#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_output.h"

extern char **environ;

namespace tarnquill::platform {

namespace {

using detail::Clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::error_code make_pipe(Fd &read_end, Fd &write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return last_error();
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

pid_t wait_retrying(pid_t pid, int *status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A started child. A thread of its own waits for the child's end without
// reaping it (so its pid, and the group id, cannot be reused while we may still
// kill it) and then closes the write end of a pipe, so the end shows as end of
// stream on `ended_fd()` and is polled together with the output pipes. Unless
// it has been reaped, the destructor kills the child's process group and reaps
// it, so no path leaves a child or a zombie behind.
class Child {
 public:
  Child(pid_t pid, Fd ended_read, Fd ended_write) : pid_(pid), ended_(std::move(ended_read)) {
    try {
      waiter_ = std::thread([pid, w = std::move(ended_write)]() mutable {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        w.reset();
      });
    } catch (...) {
      kill_group();
      reap();
      throw;
    }
  }
  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Readable (end of stream) once the child has ended.
  int ended_fd() const { return ended_.get(); }

  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits until the child has ended, then reaps it.
  void reap() {
    if (waiter_.joinable()) {
      waiter_.join();
    }
    if (!reaped_) {
      have_status_ = wait_retrying(pid_, &status_) == pid_;
      reaped_ = true;
    }
  }

  // Leaves the status at -1 if it was lost (someone else reaped the child).
  void fill(ProcessResult &result) const {
    result.exit_status = -1;
    result.signaled = false;
    if (!have_status_) {
      return;
    }
    if (WIFEXITED(status_)) {
      result.exit_status = WEXITSTATUS(status_);
      result.signaled = false;
    } else if (WIFSIGNALED(status_)) {
      result.exit_status = 128 + WTERMSIG(status_);
      result.signaled = true;
    }
  }

 private:
  pid_t pid_;
  Fd ended_;
  std::thread waiter_;
  int status_ = 0;
  bool have_status_ = false;
  bool reaped_ = false;
};

// Where execvp would look for `name`, in its order: the name itself when it
// holds a slash, else each directory of PATH (an empty entry being the
// working directory), or the system's default path without PATH.
std::vector<std::string> exec_candidates(const std::string &name) {
  if (name.find('/') != std::string::npos) return {name};
  const char *path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  while (true) {
    const auto end = dirs.find(':', begin);
    auto dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return candidates;
}

// What the child does between the fork and the exec, all prepared before.
struct ChildSetup {
  int in = -1, out = -1, err = -1;  // its standard handles to be
  int report = -1;                  // close-on-exec: written with errno if the exec fails
  std::uint64_t memory_limit = 0;
  bool ends_with_program = true;
  pid_t parent = 0;
  std::vector<const char *> programs;  // tried in order
  char **argv = nullptr;
};

[[noreturn]] void child_fails(int report) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report, &e, sizeof(e));
  ::_exit(127);
}

// In the child, after the fork: only calls that take no lock.
[[noreturn]] void become_child(const ChildSetup &s) {
  // Every signal at its default, then none blocked (below, last): whatever
  // this process has set up or inherited.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  // Its own process group, which a stop or the limit kills whole.
  if (::setpgid(0, 0) != 0) child_fails(s.report);
#ifdef __linux__
  // It dies with the thread that started it, which waits for it to the end,
  // and so with this program however it ends, a kill -9 or a crash too.
  if (s.ends_with_program) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(s.report);
    // Unless that already happened before the line above.
    if (::getppid() != s.parent) ::_exit(127);
  }
#endif
  if (s.memory_limit > 0) {
    const rlimit limit{static_cast<rlim_t>(s.memory_limit), static_cast<rlim_t>(s.memory_limit)};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) child_fails(s.report);
  }
  // The three handles first above 2, so that none is overwritten before it is
  // placed, then in place (dup2 leaves the copies inheritable).
  const int in = ::fcntl(s.in, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(s.out, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(s.err, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) child_fails(s.report);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    child_fails(s.report);
  }
  // Nothing else of this process reaches the program, whoever opened it
  // without close-on-exec (the HTTP layer's connection sockets): a child that
  // outlived a connection must not hold it open. The report pipe closes at
  // the exec by itself.
  const auto report = static_cast<unsigned>(s.report);
#ifdef SYS_close_range
  const bool ranged = (report <= 3 || ::syscall(SYS_close_range, 3u, report - 1, 0u) == 0) &&
                      ::syscall(SYS_close_range, report + 1, ~0u, 0u) == 0;
#else
  const bool ranged = false;
#endif
  if (!ranged) {
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 ? most : 65536); ++fd) {
      if (fd != s.report) ::close(static_cast<int>(fd));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // execvp's search, without its allocations: a program not there is passed
  // over, one there but not to be run is remembered.
  int why = ENOENT;
  for (const char *program : s.programs) {
    ::execve(program, s.argv, environ);
    if (errno == EACCES) {
      why = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      why = errno;
      break;
    }
  }
  errno = why;
  child_fails(s.report);
}

// Reads what `fd` holds into `sink`: one read, or (`all`) until nothing is left
// for now. Closes `fd` at end of stream.
void drain(Fd &fd, StreamSink &sink, bool all) {
  char buffer[65536];
  while (fd) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      sink.feed({buffer, static_cast<std::size_t>(n)});
      if (!all) {
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    fd.reset();  // end of stream, or an error that ends it
  }
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

namespace detail {

struct RunningChild::Impl {
  Fd out_read, err_read, wake_read, wake_write;
  StreamSink *out = nullptr;
  StreamSink *err = nullptr;
  std::optional<Child> child;  // last: killed and reaped before the pipes close
};

RunningChild::RunningChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningChild::~RunningChild() = default;  // Child's destructor kills and reaps

std::error_code RunningChild::start(const std::vector<std::string> &argv,
                                    const ProcessOptions &options, StreamSink &out_sink,
                                    StreamSink &err_sink, std::unique_ptr<RunningChild> &started) {
  auto impl = std::make_unique<Impl>();
  impl->out = &out_sink;
  impl->err = &err_sink;
  Fd &out_read = impl->out_read, &err_read = impl->err_read;
  Fd &wake_read = impl->wake_read, &wake_write = impl->wake_write;
  Fd out_write, err_write, ended_read, ended_write, report_read, report_write;
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out;
  if (!null_in) {
    return last_error();
  }
  if (!options.capture_output) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) {
      return last_error();
    }
  }
  if (auto ec = make_pipe(report_read, report_write)) {
    return ec;
  }
  if (options.capture_output) {
    if (auto ec = make_pipe(out_read, out_write)) {
      return ec;
    }
    if (auto ec = make_pipe(err_read, err_write)) {
      return ec;
    }
  }
  if (auto ec = make_pipe(ended_read, ended_write)) {
    return ec;
  }
  if (auto ec = make_pipe(wake_read, wake_write)) {
    return ec;
  }
  ::fcntl(wake_write.get(), F_SETFL, O_NONBLOCK);

  std::vector<char *> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto &arg : argv) {
    c_argv.push_back(const_cast<char *>(arg.c_str()));
  }
  c_argv.push_back(nullptr);
  // Everything the child needs is made before the fork: after it, in a
  // process of many threads, only calls that take no lock are safe.
  const auto candidates = exec_candidates(argv.front());
  ChildSetup setup;
  setup.in = null_in.get();
  setup.out = options.capture_output ? out_write.get() : null_out.get();
  setup.err = options.capture_output ? err_write.get() : null_out.get();
  setup.report = report_write.get();
  setup.memory_limit = options.budget ? options.budget->child_limit() : options.memory_limit;
  setup.ends_with_program = options.ends_with_program;
  setup.parent = ::getpid();
  for (const auto &c : candidates) setup.programs.push_back(c.c_str());
  setup.argv = c_argv.data();

  // No signal handler of ours may run in the child before it has its
  // defaults back: every signal is blocked across the fork.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(setup);  // never returns
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return {fork_errno, std::generic_category()};
  }
  report_write.reset();
  // The child's report: nothing (its exec closed the pipe) or why it failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof(child_errno));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(child_errno))) {
    int status;
    wait_retrying(pid, &status);
    return {child_errno, std::generic_category()};
  }
  try {
    impl->child.emplace(pid, std::move(ended_read), std::move(ended_write));
  } catch (const std::system_error &e) {
    return e.code();
  }
  out_write.reset();
  err_write.reset();
  if (out_read) {
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  }
  started.reset(new RunningChild(std::move(impl)));
  return {};
}

// The child runs from its start.
std::error_code RunningChild::resume() { return {}; }

int RunningChild::id() const noexcept { return static_cast<int>(impl_->child->pid()); }

// Its pid stays unreaped while this can run (see Child), so the group id
// cannot have been reused.
void RunningChild::kill_tree() noexcept { impl_->child->kill_group(); }

void RunningChild::wake() noexcept {
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(impl_->wake_write.get(), &byte, 1);  // a full pipe is awake already
}

std::error_code RunningChild::wait(std::optional<Clock::time_point> deadline, bool &ended) {
  auto &m = *impl_;
  pollfd fds[4];
  nfds_t count = 0;
  fds[count++] = {m.child->ended_fd(), POLLIN, 0};
  fds[count++] = {m.wake_read.get(), POLLIN, 0};
  const nfds_t out_index = count;
  if (m.out_read) fds[count++] = {m.out_read.get(), POLLIN, 0};
  const nfds_t err_index = count;
  if (m.err_read) fds[count++] = {m.err_read.get(), POLLIN, 0};

  int n = ::poll(fds, count, poll_timeout_ms(deadline));
  if (n < 0) {
    return errno == EINTR ? std::error_code{} : last_error();
  }
  if (m.out_read && fds[out_index].revents != 0) drain(m.out_read, *m.out, false);
  if (m.err_read && fds[err_index].revents != 0) drain(m.err_read, *m.err, false);
  ended = fds[0].revents != 0;
  return {};
}

void RunningChild::reap() noexcept {
  impl_->child->kill_group();
  impl_->child->reap();
}

void RunningChild::finish(ProcessResult &result) {
  auto &m = *impl_;
  // Whatever the child wrote before it ended is in the pipes by now.
  drain(m.out_read, *m.out, true);
  drain(m.err_read, *m.err, true);
  m.child->reap();
  result.memory_limit_reached = false;
  m.child->fill(result);
}

}  // namespace detail

struct MemoryBudget::Impl {};

MemoryBudget::MemoryBudget(std::uint64_t bytes) : bytes_(bytes) {}
MemoryBudget::~MemoryBudget() = default;

void MemoryBudget::set_parallel(unsigned children) noexcept {
  parallel_ = std::max(children, 1u);
}

std::uint64_t MemoryBudget::child_limit() const noexcept { return bytes_ / parallel_.load(); }

bool MemoryBudget::limit_reached() const noexcept { return false; }

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace tarnquill::platform
