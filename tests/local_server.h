#pragma once
// The application as the program builds it, served in-process on 127.0.0.1 at a
// port the system picks, with ffmpeg replaced by the fake and the temporary
// directory made private, so a test sees every file a request leaves behind.

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarnquill::testing {

// A private directory holding a copy of the fake ffmpeg named "ffmpeg", put
// first on PATH, and a private TMPDIR. The environment is the process's, so
// make one before any server starts and keep it until every server has stopped.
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
  // Points TMPDIR elsewhere (no server may be running).
  void set_temp_dir(const std::string &dir) const;
  // What is left in the private temporary directory.
  std::vector<std::string> temp_entries() const;

 private:
  std::string root_, temp_dir_, old_path_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

class LocalServer {
 public:
  explicit LocalServer(const std::string &template_dir = "");
  ~LocalServer();
  LocalServer(const LocalServer &) = delete;
  LocalServer &operator=(const LocalServer &) = delete;

  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace tarnquill::testing
