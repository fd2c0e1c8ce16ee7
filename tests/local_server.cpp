/*
 * Gives a test its own environment and runs the application inside the test process. A sandbox
 * builds its directory first, then redirects PATH and TMPDIR, and puts both back before deleting
 * the directory. A server registers its routes, binds, and hands the listening loop to a thread;
 * its constructor returns only once that loop runs, and its destructor stops the loop before
 * joining.
 */
#include "local_server.h"

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/app.h"

namespace tarnquill::testing {

namespace fs = std::filesystem;

Sandbox::Sandbox(const std::string &fake_ffmpeg) {
  // mkdtemp rewrites the X's in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "tq-sandbox-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  temp_dir_ = root_ + "/tmp";
  fs::create_directory(temp_dir_);
  fs::copy_file(fake_ffmpeg, root_ + "/ffmpeg");
  fs::permissions(root_ + "/ffmpeg", fs::perms::owner_all, fs::perm_options::add);
  configure("");

  const char *path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  const char *tmpdir = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one are restored differently.
  had_tmpdir_ = tmpdir != nullptr;
  old_tmpdir_ = tmpdir ? tmpdir : "";
  ::setenv("PATH", (root_ + ":" + old_path_).c_str(), 1);
  ::setenv("TMPDIR", temp_dir_.c_str(), 1);
}

Sandbox::~Sandbox() {
  ::setenv("PATH", old_path_.c_str(), 1);
  if (had_tmpdir_) {
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::configure(const std::string &conf) const {
  std::ofstream(root_ + "/ffmpeg.conf", std::ios::trunc) << conf;
}

void Sandbox::set_temp_dir(const std::string &dir) const { ::setenv("TMPDIR", dir.c_str(), 1); }

std::vector<std::string> Sandbox::temp_entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, an unreadable directory gives an empty list instead of throwing.
  for (const auto &entry : fs::directory_iterator(temp_dir_, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

LocalServer::LocalServer(const std::string &template_dir)
    : server_(std::make_unique<httplib::Server>()) {
  app::build_app(*server_, template_dir);
  // Binding apart from listening makes the port known before the thread starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that has begun listening.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() {
  server_->stop();
  thread_.join();
}

}  // namespace tarnquill::testing
