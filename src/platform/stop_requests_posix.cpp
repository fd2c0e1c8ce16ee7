#include "platform/stop_requests.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarnquill::platform {

// A signal handler may do almost nothing, so it only writes a byte into a pipe;
// a thread of ours reads it and runs the stop as ordinary code. This works
// whichever thread the signal lands on and whatever those threads block.
namespace {

int g_request_fd = -1;  // the pipe's write end; set before any handler is installed

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe means requests are waiting already.
  [[maybe_unused]] auto written = ::write(g_request_fd, &byte, 1);
  errno = saved;
}

void wait_for_request(int fd, const std::function<void()> &on_stop) {
  unsigned char byte;
  for (;;) {
    const auto n = ::read(fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the write end is never closed, so this does not happen
  }
  // Later requests land in the pipe, which nobody reads any more.
  on_stop();
}

}  // namespace

std::error_code watch_stop_requests(std::function<void()> on_stop) {
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) {
    return std::make_error_code(std::errc::operation_in_progress);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    watching = false;
    return {errno, std::system_category()};
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_request_fd = fds[1];

  // The watching thread never takes a stop signal itself, so the handler never
  // runs inside the very read it feeds: a thread sanitizer puts a handler off
  // until the interrupted read returns, which here would be never.
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, &old_mask);
  std::thread(wait_for_request, fds[0], std::move(on_stop)).detach();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // Started with it ignored (nohup, a background job of a script): the
    // starter meant it not to reach us. SIGTERM asks for the stop whatever.
    if (sig != SIGTERM && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  return {};
}

}  // namespace tarnquill::platform
