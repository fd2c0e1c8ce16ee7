#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/socket.h"

namespace tarnquill::platform {

void set_listen_socket_options(native_socket sock) {
  int yes = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string socket_error_text(int code) { return std::strerror(code); }

bool is_port_in_use(int code) { return code == EADDRINUSE; }

#if defined(__linux__)
bool file_send_supported() { return true; }

// sendfile has no MSG_NOSIGNAL: on a connection that the peer reset after it
// ended its own sending, it raises SIGPIPE at the calling thread, and that ends
// the program. The signal is held back on this thread for the call, and one
// the call raised is taken back before it is let through.
FileSent send_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                   std::size_t count) {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  FileSent sent;
  auto at = static_cast<off_t>(offset);
  const auto n = ::sendfile(static_cast<int>(sock), static_cast<int>(file), &at, count);
  const int error = n < 0 ? errno : 0;
  if (n >= 0) {
    sent.bytes = static_cast<std::size_t>(n);
  } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    sent.would_block = true;
  } else {
    sent.error = error;
  }

  // Asked of the signal itself, not of the error: a call that sent part of
  // its bytes before the reset returns their count, and has raised it all the
  // same.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec none{};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return sent;
}
#else
bool file_send_supported() { return false; }

FileSent send_file(native_socket, std::intptr_t, std::uint64_t, std::size_t) {
  FileSent sent;
  sent.error = ENOSYS;
  return sent;
}
#endif

}  // namespace tarnquill::platform
