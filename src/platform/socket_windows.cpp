#include <winsock2.h>
#include <mswsock.h>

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

FileSending file_sending() { return FileSending::overlapped; }

FileSent send_file(native_socket, std::intptr_t, std::uint64_t, std::size_t) {
  FileSent sent;
  sent.error = ERROR_NOT_SUPPORTED;
  return sent;
}

namespace {

// The bytes read from the file and handed to the socket at a time. Wine's
// TransmitFile takes 64 KiB by default and waits on its server whenever the
// socket's buffer is full; with 1 MiB a download under Wine took half the time.
constexpr DWORD TRANSMIT_PER_SEND = 1024 * 1024;

// TransmitFile is the socket provider's, to be asked of it at run time; every
// TCP socket of this program has the same provider.
LPFN_TRANSMITFILE transmit_file_function(SOCKET sock) {
  static const LPFN_TRANSMITFILE function = [sock] {
    LPFN_TRANSMITFILE found = nullptr;
    GUID id = WSAID_TRANSMITFILE;
    DWORD size = 0;
    if (::WSAIoctl(sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &found,
                   sizeof(found), &size, nullptr, nullptr) != 0) {
      return LPFN_TRANSMITFILE{};
    }
    return found;
  }();
  return function;
}

}  // namespace

// The file's offset goes in the OVERLAPPED; the socket stays open and keeps
// its completion port, so the completion arrives as any other operation's.
int start_transmit_file(native_socket sock, std::intptr_t file, std::uint64_t offset,
                        std::uint32_t count, void *overlapped) {
  const auto s = static_cast<SOCKET>(sock);
  const auto transmit = transmit_file_function(s);
  if (transmit == nullptr) return WSAEOPNOTSUPP;
  auto *ov = static_cast<OVERLAPPED *>(overlapped);
  ov->Offset = static_cast<DWORD>(offset & 0xffffffffu);
  ov->OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (transmit(s, reinterpret_cast<HANDLE>(file), count, TRANSMIT_PER_SEND, ov, nullptr, 0)) {
    return 0;
  }
  const int error = ::WSAGetLastError();
  return error == WSA_IO_PENDING ? 0 : error;
}

}  // namespace tarnquill::platform
