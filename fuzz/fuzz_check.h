#pragma once
// What the pure-function fuzz targets share: a failed check that libFuzzer
// reports as a crash.

#include <cstdio>
#include <cstdlib>

namespace tarnquill::fuzzing {

// libFuzzer keeps the input that led here.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "failed check: %s\n", what);
  std::abort();
}

}  // namespace tarnquill::fuzzing
