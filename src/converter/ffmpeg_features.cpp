#include "converter/ffmpeg_features.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "text/ascii.h"

namespace tarnquill::converter {

namespace {

// Each line of `text`, without its line end.
template <typename F>
void for_each_line(std::string_view text, F &&f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

std::string ask(const std::string &ffmpeg, std::vector<std::string> args) {
  args.insert(args.begin(), {ffmpeg, "-hide_banner"});
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  options.capture_output = true;
  platform::ProcessResult result;
  if (platform::run_process(args, options, result) || result.exit_status != 0) return {};
  return result.std_out;
}

}  // namespace

FfmpegFeatures parse_features(std::string_view help, std::string_view filters) {
  FfmpegFeatures features;
  for_each_line(help, [&](std::string_view line) {
    // "-fps_mode           set ..." (5.1), "-fps_mode[:<stream_spec>] <mode> ..." (7.0 on).
    if (line.starts_with("-fps_mode ") || line.starts_with("-fps_mode[")) features.fps_mode = true;
    if (line.starts_with("-enc_time_base ") || line.starts_with("-enc_time_base[")) {
      features.enc_time_base = true;
    }
  });
  // " TS. zscale            V->V       Apply resizing, ...": flags, name, kinds.
  bool zscale = false, tonemap = false, yadif = false;
  for_each_line(filters, [&](std::string_view line) {
    line = text::trim_blanks(line);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    auto name = text::trim_blanks(line.substr(space));
    name = name.substr(0, name.find(' '));
    zscale = zscale || name == "zscale";
    tonemap = tonemap || name == "tonemap";
    yadif = yadif || name == "yadif";
  });
  features.tonemap = zscale && tonemap;
  // A list that could not be read leaves the filter every build has.
  features.yadif = yadif || filters.empty();
  return features;
}

FfmpegFeatures features_of(const std::string &ffmpeg) {
  using Key = std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type>;
  static std::mutex mutex;
  static std::map<Key, FfmpegFeatures> known;
  std::error_code ec;
  const auto file = platform::to_fs_path(ffmpeg);
  Key key{ffmpeg, std::filesystem::file_size(file, ec), {}};
  key = {std::get<0>(key), ec ? 0 : std::get<1>(key), std::filesystem::last_write_time(file, ec)};
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // Asked outside the lock: two first conversions may both ask, and agree.
  const auto features = parse_features(ask(ffmpeg, {"-h", "long"}), ask(ffmpeg, {"-filters"}));
  std::lock_guard lock(mutex);
  known.emplace(key, features);
  return features;
}

}  // namespace tarnquill::converter
