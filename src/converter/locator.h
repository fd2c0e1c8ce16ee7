#pragma once
// Which ffmpeg executable to run, and whether it runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/run_mode.h"

namespace tarnquill::converter {

inline constexpr std::chrono::seconds PROBE_LIMIT{5};

// What one search looks at. The platform's values fill it for a real search;
// tests fill it with their own to check the order on any platform.
struct LocatorInputs {
  bool packaged = false;
  std::string bundle_dir;  // empty when there is none
  std::string exe_dir;
  std::string script_dir;
  std::string executable_name;  // "ffmpeg.exe" on Windows
  std::function<std::string(const std::string &, const std::string &)> join;
  std::function<bool(const std::string &)> is_regular_file;
  std::function<std::optional<std::string>()> search_path;
};

// The search order over the given inputs: the first candidate that passes its
// test, else the bare name "ffmpeg". Never empty.
std::string locate_ffmpeg(const LocatorInputs &inputs);

// The inputs of the running process in the given run mode (plain mode by
// default), read afresh.
LocatorInputs current_locator_inputs(const platform::RunMode &mode = {});

// The ffmpeg command path, searched anew on every call.
std::string get_ffmpeg_path();
std::string get_ffmpeg_path(const LocatorInputs &inputs);

// True exactly when the located ffmpeg, run with "-version", ends with exit
// status 0 within the limit. Never fails.
bool check_ffmpeg(std::chrono::milliseconds limit = PROBE_LIMIT);
bool check_ffmpeg(const LocatorInputs &inputs, std::chrono::milliseconds limit = PROBE_LIMIT);

// The probe of one given command path: `check_ffmpeg` without the search.
bool probe_ffmpeg(const std::string &ffmpeg_path, std::chrono::milliseconds limit);

// `check_ffmpeg` for a server, where any client may ask at any rate: probes
// that overlap share one run. A probe that begins while one runs waits for that
// run and takes its result, so at most one probe child runs at any moment
// however many requests ask; a probe that begins once no run is going starts a
// new one, with a new search. Nothing is kept between runs. Never fails.
class SharedProbe {
 public:
  SharedProbe(LocatorInputs inputs, std::chrono::milliseconds limit);
  bool check();

 private:
  struct Run {
    bool done = false;
    bool available = false;
  };
  const LocatorInputs inputs_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::shared_ptr<Run> running_;
};

}  // namespace tarnquill::converter
