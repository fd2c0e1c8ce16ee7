#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/process.h"

extern char **environ;

namespace tarnquill::platform {

namespace {

using Clock = std::chrono::steady_clock;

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

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// A started child. Unless it has been reaped, the destructor kills its process
// group and reaps it, so no path leaves a child or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      pidfd_.reset(fd);
    }
#endif
  }
  ~Child() {
    if (!reaped_) {
      kill_group();
      wait_blocking();
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // A descriptor that becomes readable when the child ends, where the kernel
  // offers one.
  int pidfd() const { return pidfd_.get(); }

  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Reaps the child if it has ended; true when it has.
  bool try_wait() {
    if (reaped_) {
      return true;
    }
    pid_t r;
    do {
      r = ::waitpid(pid_, &status_, WNOHANG);
    } while (r < 0 && errno == EINTR);
    reaped_ = r == pid_ || (r < 0 && errno == ECHILD);
    return reaped_;
  }

  void wait_blocking() {
    if (reaped_) {
      return;
    }
    pid_t r;
    do {
      r = ::waitpid(pid_, &status_, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
  }

  void fill(ProcessResult &result) const {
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
  Fd pidfd_;
  int status_ = 0;
  bool reaped_ = false;
};

// Appends what is readable on `fd` to `sink`; closes `fd` at end of stream.
void drain(Fd &fd, std::string *sink) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n > 0) {
      if (sink != nullptr) {
        sink->append(buffer, static_cast<std::size_t>(n));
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
    return;
  }
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::error_code run_process(const std::vector<std::string> &argv,
                            const ProcessOptions &options, ProcessResult &result) {
  if (argv.empty() || argv.front().empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }

  Fd out_read, out_write, err_read, err_write;
  if (options.capture_output) {
    if (auto ec = make_pipe(out_read, out_write)) {
      return ec;
    }
    if (auto ec = make_pipe(err_read, err_write)) {
      return ec;
    }
  }

  SpawnSetup setup;
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char *> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto &arg : argv) {
    c_argv.push_back(const_cast<char *>(arg.c_str()));
  }
  c_argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, c_argv[0], &setup.actions, &setup.attr, c_argv.data(),
                          environ);
  if (rc != 0) {
    return {rc, std::generic_category()};
  }
  Child child(pid);
  out_write.reset();
  err_write.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) {
    deadline = start + options.timeout;
  }

  std::string out_text, err_text;
  if (out_read) {
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  }

  // Drain both streams together until both end, the child ends, or the limit
  // passes. The child's end is watched too (pidfd), so a grandchild that keeps a
  // pipe open cannot hold the wait past the child.
  bool timed_out = false;
  bool child_ended = false;
  while (!child_ended) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_read) {
      out_index = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read) {
      err_index = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    if (child.pidfd() >= 0) {
      pid_index = static_cast<int>(count);
      fds[count++] = {child.pidfd(), POLLIN, 0};
    }
    if (count == 0 || (pid_index < 0 && !out_read && !err_read)) {
      break;  // nothing left to watch here: wait for the child below
    }
    int timeout_ms = poll_timeout_ms(deadline);
    int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (n == 0) {
      timed_out = true;
      break;
    }
    if (out_index >= 0 && fds[out_index].revents != 0) {
      drain(out_read, &out_text);
    }
    if (err_index >= 0 && fds[err_index].revents != 0) {
      drain(err_read, &err_text);
    }
    if (pid_index >= 0 && fds[pid_index].revents != 0) {
      child_ended = true;
    }
    if (pid_index < 0 && !out_read && !err_read) {
      break;
    }
  }

  if (child_ended) {
    // Whatever the child wrote before it ended is still in the pipes.
    if (out_read) drain(out_read, &out_text);
    if (err_read) drain(err_read, &err_text);
    child.wait_blocking();
  } else if (!timed_out) {
    // No pidfd: both pipes have ended (or were never open); wait for the child
    // until the limit.
    while (!child.try_wait()) {
      if (deadline && Clock::now() >= *deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  if (timed_out) {
    child.kill_group();
    child.wait_blocking();
    result = ProcessResult{};
    result.timed_out = true;
    return {};
  }

  result.timed_out = false;
  child.fill(result);
  result.std_out = std::move(out_text);
  result.std_err = std::move(err_text);
  return {};
}

}  // namespace tarnquill::platform
