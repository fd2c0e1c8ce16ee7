#include "app/app.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "app/handlers.h"
#include "app/instance.h"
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

// Beyond the conversion's own limit, which covers every run of it: the
// clean-up after its last run, and clocks of file systems that keep coarse
// times.
constexpr std::chrono::minutes LEFTOVER_MARGIN{10};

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
  // The join list of a WebM in segments (the segments themselves are ".webm").
  suffixes.push_back(".ffconcat");
  return suffixes;
}

std::string _template_folder(const std::string &bundle_dir) {
  if (!bundle_dir.empty()) {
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
  settings.template_dir = resolve_template_dir(_template_folder(mode.bundle_dir));
  settings.program_dir = platform::executable_dir();
  settings.temp_dir = platform::temp_directory();
  settings.locator = converter::current_locator_inputs(mode);
  return settings;
}

App::App(Settings settings)
    : settings_(std::move(settings)),
      _convert_lock(settings_.max_downloads),
      probe_(settings_.locator, settings_.probe_limit, settings_.first_probe_limit) {}

void App::add_routes(http::Server &server) {
  server.get("/", [this](const http::Request &) {
    return index(settings_.template_dir, settings_.program_dir);
  });
  server.get("/favicon.ico", [](const http::Request &) { return favicon(); });
  server.get(ABOUT_PATH, [](const http::Request &) { return api_about(); });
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

std::string banner_page_warning(const std::string &template_dir,
                                const std::string &program_dir) {
  if (platform::is_regular_file(platform::join_path(template_dir, "index.html"))) return {};
  return std::string("경고: ") + MISSING_PAGE_ADVICE + "\n지금 실행 중인 위치: " + program_dir +
         "\n" + SEPARATOR + "\n";
}

std::string banner_tail(bool ffmpeg_available) {
  std::string text;
  text += ffmpeg_available
              ? "ffmpeg 사용 가능\n"
              : "경고: ffmpeg가 설치되어 있지 않습니다. 변환 기능을 사용하려면 ffmpeg를 "
                "설치하세요.\n";
  text += std::string("브라우저에서 ") + BROWSER_URL + " 을 여세요.\n";
  text += "종료하려면 Ctrl+C를 누르거나 이 창을 닫으세요.\n";
  text += SEPARATOR + "\n";
  text += "\n";
  text += "제작자 : Quorvane (https://quorvane.example)\n";
  text += "\n";
  return text;
}

std::string listen_failure_message(unsigned short port, const std::error_code &error) {
  // The error of the bind itself: asking the system again later could meet a
  // port that has freed or changed hands in between.
  const bool native = error.category() == std::system_category() ||
                      error.category().name() == std::string_view("system");
  const auto system_text = native ? platform::socket_error_text(error.value()) : error.message();
  std::string text = "포트 " + std::to_string(port) + "에서 서버를 시작할 수 없습니다: ";
  if (native && platform::is_port_in_use(error.value())) {
    text += "다른 프로그램이 이 포트를 이미 쓰고 있습니다. (" + system_text + ")";
  } else {
    text += system_text;
  }
  return text + "\n";
}

namespace {

// A console window of its own closes as the program ends: keep the message
// readable until a key is pressed.
void pause_if_own_console() {
  if (!platform::has_own_console()) return;
  platform::write_console("창을 닫으려면 아무 키나 누르세요.\n");
  platform::wait_for_key();
}

// A start that cannot go on: the reason where the user sees it (the
// packaged program has no console: a message box on Windows).
void start_failed(bool packaged, const std::string &reason) {
  if (packaged) {
    platform::show_start_failure(PROGRAM_NAME, reason);
  } else {
    platform::write_console_error(reason);
    pause_if_own_console();
  }
}

// The port is taken: by a running Tarnquill, the way back to it is its page;
// by anything else, the reason. Returns the exit status.
int port_not_had(bool packaged, unsigned short port, const std::error_code &error) {
  if (port == PORT && tarnquill_answers("127.0.0.1", port)) {
    if (packaged) {
      platform::open_in_browser(BROWSER_URL);
    } else {
      platform::write_console(std::string("Tarnquill이 이미 실행 중입니다: ") + BROWSER_URL +
                              "\n브라우저에서 이 주소를 여세요.\n");
      pause_if_own_console();
    }
    return 0;
  }
  start_failed(packaged, listen_failure_message(port, error));
  return 1;
}

int serve(bool packaged) {
  // Shared with the banner's thread, which may still run when the program ends.
  const auto app = std::make_shared<App>(program_settings(packaged));
  http::Server server(app->settings().limits);
  app->add_routes(server);

  // The port first: a second start learns of the first before it prints a
  // banner or runs a probe.
  if (auto error = server.listen(app->settings().address, app->settings().port)) {
    return port_not_had(packaged, app->settings().port, error);
  }
  // The port is ours, so files of this program's kind in the temporary folder
  // are what a forced end (a crash, a kill, a power cut) left behind. Yet
  // another copy may hold the same port in a network of its own (a container,
  // a network namespace) and share the folder: only files that no conversion
  // has written for longer than one may last go.
  platform::remove_leftover_temp_files(
      app->settings().temp_dir, temp_file_suffixes(),
      std::chrono::duration_cast<std::chrono::seconds>(app->settings().conversion_limit +
                                                       LEFTOVER_MARGIN));

  if (packaged) {
    std::thread(_open_browser).detach();
  } else {
    platform::write_console(banner_head());
    platform::write_console(
        banner_page_warning(app->settings().template_dir, app->settings().program_dir));
    // Served while the probe runs (a first run of a new ffmpeg.exe may take
    // many seconds while a virus scanner reads it): a second start asking
    // who holds the port gets its answer at once. The rest of the banner
    // follows the probe.
    // Detached: the program may end (through "/api/exit") before it has.
    std::thread([app] { platform::write_console(banner_tail(app->probe().check())); }).detach();
  }

  // From here on Ctrl+C, a closed terminal or console, log-off and the like
  // take the same path as "/api/exit", so a running conversion never outlives
  // the program (before, nothing can be converting, and the app must outlive
  // the watch). Should the watch fail, the system's own handling ends the
  // program as before.
  platform::watch_stop_requests([app] { app->stop_program(0); });
  server.run();
  return 0;
}

}  // namespace

int run(bool packaged) {
  try {
    return serve(packaged);
  } catch (const std::exception &e) {
    start_failed(packaged, std::string("Tarnquill을 시작할 수 없습니다: ") + e.what() + "\n");
  } catch (...) {
    start_failed(packaged, "Tarnquill을 시작할 수 없습니다.\n");
  }
  return 1;
}

}  // namespace tarnquill::app
