#pragma once
// The Windows command line of a child process. Windows passes one string, which
// the child splits again; these functions quote each element so that the C
// runtime's splitting (and CommandLineToArgvW's, which agrees on every string
// built here) gives back exactly the original elements.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::platform {

// One argument after the program name: left bare when it holds no blank, tab,
// line break or quote and is not empty; otherwise enclosed in quotes, with each
// quote escaped by a backslash and the backslashes before it (or before the
// closing quote) doubled.
std::string quote_windows_argument(std::string_view arg);

// The whole command line, program name first. The program name is split by a
// simpler rule (up to the closing quote, backslashes taken literally), so it is
// always enclosed in quotes and may hold no quote itself. Nothing: the vector is
// empty, the program name is empty or holds a quote, or an element holds a NUL,
// none of which a command line can carry.
std::optional<std::string> build_windows_command_line(const std::vector<std::string> &argv);

}  // namespace tarnquill::platform
