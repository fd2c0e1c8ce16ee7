#include "app/app.h"

#include <filesystem>
#include <string>
#include <vector>
#include <thread>

#include "app/handlers.h"
#include "app/upload_rules.h"
#include "converter/locator.h"
#include "converter/transcode.h"
#include "http/server.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/run_mode.h"
#include "platform/socket.h"
#include "platform/stop_requests.h"
#include "platform/tempfile.h"

namespace tarnquill::app {

namespace {

const std::string SEPARATOR(60, '=');

void _open_browser() {
  std::this_thread::sleep_for(BROWSER_DELAY);
  platform::open_in_browser(BROWSER_URL);
}

}  // namespace

std::uint64_t default_conversion_memory() {
  return converter::conversion_memory_limit(platform::physical_memory());
}

std::vector<std::string> temp_file_suffixes() {
  std::vector<std::string> suffixes;
  for (const auto &ext : ALLOWED_EXTENSIONS) {
    std::string suffix(1, '.');
    suffix.append(ext);
    suffixes.push_back(std::move(suffix));
  }
  for (const char *format : {"mp4", "webm"}) suffixes.push_back(suffix_out(format));
  return suffixes;
}

std::string _template_folder(bool packaged, const std::string &bundle_dir) {
  if (packaged && !bundle_dir.empty()) {
    auto bundled = platform::join_path(bundle_dir, TEMPLATE_DIR_NAME);
    if (platform::is_directory(bundled)) {
      return bundled;
    }
  }
  return TEMPLATE_DIR_NAME;
}

std::string resolve_template_dir(const std::string &folder) {
  if (folder == TEMPLATE_DIR_NAME) {
    return platform::join_path(platform::executable_dir(), folder);
  }
  return folder;
}

Settings program_settings(bool packaged) {
  const auto mode = platform::detect_run_mode(packaged);
  Settings settings;
  settings.template_dir = resolve_template_dir(_template_folder(mode.packaged, mode.bundle_dir));
  settings.temp_dir = platform::temp_directory();
  settings.locator = converter::current_locator_inputs(mode);
  return settings;
}

App::App(Settings settings)
    : settings_(std::move(settings)), probe_(settings_.locator, settings_.probe_limit) {}

void App::add_routes(http::Server &server) {
  server.get("/", [this](const http::Request &) { return index(settings_.template_dir); });
  server.get("/favicon.ico", [](const http::Request &) { return favicon(); });
  server.get("/api/check-ffmpeg",
             [this](const http::Request &) { return api_check_ffmpeg(probe_); },
             http::Runs::on_worker);
  server.get("/api/exit", [this](const http::Request &) { return api_exit(*this); });
  server.get("/api/progress",
             [this](const http::Request &) { return api_progress(_convert_lock); });
  server.post_upload("/api/convert",
                     [this](const http::Request &req) { return api_convert(*this, req); });
}

void App::stop_program(int status) {
  stopping_.store(true);
  if (auto conversion = _convert_lock.running()) {
    conversion->stop().request_stop();
    conversion->remove_files();
  }
  platform::exit_immediately(status);
}

std::string banner_head() {
  return SEPARATOR + "\n" + "Tarnquill\n" + SEPARATOR + "\n";
}

std::string banner_tail(bool ffmpeg_available) {
  std::string text;
  text += ffmpeg_available
              ? "ffmpeg 사용 가능\n"
              : "경고: ffmpeg가 설치되어 있지 않습니다. 변환 기능을 사용하려면 ffmpeg를 "
                "설치하세요.\n";
  text += "종료하려면 Ctrl+C를 누르거나 이 창을 닫으세요.\n";
  text += SEPARATOR + "\n";
  text += "\n";
  text += "제작자 : Quorvane (https://quorvane.example)\n";
  text += "\n";
  return text;
}

int run(bool packaged) {
  App app(program_settings(packaged));
  http::Server server(app.settings().limits);
  app.add_routes(server);

  if (packaged) {
    std::thread(_open_browser).detach();
  } else {
    platform::write_console(banner_head());
    platform::write_console(banner_tail(app.probe().check()));
  }

  if (server.listen(app.settings().address, app.settings().port)) {
    platform::write_console_error(
        "포트 " + std::to_string(app.settings().port) + "에서 서버를 시작할 수 없습니다: " +
        platform::describe_bind_failure(app.settings().address, app.settings().port) + "\n");
    return 1;
  }
  // The port is ours, so no other copy of the program runs: files of its kind
  // in the temporary folder are what a forced end (a crash, a kill, a power
  // cut) left behind.
  platform::remove_leftover_temp_files(app.settings().temp_dir, temp_file_suffixes());
  // From here on Ctrl+C, a closed terminal or console, log-off and the like
  // take the same path as "/api/exit", so a running conversion never outlives
  // the program (before, nothing can be converting, and the app must outlive
  // the watch). Should the watch fail, the system's own handling ends the
  // program as before.
  platform::watch_stop_requests([&app] { app.stop_program(0); });
  server.run();
  return 0;
}

}  // namespace tarnquill::app
