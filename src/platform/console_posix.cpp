/*
 * Passes UTF-8 bytes unconverted to the C streams; the writers share one helper that flushes after
 * each text.
 */
#include <cstdio>

#include "platform/console.h"

namespace tarnquill::platform {

namespace {

void write_to(std::FILE *stream, std::string_view utf8_text) {
  std::fwrite(utf8_text.data(), 1, utf8_text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_console(std::string_view utf8_text) { write_to(stdout, utf8_text); }

void write_console_error(std::string_view utf8_text) { write_to(stderr, utf8_text); }

// The title is dropped, since only the text goes to standard error.
void show_start_failure(std::string_view, std::string_view utf8_text) {
  write_to(stderr, utf8_text);
}

bool has_own_console() { return false; }

void wait_for_key() {}

}  // namespace tarnquill::platform
