#include <sys/socket.h>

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

}  // namespace tarnquill::platform
