#pragma once
// What the fuzz targets that drive the application over loopback share: the
// application as the program builds it, served in-process for the whole run
// with the fake ffmpeg and a private temporary directory in its settings.

#include <functional>

#include "app/settings.h"
#include "support/local_server.h"

namespace tarnquill::fuzzing {

struct ServedApp {
  // Serves on the sandbox's settings after `change`.
  explicit ServedApp(const std::function<void(app::Settings &)> &change = {})
      : server(changed(sandbox, change)) {}

  testing::Sandbox sandbox{TQ_FAKE_FFMPEG};
  testing::LocalServer server;

 private:
  static app::Settings changed(const testing::Sandbox &sandbox,
                               const std::function<void(app::Settings &)> &change) {
    auto settings = sandbox.settings();
    if (change) change(settings);
    return settings;
  }
};

}  // namespace tarnquill::fuzzing
