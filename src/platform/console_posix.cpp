#include <cstdio>

#include "platform/console.h"

namespace tarnquill::platform {

void write_console(std::string_view utf8_text) {
  std::fwrite(utf8_text.data(), 1, utf8_text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarnquill::platform
