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

http::Response index(const std::string &template_dir) {
  // Read on every request: the page carries no values, and an edited template
  // shows without a restart.
  http::Response res;
  const auto path = platform::join_path(template_dir, "index.html");
  std::ifstream in(platform::to_fs_path(path), std::ios::binary);
  if (!in || !platform::is_regular_file(path)) {
    res.status = 500;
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

http::Response api_check_ffmpeg(converter::SharedProbe &probe,
                                const converter::LocatorInputs &locator) {
  nlohmann::json body = {{"available", probe.check()}};
  if (!body["available"].get<bool>()) return json_reply(200, body);
  // Asked once per ffmpeg file, then known; a question that hangs is given up.
  converter::AskControl ask;
  ask.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto features = converter::features_of(converter::get_ffmpeg_path(locator), ask);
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
