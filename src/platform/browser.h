#pragma once

#include <string>

namespace tarnquill::platform {

// Asks the operating system once to open `url` in the user's default browser.
// The outcome is ignored.
void open_in_browser(const std::string &url);

}  // namespace tarnquill::platform
