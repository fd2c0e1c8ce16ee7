#pragma once
// Which ffmpeg executable to run, and whether it runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/run_mode.h"

namespace tarnquill::converter {

inline constexpr std::chrono::seconds PROBE_LIMIT{5};
// The first probe of each candidate: a virus scanner may read a new 60 MB
// executable for many seconds before it lets it start.
inline constexpr std::chrono::seconds FIRST_PROBE_LIMIT{20};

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

// Every candidate of the search order that passes its test, in that order:
// the fixed places, then what the PATH search gives. Empty when none does.
std::vector<std::string> ffmpeg_candidates(const LocatorInputs &inputs);

// Which ffmpeg a probe found working.
struct FfmpegChoice {
  bool available = false;
  // The candidate that answered; when none did, the first candidate (or the
  // bare name "ffmpeg"), whose failure is what a conversion would show.
  std::string path;
  // Candidates whose probe failed, in the search order: those before it, or
  // every one found when none answered.
  std::vector<std::string> skipped;
};

// The probe over the search order: each candidate in turn until one ends
// "-version" with status 0 within its limit. A candidate not in `probed`
// (nullptr: none) gets `first_limit` and is added to it; the others `limit`.
// Never fails.
FfmpegChoice choose_ffmpeg(const LocatorInputs &inputs, std::chrono::milliseconds limit,
                           std::chrono::milliseconds first_limit,
                           std::set<std::string> *probed = nullptr);

// The inputs of the running process in the given run mode (plain mode by
// default), read afresh.
LocatorInputs current_locator_inputs(const platform::RunMode &mode = {});

// The ffmpeg command path, searched anew on every call.
std::string get_ffmpeg_path();
std::string get_ffmpeg_path(const LocatorInputs &inputs);

// True exactly when a candidate of the search, run with "-version", ends with
// exit status 0 within the limit: one that does not answer (a damaged file, a
// quarantined one left empty) does not hide a working one later in the search.
// Never fails.
bool check_ffmpeg(std::chrono::milliseconds limit = PROBE_LIMIT);
bool check_ffmpeg(const LocatorInputs &inputs, std::chrono::milliseconds limit = PROBE_LIMIT);

// The probe of one given command path: `check_ffmpeg` without the search.
bool probe_ffmpeg(const std::string &ffmpeg_path, std::chrono::milliseconds limit);

// `choose_ffmpeg` for a server, where any client may ask at any rate: probes
// that overlap share one run. A probe that begins while one runs waits for that
// run and takes its result, so at most one probe child runs at any moment
// however many requests ask; a probe that begins once no run is going starts a
// new one, with a new search. Only which candidates have had their first,
// longer chance is kept between runs. Never fails.
class SharedProbe {
 public:
  SharedProbe(LocatorInputs inputs, std::chrono::milliseconds limit,
              std::chrono::milliseconds first_limit = FIRST_PROBE_LIMIT);
  FfmpegChoice choose();
  bool check() { return choose().available; }

 private:
  struct Run {
    bool done = false;
    FfmpegChoice choice;
  };
  const LocatorInputs inputs_;
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds first_limit_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::shared_ptr<Run> running_;
  std::set<std::string> probed_;  // only while no other run goes: see choose()
};

}  // namespace tarnquill::converter
