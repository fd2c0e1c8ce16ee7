/*
 * Converts text between UTF-8 and UTF-16, wraps Win32 error numbers as std::error_code, and closes
 * the kernel handles a Win32Handle owns. An error code carries just its number and category. Its
 * wording is looked up when message() is called, and passes through narrow() to become UTF-8.
 */
#include <windows.h>

#include <climits>

#include "platform/unicode.h"

namespace tarnquill::platform {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int in_size = static_cast<int>(utf8.size());
  // With no output buffer this call just measures; the second fills a string of that size. "é"
  // takes 2 bytes in and 1 unit out, with no terminator counted.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) {
    return {};
  }
  const int in_size = static_cast<int>(utf16.size());
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, nullptr, 0, nullptr,
                                   nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, text.data(), size, nullptr,
                        nullptr);
  return text;
}

namespace {

class Win32Category : public std::error_category {
 public:
  const char *name() const noexcept override { return "win32"; }

  std::string message(int code) const override {
    wchar_t *buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; LocalFree
    // must release it.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0,
        nullptr);
    if (length == 0 || buffer == nullptr) {
      // No text for it on this system (Wine has none for Winsock codes).
      return "Windows 오류 코드 " + std::to_string(static_cast<unsigned long>(code));
    }
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                             text.back() == L' ')) {
      text.pop_back();
    }
    return narrow(text);
  }
};

}  // namespace

const std::error_category &win32_category() {
  // Error codes compare categories by address, so all must share this one instance.
  static const Win32Category category;
  return category;
}

std::error_code win32_error(unsigned long code) {
  // Codes above INT_MAX turn negative here; message() casts them back.
  return {static_cast<int>(code), win32_category()};
}

std::error_code last_win32_error() { return win32_error(::GetLastError()); }

}  // namespace tarnquill::platform

#include "platform/win32_handle.h"

namespace tarnquill::platform {

void Win32Handle::reset(void *handle) {
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
  }
  handle_ = valid(handle) ? handle : nullptr;
}

}  // namespace tarnquill::platform
