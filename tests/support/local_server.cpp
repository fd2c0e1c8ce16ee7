#include "local_server.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "http/server.h"
#include "platform/paths.h"

namespace tarnquill::testing {

namespace fs = std::filesystem;

namespace {

std::string unique_dir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = fs::temp_directory_path() / ("tq-sandbox-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir.string();
  }
  throw std::runtime_error("cannot make a private directory");
}

}  // namespace

Sandbox::Sandbox(const std::string &fake_ffmpeg) : root_(unique_dir()) {
  temp_dir_ = (fs::path(root_) / "tmp").string();
  fs::create_directory(temp_dir_);
  const auto name = std::string(platform::ffmpeg_executable_name());
  fs::copy_file(fake_ffmpeg, fs::path(root_) / name);
  fs::permissions(fs::path(root_) / name, fs::perms::owner_all, fs::perm_options::add);
  configure("");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Sandbox::configure(const std::string &conf) const {
  std::ofstream((fs::path(root_) / platform::ffmpeg_executable_name()).string() + ".conf",
                std::ios::trunc)
      << conf;
}

std::vector<std::string> Sandbox::temp_entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(temp_dir_, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

app::Settings Sandbox::settings(const std::string &template_dir) const {
  app::Settings s;
  s.address = "127.0.0.1";
  s.port = 0;
  s.template_dir = template_dir;
  s.temp_dir = temp_dir_;
  s.locator = converter::current_locator_inputs();
  s.locator.packaged = false;
  s.locator.bundle_dir.clear();
  // The fake beside the "script", and no PATH search.
  s.locator.exe_dir = root_;
  s.locator.script_dir = root_;
  s.locator.search_path = [] { return std::optional<std::string>(); };
  // These suites do not test the probe's limit (the endpoint suite sets its
  // own): starting the fake may take seconds on a loaded machine under Wine,
  // and a probe given up would refuse the request as if ffmpeg were missing.
  s.probe_limit = std::chrono::seconds(20);
  s.first_probe_limit = std::chrono::seconds(20);
  return s;
}

app::Settings Sandbox::settings_without_ffmpeg(const std::string &template_dir) const {
  auto s = settings(template_dir);
  // A candidate that is taken but does not exist: the bare name "ffmpeg"
  // would be resolved on the process's PATH.
  const auto empty = (fs::path(root_) / "no-ffmpeg-here").string();
  s.locator.exe_dir = empty;
  s.locator.script_dir = empty;
  s.locator.is_regular_file = [](const std::string &) { return true; };
  return s;
}

LocalServer::LocalServer(app::Settings settings)
    : app_(std::make_unique<app::App>(std::move(settings))),
      server_(std::make_unique<http::Server>(app_->settings().limits)) {
  app_->add_routes(*server_);
  if (auto ec = server_->listen(app_->settings().address, app_->settings().port)) {
    throw std::runtime_error("cannot listen: " + ec.message());
  }
  port_ = server_->port();
  thread_ = std::thread([this] { server_->run(); });
}

LocalServer::~LocalServer() {
  server_->stop();
  thread_.join();
  server_.reset();
}

}  // namespace tarnquill::testing
