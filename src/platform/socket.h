#pragma once
// Options of the listening socket.

#include <cstddef>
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

// Sending a file's bytes straight from the file to a socket, without copying
// them through the program (Linux: sendfile). Where the system has no such
// call, file_send_supported() is false and send_file() sends nothing.
bool file_send_supported();

struct FileSent {
  std::size_t bytes = 0;
  bool would_block = false;  // the socket's buffer is full: wait until it is writable
  int error = 0;             // the system's error number, 0 when none
};

// Up to `count` bytes of the open file `file` (a ReadFile's handle) from
// `offset`, to the non-blocking socket.
FileSent send_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                   std::size_t count);

}  // namespace tarnquill::platform
