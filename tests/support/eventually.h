#pragma once
// Waiting with a time limit for what another thread or process does: a
// condition polled every 10 ms, a file that a child writes. A test waits for
// the condition it needs, never for a time: the limits are far beyond what a
// busy machine takes, and reaching one is the failure.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tarnquill::testing {

// Polls `done` every 10 ms until it holds or `limit` passes; it is asked once
// more at the end, so a slow machine that misses the last poll still passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The opposite check, for what must not happen (a second browser window, an
// early exit): true when `holds` stays true throughout `window`. A busy machine
// only makes the window see less, never fail a sound program.
template <typename F>
bool holds_for(F holds, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    if (!holds()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

// Waits up to `limit` for a file to exist and hold something (a pid file, a
// marker, a log line): an empty file may still be on its way.
inline bool wait_for_file(const std::filesystem::path &path,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return !ec && size > 0;
      },
      limit);
}

}  // namespace tarnquill::testing
