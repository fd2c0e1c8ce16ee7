#pragma once
// A GoogleTest fixture serving the application in-process (local_server.h)
// with the fake ffmpeg in a sandbox of its own, fresh for every test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/settings.h"
#include "support/local_server.h"

namespace tarnquill::testing {

class ServedApp : public ::testing::Test {
 protected:
  // Serves anew on the sandbox's settings, after `change` (shorter deadlines
  // and the like); the server served until now goes first.
  void serve(const std::function<void(app::Settings &)> &change = {}) {
    auto settings = sandbox.settings();
    if (change) change(settings);
    server.reset();
    server = std::make_unique<LocalServer>(settings);
  }
  void SetUp() override { serve(); }
  int port() const { return server->port(); }

  Sandbox sandbox{TQ_FAKE_FFMPEG};
  std::unique_ptr<LocalServer> server;
};

}  // namespace tarnquill::testing
