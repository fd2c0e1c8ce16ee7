#include "app/app.h"

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

#include "app/handlers.h"
#include "converter/locator.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/run_mode.h"
#include "platform/socket.h"

namespace tarnquill::app {

namespace {

const std::string SEPARATOR(60, '=');

constexpr std::size_t HTTP_THREADS = 32;

void _open_browser() {
  std::this_thread::sleep_for(BROWSER_DELAY);
  platform::open_in_browser(BROWSER_URL);
}

// Any origin may call every route. Preflight requests are answered on every
// path; the download's name is exposed so a page of another origin can read it.
void enable_cors(httplib::Server &app) {
  app.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Expose-Headers", "Content-Disposition");
  });
  app.Options(".*", [](const httplib::Request &req, httplib::Response &res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    auto requested = req.get_header_value("Access-Control-Request-Headers");
    if (!requested.empty()) {
      res.set_header("Access-Control-Allow-Headers", requested);
    }
    if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
    res.set_header("Access-Control-Max-Age", "86400");
  });
}

// The HTTP layer reads route paths as regular expressions; the routes are fixed
// texts, so their metacharacters are escaped ("/favicon.ico" must not answer
// "/faviconXico").
std::string literal_route(std::string_view path) {
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

}  // namespace

std::string _template_folder() {
  const auto &mode = platform::run_mode();
  if (mode.packaged && !mode.bundle_dir.empty()) {
    auto bundled = platform::join_path(mode.bundle_dir, TEMPLATE_DIR_NAME);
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

void build_app(httplib::Server &app, const std::string &template_dir) {
  // A conversion holds its thread for the whole ffmpeg run, and every open
  // keep-alive connection holds one while it waits for its next request; with
  // threads to spare, the page and the probe are still answered meanwhile.
  app.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
  enable_cors(app);
  app.Get(literal_route("/"), [template_dir](const httplib::Request &, httplib::Response &res) {
    index(template_dir, res);
  });
  app.Get(literal_route("/favicon.ico"),
          [](const httplib::Request &, httplib::Response &res) { favicon(res); });
  app.Get(literal_route("/api/check-ffmpeg"),
          [](const httplib::Request &, httplib::Response &res) { api_check_ffmpeg(res); });
  app.Get(literal_route("/api/exit"),
          [](const httplib::Request &, httplib::Response &res) { api_exit(res); });
  app.Post(literal_route("/api/convert"),
           [](const httplib::Request &req, httplib::Response &res,
              const httplib::ContentReader &content_reader) {
             api_convert(req, res, content_reader);
           });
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
  platform::set_run_mode(platform::detect_run_mode(packaged));

  httplib::Server app;
  build_app(app, resolve_template_dir(_template_folder()));

  if (packaged) {
    std::thread(_open_browser).detach();
  } else {
    platform::write_console(banner_head());
    platform::write_console(banner_tail(converter::check_ffmpeg()));
  }

  app.set_socket_options([](socket_t sock) {
    platform::set_listen_socket_options(static_cast<platform::native_socket>(sock));
  });
  if (!app.bind_to_port(LISTEN_ADDRESS, PORT)) {
    platform::write_console_error("포트 " + std::to_string(PORT) +
                                  "에서 서버를 시작할 수 없습니다: " +
                                  platform::describe_bind_failure(LISTEN_ADDRESS, PORT) +
                                  "\n");
    return 1;
  }
  return app.listen_after_bind() ? 0 : 1;
}

}  // namespace tarnquill::app
