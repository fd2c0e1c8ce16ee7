#pragma once
// What the pure-function fuzz targets share: ASCII lower-casing as the name and
// option rules do it, and a failed check that libFuzzer reports as a crash.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarnquill::fuzzing {

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (auto &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "failed check: %s\n", what);
  std::abort();
}

}  // namespace tarnquill::fuzzing
