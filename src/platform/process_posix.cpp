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
#include "platform/process_output.h"
#include "platform/spawn_posix.h"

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

// What a stop request does, on the requesting thread: kill the child's group
// (its pid stays unreaped while this can run, see Child) and wake the wait.
// Neither step waits for anything.
struct StopChild {
  Child *child;
  int wake_fd;
  void operator()() const {
    child->kill_group();
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_fd, &byte, 1);  // a full pipe is awake already
  }
};

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::error_code run_process(const std::vector<std::string> &argv,
                            const ProcessOptions &options, ProcessResult &result) {
  if (argv.empty() || argv.front().empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // An argument with a NUL in it could only reach the child cut short.
  for (const auto &arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::make_error_code(std::errc::invalid_argument);
    }
  }
  if (options.stop.stop_requested()) {
    result = ProcessResult{};
    result.cancelled = true;
    return {};
  }

  Fd out_read, out_write, err_read, err_write, ended_read, ended_write, wake_read, wake_write;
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

  const auto start = Clock::now();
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
  std::optional<Child> child;
  try {
    child.emplace(pid, std::move(ended_read), std::move(ended_write));
  } catch (const std::system_error &e) {
    return e.code();
  }
  out_write.reset();
  err_write.reset();

  // From here a stop kills the child at once, from the requesting thread; a
  // stop requested since the check above kills it right here. Destroyed
  // before the child is reaped, on every way out (declared after `child`).
  std::optional<StopCallback> stopper;
  stopper.emplace(options.stop, StopChild{&*child, wake_write.get()});

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) {
    deadline = start + options.timeout;
  }

  StreamSink out(CAPTURE_HEAD, CAPTURE_TAIL, options.on_stdout_line, LINE_LIMIT);
  StreamSink err(CAPTURE_HEAD, CAPTURE_TAIL, options.on_stderr_line, LINE_LIMIT);
  if (out_read) {
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  }

  // Read both streams as they fill until the child ends, so neither pipe can
  // stall it. The end of the child, not of its pipes, ends the wait: a
  // grandchild that keeps a pipe open cannot hold it.
  enum class Outcome { ended, timed_out, cancelled } outcome = Outcome::ended;
  bool ended = false;
  while (!ended) {
    // Checked before every wait: a child that writes without pause keeps the
    // pipes readable, and must still meet its limit or a stop.
    if (options.stop.stop_requested()) {
      outcome = Outcome::cancelled;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      outcome = Outcome::timed_out;
      break;
    }
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {child->ended_fd(), POLLIN, 0};
    fds[count++] = {wake_read.get(), POLLIN, 0};
    const nfds_t out_index = count;
    if (out_read) fds[count++] = {out_read.get(), POLLIN, 0};
    const nfds_t err_index = count;
    if (err_read) fds[count++] = {err_read.get(), POLLIN, 0};

    int n = ::poll(fds, count, poll_timeout_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();  // the child is killed and reaped on the way out
    }
    if (out_read && fds[out_index].revents != 0) drain(out_read, out, false);
    if (err_read && fds[err_index].revents != 0) drain(err_read, err, false);
    ended = fds[0].revents != 0;
  }

  // No kill from another thread after this: the child may now be reaped. A
  // stop that came before this point counts even if the child ended first.
  stopper.reset();
  if (outcome == Outcome::ended && options.stop.stop_requested()) {
    outcome = Outcome::cancelled;
  }
  if (outcome != Outcome::ended) {
    child->kill_group();
    child->reap();
    result = ProcessResult{};
    result.timed_out = outcome == Outcome::timed_out;
    result.cancelled = outcome == Outcome::cancelled;
    return {};
  }

  // Whatever the child wrote before it ended is in the pipes by now.
  drain(out_read, out, true);
  drain(err_read, err, true);
  child->reap();
  result.timed_out = false;
  result.cancelled = false;
  result.memory_limit_reached = false;
  child->fill(result);
  result.std_out = out.finish();
  result.std_err = err.finish();
  return {};
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace tarnquill::platform
