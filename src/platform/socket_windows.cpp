#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// SO_EXCLUSIVEADDRUSE: no other socket may bind the same address and port, so a
// second instance fails to start instead of sharing the port. (SO_REUSEADDR on
// Windows would allow exactly that sharing; it is not set.)
void set_listen_socket_options(native_socket sock) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&yes), sizeof(yes));
}

std::string describe_bind_failure(const std::string &host, int port) {
  WSADATA data;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    return win32_error(static_cast<unsigned long>(rc)).message();
  }
  std::string reason;
  SOCKET sock = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) {
    reason = win32_error(static_cast<unsigned long>(::WSAGetLastError())).message();
  } else {
    set_listen_socket_options(static_cast<native_socket>(sock));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      reason = "invalid address " + host;
    } else if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
               ::listen(sock, 1) != 0) {
      reason = win32_error(static_cast<unsigned long>(::WSAGetLastError())).message();
    } else {
      reason = "the port could not be bound";
    }
    ::closesocket(sock);
  }
  ::WSACleanup();
  return reason;
}

// TransmitFile would need the socket's overlapped I/O, which Asio owns: the
// server sends files in large pieces it reads itself.
bool file_send_supported() { return false; }

FileSent send_file(native_socket, std::intptr_t, std::uint64_t, std::size_t) {
  FileSent sent;
  sent.error = ERROR_NOT_SUPPORTED;
  return sent;
}

}  // namespace tarnquill::platform
