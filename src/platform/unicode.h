#pragma once
// Windows builds only: text is UTF-8 inside the program and UTF-16 at every
// Win32 call.

#include <string>
#include <string_view>
#include <system_error>

namespace tarnquill::platform {

// Invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Win32 and Winsock error codes, worded by the system (in its own language) as
// UTF-8 text.
const std::error_category &win32_category();
std::error_code last_win32_error();
std::error_code win32_error(unsigned long code);

}  // namespace tarnquill::platform
