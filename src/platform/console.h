#pragma once
// Korean text on the console.

#include <string_view>

namespace tarnquill::platform {

// Writes UTF-8 text to standard output and flushes it, so it shows at once
// whatever the console's code page.
void write_console(std::string_view utf8_text);
// The same on standard error.
void write_console_error(std::string_view utf8_text);

}  // namespace tarnquill::platform
