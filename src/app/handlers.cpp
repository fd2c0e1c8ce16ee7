#include "app/handlers.h"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/app.h"
#include "app/reply.h"
#include "converter/locator.h"
#include "platform/exit.h"
#include "platform/paths.h"

namespace tarnquill::app {

void index(const std::string &template_dir, httplib::Response &res) {
  // Read on every request: the page carries no values, and an edited template
  // shows without a restart.
  std::ifstream in(platform::to_fs_path(platform::join_path(template_dir, "index.html")),
                   std::ios::binary);
  if (!in) {
    res.status = 500;
    return;
  }
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.set_content(std::move(page), "text/html; charset=utf-8");
}

void favicon(httplib::Response &res) { res.status = 204; }

void api_check_ffmpeg(httplib::Response &res) {
  json_reply(res, 200, {{"available", converter::check_ffmpeg()}});
}

void api_exit(httplib::Response &res) {
  std::thread([] {
    std::this_thread::sleep_for(EXIT_DELAY);
    platform::exit_immediately(0);
  }).detach();
  json_reply(res, 200, {{"ok", true}});
}

}  // namespace tarnquill::app
