#include <winsock2.h>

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

std::string socket_error_text(int code) {
  return win32_error(static_cast<unsigned long>(code)).message();
}

// A bind that meets a socket holding the port with SO_EXCLUSIVEADDRUSE fails
// with WSAEACCES, as it does on a port in the system's reserved ranges.
bool is_port_in_use(int code) { return code == WSAEADDRINUSE || code == WSAEACCES; }

}  // namespace tarnquill::platform
