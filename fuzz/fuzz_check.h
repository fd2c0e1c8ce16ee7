#pragma once
// What the fuzz targets share: a failed check that libFuzzer reports as a
// crash.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnquill::fuzzing {

// libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "failed check: %s\n", what);
  std::abort();
}

// The same with what the check saw (a reply, the input, a file name).
[[noreturn]] inline void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "failed check: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace tarnquill::fuzzing
