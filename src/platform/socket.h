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
// without SO_REUSEPORT on POSIX; the system's default on Windows).
void set_listen_socket_options(native_socket sock);

// The system's wording of a socket error code (errno; a Winsock code on
// Windows), as UTF-8.
std::string socket_error_text(int code);

// True for the codes by which a bind is refused because another socket holds
// the port: "address in use", and on Windows also the access error that a
// holder's SO_EXCLUSIVEADDRUSE (or a port the system reserved) gives.
bool is_port_in_use(int code);

// Sending a file's bytes straight from the file to a socket, without copying
// them through the program, the way the system offers it:
enum class FileSending {
  none,        // not at all: the program reads the file and writes the bytes
  when_ready,  // send_file() once the non-blocking socket is writable (Linux: sendfile)
  overlapped,  // start_transmit_file(), completed through the socket's completion
               // port (Windows: TransmitFile)
};
FileSending file_sending();

struct FileSent {
  std::size_t bytes = 0;
  bool would_block = false;  // the socket's buffer is full: wait until it is writable
  int error = 0;             // the system's error number, 0 when none
};

// Up to `count` bytes of the open file `file` (a ReadFile's handle) from
// `offset`, to the non-blocking socket. Only where file_sending() is
// when_ready; elsewhere it sends nothing.
FileSent send_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                   std::size_t count);

// The most bytes one start_transmit_file() may send.
inline constexpr std::uint32_t TRANSMIT_MAX = 2'147'483'646;

// Starts sending `count` bytes (1 to TRANSMIT_MAX) of the open file `file` from
// `offset` as an overlapped operation of the socket. `overlapped` is a zeroed
// OVERLAPPED that the caller's completion handling owns. 0 when started: its
// completion, with the bytes sent, comes through the socket's completion port,
// also when the sending finished at once. Otherwise the system's error code,
// and no completion comes. Only where file_sending() is overlapped.
int start_transmit_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                        std::uint32_t count, void *overlapped);

}  // namespace tarnquill::platform
