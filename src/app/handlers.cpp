#include "app/handlers.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/app.h"
#include "app/instance.h"
#include "app/reply.h"
#include "converter/ffmpeg_features.h"
#include "converter/locator.h"
#include "platform/paths.h"

namespace tarnquill::app {

namespace {

std::string html_escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string missing_page_html(const std::string &program_dir) {
  return "<!doctype html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Tarnquill: 페이지 파일이 없습니다</title>"
         "<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;"
         "line-height:1.6}code{word-break:break-all}</style></head><body>"
         "<h1>페이지 파일을 찾을 수 없습니다</h1>"
         "<p>" + std::string(MISSING_PAGE_ADVICE) + "</p>"
         "<p>지금 실행 중인 위치: <code>" + html_escaped(program_dir) + "</code></p>"
         "<p>압축 파일 안에서 바로 실행하면 프로그램 파일 하나만 임시 폴더로 복사되어 실행되므로 "
         "페이지와 ffmpeg를 찾지 못합니다. 먼저 아래 버튼으로 이 프로그램을 끝낸 다음, 압축을 "
         "푼 폴더에서 다시 시작하세요.</p>"
         "<p><button type=\"button\" id=\"stop\">프로그램 종료</button></p>"
         "<script>document.getElementById('stop').onclick=function(){"
         "fetch('/api/exit').then(function(){document.getElementById('stop').parentNode"
         ".textContent='프로그램이 종료되었습니다. 압축을 푼 폴더에서 다시 실행하세요.';});};"
         "</script>"
         "</body></html>\n";
}

http::Response index(const std::string &template_dir, const std::string &program_dir) {
  // Read on every request: the page carries no values, and an edited template
  // shows without a restart.
  http::Response res;
  const auto path = platform::join_path(template_dir, "index.html");
  std::ifstream in(platform::to_fs_path(path), std::ios::binary);
  if (!in || !platform::is_regular_file(path)) {
    // Most often the program was started from inside the zip, alone in a
    // temporary folder: a page that says so rather than the browser's blank
    // error.
    res.status = 500;
    res.set_header("Content-Type", "text/html; charset=utf-8");
    res.body = missing_page_html(program_dir);
    return res;
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(page);
  return res;
}

http::Response favicon() {
  http::Response res;
  res.status = 204;
  return res;
}

// Who answers on the port, for a second start of the program.
http::Response api_about() { return json_reply(200, about()); }

http::Response api_check_ffmpeg(converter::SharedProbe &probe) {
  const auto choice = probe.choose();
  nlohmann::json body = {{"available", choice.available}};
  // Which one runs, and which were passed over: a damaged ffmpeg.exe at an
  // earlier place (a virus scanner's quarantine leaves an empty one) is
  // something the user may want to remove.
  if (choice.available) body["ffmpeg"] = choice.path;
  if (!choice.skipped.empty()) body["skipped"] = choice.skipped;
  if (!choice.available) return json_reply(200, body);
  // Asked once per ffmpeg file, then known; a question that hangs is given up.
  converter::AskControl ask;
  ask.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto features = converter::features_of(choice.path, ask);
  if (!features.version.empty()) body["version"] = features.version;
  body["unsupported"] = nlohmann::json::object();
  for (const char *format : {"mp4", "webm"}) {
    const auto missing = converter::missing_for(features, format);
    if (!missing.empty()) {
      body["unsupported"][format] = converter::lacking_explanation(features, format, missing);
    }
  }
  return json_reply(200, body);
}

http::Response api_exit(App &app) {
  auto shutdown = [&app] {
    std::this_thread::sleep_for(EXIT_DELAY);
    app.stop_program(0);
  };
  std::thread(shutdown).detach();
  return json_reply(200, {{"ok", true}});
}

http::Response api_progress(const Gate &gate) {
  auto conversion = gate.reported();
  if (!conversion) return json_reply(200, progress_json(std::nullopt));
  return json_reply(200, progress_json(conversion->snapshot()));
}

}  // namespace tarnquill::app
