#pragma once
// The application as the program builds it, served in-process on 127.0.0.1 at a
// port the system picks, from a Settings value: ffmpeg is the fake in a private
// directory, found through the locator's inputs, and the temporary directory is
// private, so a test sees every file a request leaves behind. Nothing of the
// process's environment is changed.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/settings.h"

namespace tarnquill::http {
class Server;
}

namespace tarnquill::testing {

// A private directory holding a copy of the fake ffmpeg and a private
// temporary directory.
class Sandbox {
 public:
  explicit Sandbox(const std::string &fake_ffmpeg);
  ~Sandbox();
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  // The fake's settings (KEY=VALUE lines), read by it on every run.
  void configure(const std::string &conf) const;
  const std::string &root() const { return root_; }
  const std::string &temp_dir() const { return temp_dir_; }
  // What is left in the private temporary directory.
  std::vector<std::string> temp_entries() const;

  // Settings that find the fake ffmpeg and nothing else, and make the
  // temporary files in temp_dir(); port 0 on the loopback address.
  app::Settings settings(const std::string &template_dir = "") const;
  // The same with no ffmpeg anywhere.
  app::Settings settings_without_ffmpeg(const std::string &template_dir = "") const;

 private:
  std::string root_, temp_dir_;
};

// One application and its server, serving on a thread of its own until the
// object goes away.
class LocalServer {
 public:
  explicit LocalServer(app::Settings settings);
  ~LocalServer();
  LocalServer(const LocalServer &) = delete;
  LocalServer &operator=(const LocalServer &) = delete;

  int port() const { return port_; }
  app::App &app() { return *app_; }

 private:
  std::unique_ptr<app::App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace tarnquill::testing
