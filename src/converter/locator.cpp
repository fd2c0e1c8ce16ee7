#include "converter/locator.h"

#include "converter/ffmpeg_features.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/run_mode.h"

namespace tarnquill::converter {

std::string locate_ffmpeg(const LocatorInputs &in) {
  const auto &join = in.join;
  auto found = [&](const std::string &candidate) { return in.is_regular_file(candidate); };

  // The bundle's ffmpeg is the one shipped and tested with the program: first
  // in both modes.
  if (!in.bundle_dir.empty()) {
    if (auto c = join(in.bundle_dir, in.executable_name); found(c)) return c;
  }
  if (in.packaged) {
    if (auto c = join(in.exe_dir, in.executable_name); found(c)) return c;
    if (auto c = join(in.exe_dir, "ffmpeg"); found(c)) return c;
  }
  if (auto c = join(join(in.script_dir, "ffmpeg_bin"), in.executable_name); found(c)) {
    return c;
  }
  if (auto c = join(in.script_dir, in.executable_name); found(c)) return c;
  if (in.search_path) {
    if (auto c = in.search_path(); c && !c->empty()) return *c;
  }
  return "ffmpeg";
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
  try {
    return probe_ffmpeg(get_ffmpeg_path(), limit);
  } catch (...) {
    return false;
  }
}

bool check_ffmpeg(const LocatorInputs &inputs, std::chrono::milliseconds limit) {
  try {
    return probe_ffmpeg(get_ffmpeg_path(inputs), limit);
  } catch (...) {
    return false;
  }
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

SharedProbe::SharedProbe(LocatorInputs inputs, std::chrono::milliseconds limit)
    : inputs_(std::move(inputs)), limit_(limit) {}

bool SharedProbe::check() {
  std::unique_lock lock(mutex_);
  if (auto run = running_) {
    ended_.wait(lock, [&] { return run->done; });
    return run->available;
  }
  auto run = std::make_shared<Run>();
  running_ = run;
  lock.unlock();
  const bool available = check_ffmpeg(inputs_, limit_);
  lock.lock();
  run->done = true;
  run->available = available;
  running_.reset();
  ended_.notify_all();
  return available;
}

}  // namespace tarnquill::converter
