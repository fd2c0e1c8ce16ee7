#include "platform/browser.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace tarnquill::platform {

void open_in_browser(const std::string &url) {
#ifdef __APPLE__
  constexpr std::string_view opener = "open";
#else
  constexpr std::string_view opener = "xdg-open";
#endif
  auto program = find_executable_on_path(opener);
  if (!program) {
    return;
  }
  ProcessOptions options;
  options.capture_output = false;
  // An opener may become the browser itself, which must outlive the program.
  options.ends_with_program = false;
  ProcessResult ignored;
  (void)run_process({*program, url}, options, ignored);
}

}  // namespace tarnquill::platform
