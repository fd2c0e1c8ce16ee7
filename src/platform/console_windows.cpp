#include <windows.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// A console shows UTF-16 written with WriteConsoleW whatever its code page;
// redirected output (a file, a pipe) gets the UTF-8 bytes.
void write_console(std::string_view utf8_text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
    std::fflush(stdout);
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
  std::fwrite(utf8_text.data(), 1, utf8_text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnquill::platform
