#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace tarnquill::platform {

void set_listen_socket_options(native_socket sock) {
  int yes = 1;
  ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string socket_error_text(int code) { return std::strerror(code); }

bool is_port_in_use(int code) { return code == EADDRINUSE; }

#if defined(__linux__)
FileSending file_sending() { return FileSending::when_ready; }

FileSent send_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                   std::size_t count) {
  FileSent sent;
  auto at = static_cast<off_t>(offset);
  const auto n = ::sendfile(static_cast<int>(sock), static_cast<int>(file), &at, count);
  if (n >= 0) {
    sent.bytes = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    sent.would_block = true;
  } else {
    sent.error = errno;
  }
  return sent;
}
#else
FileSending file_sending() { return FileSending::none; }

FileSent send_file(native_socket, std::intptr_t, std::uint64_t, std::size_t) {
  FileSent sent;
  sent.error = ENOSYS;
  return sent;
}
#endif

// The overlapped sending is Windows'.
int start_transmit_file(native_socket, std::intptr_t, std::uint64_t, std::uint32_t, void *) {
  return ENOSYS;
}

}  // namespace tarnquill::platform
