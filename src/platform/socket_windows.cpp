#include <winsock2.h>

#include "platform/socket.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// No option for sharing the port. Windows refuses a second bind of a port in use unless that
// socket asks for SO_REUSEADDR (which a second Tarnquill never does), and since
// Windows Server 2003 refuses it to other accounts even then. SO_REUSEADDR here
// would allow exactly the sharing; SO_EXCLUSIVEADDRUSE, documented to keep the
// port after the listener closes for as long as its accepted connections live
// on (a browser still connected, then TIME_WAIT), would refuse a start right
// after "프로그램 종료".
//
// Only a larger receive buffer, which accepted sockets take from the
// listener: an upload's bytes wait there while the server writes the last
// ones, so each read brings a whole 1 MiB (under Wine every read costs round
// trips to Wine's server, and Linux's own buffer for the socket stays
// smaller).
void set_listen_socket_options(native_socket sock) {
  int size = 4 * 1024 * 1024;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_RCVBUF,
               reinterpret_cast<const char *>(&size), sizeof size);
}

std::string socket_error_text(int code) {
  return win32_error(static_cast<unsigned long>(code)).message();
}

// A bind that meets a socket holding the port with SO_EXCLUSIVEADDRUSE (another
// program's) fails with WSAEACCES, as it does on a port in the system's
// reserved ranges.
bool is_port_in_use(int code) { return code == WSAEADDRINUSE || code == WSAEACCES; }

// TransmitFile would need the socket's overlapped I/O, which Asio owns: the
// server sends files in large pieces it reads itself.
bool file_send_supported() { return false; }

FileSent send_file(native_socket, std::intptr_t, std::uint64_t, std::size_t) {
  FileSent sent;
  sent.error = ERROR_NOT_SUPPORTED;
  return sent;
}

}  // namespace tarnquill::platform
