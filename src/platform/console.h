#pragma once
// Korean text on the console.

#include <string_view>

namespace tarnquill::platform {

// Writes UTF-8 text to standard output and flushes it, so it shows at once
// whatever the console's code page.
void write_console(std::string_view utf8_text);
// The same on standard error.
void write_console_error(std::string_view utf8_text);

// True when the console this process writes to is its own: on Windows, a
// console program started by a double-click, whose window closes as soon as
// the program ends. Always false on POSIX, where a terminal outlives it.
bool has_own_console();

// A reason the program could not start, where the user sees it: with no
// standard error to write to (on Windows a program without a console started
// from Explorer has none), in a message box with `title`, which returns when
// the user closes it; else on standard error, as on POSIX always.
void show_start_failure(std::string_view title, std::string_view utf8_text);

// Waits for a key press on the console; returns at once without console input.
void wait_for_key();

}  // namespace tarnquill::platform
