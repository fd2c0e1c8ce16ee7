#pragma once
// Options of the listening socket.

#include <cstdint>
#include <string>

namespace tarnquill::platform {

// The socket handle, widened so this header needs no OS types.
using native_socket = std::uintptr_t;

// Lets a restarted server bind at once, but never lets a second server share
// the port (no SO_REUSEPORT; SO_EXCLUSIVEADDRUSE on Windows).
void set_listen_socket_options(native_socket sock);

// After a failed bind: the operating system's reason, as text, found by trying
// the same bind once more with the same options.
std::string describe_bind_failure(const std::string &host, int port);

}  // namespace tarnquill::platform
