#include "app/handlers.h"

#include <fstream>
#include <iterator>
#include <thread>

#include "app/app.h"
#include "app/instance.h"
#include "app/reply.h"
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

http::Response api_check_ffmpeg(converter::SharedProbe &probe) {
  return json_reply(200, {{"available", probe.check()}});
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
