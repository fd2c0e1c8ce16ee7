#include <winsock2.h>

#include "platform/socket.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// No option at all. Windows refuses a second bind of a port in use unless that
// socket asks for SO_REUSEADDR (which a second Tarnquill never does), and since
// Windows Server 2003 refuses it to other accounts even then. SO_REUSEADDR here
// would allow exactly the sharing; SO_EXCLUSIVEADDRUSE, documented to keep the
// port after the listener closes for as long as its accepted connections live
// on (a browser still connected, then TIME_WAIT), would refuse a start right
// after "프로그램 종료".
void set_listen_socket_options(native_socket) {}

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
