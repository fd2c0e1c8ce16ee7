#pragma once
// Everything the server and its handlers run with, built once by the program
// (or directly by a test) and handed in.

#include <chrono>
#include <string>

#include "converter/locator.h"
#include "converter/transcode.h"
#include "http/server.h"

namespace tarnquill::app {

inline constexpr const char *LISTEN_ADDRESS = "0.0.0.0";
inline constexpr unsigned short PORT = 5001;

struct Settings {
  std::string address = LISTEN_ADDRESS;
  unsigned short port = PORT;  // 0: any free port
  std::string template_dir;    // absolute; holds index.html
  std::string temp_dir;        // where a conversion's two files are made
  converter::LocatorInputs locator;
  std::chrono::milliseconds conversion_limit = converter::CONVERSION_LIMIT;
  http::Limits limits;
};

// The program's own settings for the given run mode: the built-in address and
// port, the template directory by the run mode's rule, the system's temporary
// directory, and the running process's ffmpeg search.
Settings program_settings(bool packaged);

}  // namespace tarnquill::app
