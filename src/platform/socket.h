#pragma once
// Options of the listening socket, and the words for its errors.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnquill::platform {

// The socket handle, widened so this header needs no OS types.
using native_socket = std::uintptr_t;

// Lets a restarted server bind at once, also while connections of the ended
// one linger, but never lets a second server share the port (SO_REUSEADDR
// without SO_REUSEPORT on POSIX; the system's default on Windows). On Windows
// also a receive buffer large enough for whole 1 MiB reads of an upload.
void set_listen_socket_options(native_socket sock);

// The system's wording of a socket error code (errno; a Winsock code on
// Windows), as UTF-8.
std::string socket_error_text(int code);

// True for the codes by which a bind is refused because another socket holds
// the port: "address in use", and on Windows also the access error that a
// holder's SO_EXCLUSIVEADDRUSE (or a port the system reserved) gives.
bool is_port_in_use(int code);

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
