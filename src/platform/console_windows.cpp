#include <windows.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// A console shows UTF-16 written with WriteConsoleW whatever its code page;
// redirected output (a file, a pipe) gets the UTF-8 bytes exactly, without the
// C runtime's text-mode line ends.
namespace {

// Hands `size` units to `write_some` in chunks until all are written or a write
// fails; `write_some(data, count, &written)` returns false on failure.
template <typename Char, typename Write>
void write_all(const Char *data, std::size_t size, Write write_some) {
  while (size > 0) {
    DWORD chunk = size > 0x4000 ? 0x4000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!write_some(data, chunk, &written) || written == 0) {
      return;
    }
    data += written;
    size -= written;
  }
}

void write_to(DWORD which, std::FILE *stream, std::string_view utf8_text) {
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return;  // no such stream at all (a GUI program started without one)
  }
  std::fflush(stream);
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    auto wide = widen(utf8_text);
    write_all(wide.data(), wide.size(), [out](const wchar_t *data, DWORD n, DWORD *written) {
      return ::WriteConsoleW(out, data, n, written, nullptr) != 0;
    });
    return;
  }
  write_all(utf8_text.data(), utf8_text.size(), [out](const char *data, DWORD n, DWORD *written) {
    return ::WriteFile(out, data, n, written, nullptr) != 0;
  });
}

}  // namespace

void write_console(std::string_view utf8_text) {
  write_to(STD_OUTPUT_HANDLE, stdout, utf8_text);
}

void write_console_error(std::string_view utf8_text) {
  write_to(STD_ERROR_HANDLE, stderr, utf8_text);
}

void show_start_failure(std::string_view title, std::string_view utf8_text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    write_to(STD_ERROR_HANDLE, stderr, utf8_text);
    return;
  }
  auto text = utf8_text;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

// A console shared with the shell that started us lists that shell too.
bool has_own_console() {
  DWORD ids[2];
  return ::GetConsoleProcessList(ids, 2) == 1;
}

void wait_for_key() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    return;
  }
  // Only a key pressed from now on counts.
  ::FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD record;
    DWORD read = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &read) || read == 0) {
      return;
    }
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      return;
    }
  }
}

}  // namespace tarnquill::platform
