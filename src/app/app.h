#pragma once
// Start-up: the HTTP application, its routes, and the two run modes.

#include <chrono>
#include <string>

namespace httplib {
class Server;
}

namespace tarnquill::app {

inline constexpr const char *LISTEN_ADDRESS = "0.0.0.0";
inline constexpr int PORT = 5001;
inline constexpr const char *TEMPLATE_DIR_NAME = "templates";
inline constexpr const char *BROWSER_URL = "http://127.0.0.1:5001";
inline constexpr std::chrono::milliseconds BROWSER_DELAY{1800};
inline constexpr std::chrono::milliseconds EXIT_DELAY{500};

// The template directory of the current run mode: an absolute path inside the
// bundle directory, or the relative name "templates".
std::string _template_folder();

// A relative template directory is resolved against the executable's
// directory, never the working directory.
std::string resolve_template_dir(const std::string &folder);

// Builds the application: cross-origin access on every route and the five
// routes, serving the page from `template_dir` (absolute).
void build_app(httplib::Server &app, const std::string &template_dir);

// The console banner around the probe: lines 1-3, then lines 4-9.
std::string banner_head();
std::string banner_tail(bool ffmpeg_available);

// The whole program: start sequence, then serving until the process ends.
// Returns a non-zero status when the port cannot be bound.
int run(bool packaged);

}  // namespace tarnquill::app
