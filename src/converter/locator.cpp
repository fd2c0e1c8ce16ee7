#include "converter/locator.h"

#include <algorithm>

#include "converter/ffmpeg_features.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/run_mode.h"

namespace tarnquill::converter {

namespace {

// Calls `take` with each candidate that passes its test, in the search order,
// until it returns true. The PATH search runs only when the fixed places are
// used up.
template <typename Take>
void each_candidate(const LocatorInputs &in, Take take) {
  const auto &join = in.join;
  auto offer = [&](const std::string &candidate) {
    return in.is_regular_file(candidate) && take(candidate);
  };

  // The bundle's ffmpeg is the one shipped and tested with the program: first
  // in both modes.
  if (!in.bundle_dir.empty() && offer(join(in.bundle_dir, in.executable_name))) return;
  if (in.packaged) {
    if (offer(join(in.exe_dir, in.executable_name))) return;
    if (offer(join(in.exe_dir, "ffmpeg"))) return;
  }
  if (offer(join(join(in.script_dir, "ffmpeg_bin"), in.executable_name))) return;
  if (offer(join(in.script_dir, in.executable_name))) return;
  if (in.search_path) {
    if (auto c = in.search_path(); c && !c->empty()) take(*c);
  }
}

}  // namespace

std::string locate_ffmpeg(const LocatorInputs &in) {
  std::string found = "ffmpeg";
  each_candidate(in, [&](const std::string &c) {
    found = c;
    return true;
  });
  return found;
}

std::vector<std::string> ffmpeg_candidates(const LocatorInputs &in) {
  std::vector<std::string> all;
  each_candidate(in, [&](const std::string &c) {
    // A file on PATH may also stand at a fixed place.
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    return false;
  });
  return all;
}

FfmpegChoice choose_ffmpeg(const LocatorInputs &in, std::chrono::milliseconds limit,
                           std::chrono::milliseconds first_limit, std::set<std::string> *probed) {
  FfmpegChoice choice;
  try {
    const auto candidates = ffmpeg_candidates(in);
    auto probe = [&](const std::string &candidate) {
      const bool first = probed != nullptr && probed->insert(candidate).second;
      return probe_ffmpeg(candidate, first ? std::max(limit, first_limit) : limit);
    };
    for (const auto &candidate : candidates) {
      if (probe(candidate)) {
        choice.available = true;
        choice.path = candidate;
        return choice;
      }
      choice.skipped.push_back(candidate);
    }
    if (candidates.empty()) {
      // Nothing found: the system may still start the bare name.
      choice.path = "ffmpeg";
      choice.available = probe(choice.path);
    } else {
      choice.path = candidates.front();
    }
  } catch (...) {
    choice = FfmpegChoice{false, "ffmpeg", {}};
  }
  return choice;
}

LocatorInputs current_locator_inputs(const platform::RunMode &mode) {
  LocatorInputs in;
  in.packaged = mode.packaged;
  in.bundle_dir = mode.bundle_dir;
  // The executable's directory is also the directory of the main module.
  in.exe_dir = platform::executable_dir();
  in.script_dir = in.exe_dir;
  in.executable_name = std::string(platform::ffmpeg_executable_name());
  in.join = [](const std::string &dir, const std::string &name) {
    return platform::join_path(dir, name);
  };
  in.is_regular_file = [](const std::string &path) { return platform::is_regular_file(path); };
  in.search_path = [] { return platform::find_executable_on_path("ffmpeg"); };
  return in;
}

std::string get_ffmpeg_path() { return locate_ffmpeg(current_locator_inputs()); }
std::string get_ffmpeg_path(const LocatorInputs &inputs) { return locate_ffmpeg(inputs); }

bool check_ffmpeg(std::chrono::milliseconds limit) {
  return check_ffmpeg(current_locator_inputs(), limit);
}

bool check_ffmpeg(const LocatorInputs &inputs, std::chrono::milliseconds limit) {
  return choose_ffmpeg(inputs, limit, limit).available;
}

bool probe_ffmpeg(const std::string &ffmpeg_path, std::chrono::milliseconds limit) {
  try {
    platform::ProcessOptions options;
    options.timeout = limit;
    // The answer names the version, which the questions about the features
    // then need not ask again.
    options.capture_output = true;
    platform::ProcessResult result;
    if (platform::run_process({ffmpeg_path, "-version"}, options, result)) {
      return false;
    }
    const bool answered = !result.timed_out && !result.signaled && result.exit_status == 0;
    if (answered) remember_version(ffmpeg_path, std::move(result.std_out));
    return answered;
  } catch (...) {
    return false;
  }
}

SharedProbe::SharedProbe(LocatorInputs inputs, std::chrono::milliseconds limit,
                         std::chrono::milliseconds first_limit)
    : inputs_(std::move(inputs)), limit_(limit), first_limit_(first_limit) {}

FfmpegChoice SharedProbe::choose() {
  std::unique_lock lock(mutex_);
  if (auto run = running_) {
    ended_.wait(lock, [&] { return run->done; });
    return run->choice;
  }
  auto run = std::make_shared<Run>();
  running_ = run;
  lock.unlock();
  // One run at a time: probed_ is this run's alone until it ends.
  auto choice = choose_ffmpeg(inputs_, limit_, first_limit_, &probed_);
  lock.lock();
  run->done = true;
  run->choice = choice;
  running_.reset();
  ended_.notify_all();
  return choice;
}

}  // namespace tarnquill::converter
