#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_output.h"
#include "platform/spawn_posix.h"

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
  Fd out_write, err_write, ended_read, ended_write;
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

  SpawnSetup setup;
  setup.own_group_default_signals();

  // A file action that cannot be recorded would start the child with the
  // wrong standard handles (or this process's descriptors): nothing starts.
  auto &actions = setup.actions;
  int action_rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                                   O_RDONLY, 0);
  if (options.capture_output) {
    if (action_rc == 0)
      action_rc = posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    if (action_rc == 0)
      action_rc = posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  } else {
    if (action_rc == 0)
      action_rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                   O_WRONLY, 0);
    if (action_rc == 0)
      action_rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                                   O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that other threads opened without close-on-exec (the HTTP
  // layer's connection sockets) must not stay open in a child that may outlive
  // the connection, or the server.
  if (action_rc == 0)
    action_rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (action_rc != 0) {
    return {action_rc, std::generic_category()};
  }

  std::vector<char *> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto &arg : argv) {
    c_argv.push_back(const_cast<char *>(arg.c_str()));
  }
  c_argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, c_argv[0], &setup.actions, &setup.attr, c_argv.data(),
                          environ);
  if (rc != 0) {
    return {rc, std::generic_category()};
  }
  if (options.memory_limit > 0) {
    // posix_spawn offers no resource limit of its own, so the limit is set
    // right after the start, while the child is still loading: what it
    // allocates for its work is all counted. Allocations past it fail.
    const rlimit limit{static_cast<rlim_t>(options.memory_limit),
                       static_cast<rlim_t>(options.memory_limit)};
    ::prlimit(pid, RLIMIT_DATA, &limit, nullptr);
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

// posix_spawn has run the child already.
std::error_code RunningChild::resume() { return {}; }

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

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace tarnquill::platform
