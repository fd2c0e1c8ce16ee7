#include "platform/command_line.h"

namespace tarnquill::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote is an escape, and so is one more.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::optional<std::string> build_windows_command_line(const std::vector<std::string> &argv) {
  if (argv.empty() || argv.front().empty() ||
      argv.front().find('"') != std::string::npos) {
    return std::nullopt;
  }
  for (const auto &arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::nullopt;
    }
  }
  std::string line = "\"" + argv.front() + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += quote_windows_argument(argv[i]);
  }
  return line;
}

}  // namespace tarnquill::platform
