#include <windows.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// A console shows UTF-16 written with WriteConsoleW whatever its code page;
// redirected output (a file, a pipe) gets the UTF-8 bytes exactly, without the
// C runtime's text-mode line ends.
namespace {

void write_to(DWORD which, std::FILE *stream, std::string_view utf8_text) {
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return;  // no such stream at all (a GUI program started without one)
  }
  std::fflush(stream);
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    auto wide = widen(utf8_text);
    const wchar_t *data = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteConsoleW(out, data, chunk, &written, nullptr) || written == 0) {
        return;
      }
      data += written;
      left -= written;
    }
    return;
  }
  const char *data = utf8_text.data();
  std::size_t left = utf8_text.size();
  while (left > 0) {
    DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0) {
      return;
    }
    data += written;
    left -= written;
  }
}

}  // namespace

void write_console(std::string_view utf8_text) {
  write_to(STD_OUTPUT_HANDLE, stdout, utf8_text);
}

void write_console_error(std::string_view utf8_text) {
  write_to(STD_ERROR_HANDLE, stderr, utf8_text);
}

}  // namespace tarnquill::platform
