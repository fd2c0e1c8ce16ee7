#pragma once
// ASCII-only text helpers: protocol tokens, header names, extensions and
// ffmpeg's key=value lines are ASCII, while the other bytes of a UTF-8 text
// must pass through unchanged (so never the locale's tolower).

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnquill::text {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto &c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Without leading and trailing blanks (spaces and tabs).
constexpr std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarnquill::text
