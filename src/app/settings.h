#pragma once
// Everything the server and its handlers run with, built once by the program
// (or directly by a test) and handed in.

#include <chrono>
#include <cstdint>
#include <string>

#include "converter/locator.h"
#include "converter/transcode.h"
#include "http/server.h"

namespace tarnquill::app {

inline constexpr const char *LISTEN_ADDRESS = "0.0.0.0";
inline constexpr unsigned short PORT = 5001;

// A share of this machine's physical memory (converter::conversion_memory_limit).
std::uint64_t default_conversion_memory();

struct Settings {
  std::string address = LISTEN_ADDRESS;
  unsigned short port = PORT;  // 0: any free port
  std::string template_dir;    // absolute; holds index.html
  std::string program_dir;     // where the executable runs; named when the page is missing
  std::string temp_dir;        // where a conversion's two files are made
  converter::LocatorInputs locator;
  std::chrono::milliseconds conversion_limit = converter::CONVERSION_LIMIT;
  std::chrono::milliseconds probe_limit = converter::PROBE_LIMIT;
  // A candidate's first probe in this process (converter::FIRST_PROBE_LIMIT).
  std::chrono::milliseconds first_probe_limit = converter::FIRST_PROBE_LIMIT;
  // Bytes of memory a conversion's ffmpeg may take; zero for no limit.
  std::uint64_t conversion_memory = default_conversion_memory();
  // Downloads that may be on their way at once, each holding its output (and,
  // sent in pieces, two piece buffers); beyond, a conversion is refused as busy.
  std::size_t max_downloads = 4;
  http::Limits limits;
};

// The program's own settings for the given run mode: the built-in address and
// port, the template directory by the run mode's rule, the system's temporary
// directory, and the running process's ffmpeg search.
Settings program_settings(bool packaged);

}  // namespace tarnquill::app
