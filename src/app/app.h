#pragma once
// Start-up: the application, its routes, and the two run modes.

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "app/gate.h"
#include "app/settings.h"
#include "converter/locator.h"

namespace tarnquill::http {
class Server;
}

namespace tarnquill::app {

inline constexpr const char *TEMPLATE_DIR_NAME = "templates";
inline constexpr const char *BROWSER_URL = "http://127.0.0.1:5001";
inline constexpr std::chrono::milliseconds BROWSER_DELAY{1800};
inline constexpr std::chrono::milliseconds EXIT_DELAY{500};

// The template directory: "templates" inside the bundle directory when that
// is a directory (in both run modes), else the relative name "templates".
std::string _template_folder(const std::string &bundle_dir);

// A relative template directory is resolved against the executable's
// directory, never the working directory.
std::string resolve_template_dir(const std::string &folder);

// The application: its settings, the conversion gate (the one state that
// requests share) and the probe that overlapping requests share.
class App {
 public:
  explicit App(Settings settings);
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  const Settings &settings() const { return settings_; }
  // The gate that lets one conversion run at a time.
  Gate &gate() { return _convert_lock; }
  converter::SharedProbe &probe() { return probe_; }

  // Registers the routes: "/", "/favicon.ico", "/api/about",
  // "/api/check-ffmpeg", "/api/exit", "/api/progress" and POST "/api/convert".
  void add_routes(http::Server &server);

  // Ends the program with `status`, from any thread: the running conversion is
  // stopped (ffmpeg's tree is killed at once, never waited for), it deletes its
  // temporary files, then the process ends at once. The stopped conversion's
  // request ends without an answer.
  [[noreturn]] void stop_program(int status);
  // True once stop_program has begun: no further reply is to go out.
  bool stopping() const { return stopping_.load(); }

 private:
  Settings settings_;
  Gate _convert_lock;
  converter::SharedProbe probe_;
  std::atomic<bool> stopping_{false};
};

// The console banner around the probe: lines 1-3, then the rest: the probe's
// line, the address to open, how to stop, and the credit.
std::string banner_head();
std::string banner_tail(bool ffmpeg_available);
// Empty when the page is there; else what to do (unpack the whole zip) and
// where the program runs, for the banner after its head.
std::string banner_page_warning(const std::string &template_dir, const std::string &program_dir);

// The endings of this program's temporary files: the accepted uploads' and the
// two outputs'.
std::vector<std::string> temp_file_suffixes();

// Why the port could not be had, in Korean, with the system's own words after
// it; one line.
std::string listen_failure_message(unsigned short port, const std::error_code &error);

// The whole program: the port, then the banner or the browser, then serving
// until the process ends. When the port is held by a running Tarnquill, leads
// the user to it (packaged: opens the browser; plain: says where) and returns
// 0; when it is held by anything else, says so and returns non-zero.
int run(bool packaged);

}  // namespace tarnquill::app
