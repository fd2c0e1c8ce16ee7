#include "converter/ffmpeg_features.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "platform/paths.h"
#include "platform/process.h"
#include "text/ascii.h"

namespace tarnquill::converter {

namespace {

using Clock = std::chrono::steady_clock;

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

// The names of a list as "-filters", "-encoders" and "-muxers" print it: each
// line a column of flags, then the name.
std::set<std::string, std::less<>> listed_names(std::string_view list) {
  std::set<std::string, std::less<>> names;
  for_each_line(list, [&](std::string_view line) {
    line = text::trim_blanks(line);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    auto name = text::trim_blanks(line.substr(space));
    names.emplace(name.substr(0, name.find(' ')));
  });
  return names;
}

// A question no ffmpeg takes long over; one that hangs is given up.
constexpr std::chrono::seconds QUESTION_LIMIT{30};

struct Answer {
  std::string text;
  AskEnd end = AskEnd::answered;
};

Answer ask(const std::string &ffmpeg, std::vector<std::string> args, const AskControl &control,
           std::chrono::milliseconds cap = QUESTION_LIMIT) {
  args.insert(args.begin(), ffmpeg);
  platform::ProcessOptions options;
  auto limit = cap;
  if (control.deadline != Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(control.deadline - Clock::now());
    if (left.count() <= 0) return {{}, AskEnd::timed_out};
    limit = std::min(limit, left);
  }
  options.timeout = limit;
  options.capture_output = true;
  options.stop = control.stop;
  platform::ProcessResult result;
  if (platform::run_process(args, options, result)) return {};
  if (result.cancelled) return {{}, AskEnd::cancelled};
  // A question that hung past its own cap is only unanswered; past the
  // conversion's deadline it ends the conversion.
  if (result.timed_out) {
    const bool deadline = control.deadline != Clock::time_point::max() &&
                          Clock::now() >= control.deadline;
    return {{}, deadline ? AskEnd::timed_out : AskEnd::answered};
  }
  if (result.exit_status != 0) return {};
  return {std::move(result.std_out)};
}

// One ffmpeg file: its path, and its size and time, which change when it is
// replaced in place.
using Key = std::tuple<std::string, std::uintmax_t, std::filesystem::file_time_type>;

std::optional<Key> key_of(const std::string &ffmpeg) {
  std::error_code ec;
  const auto file = platform::to_fs_path(ffmpeg);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto time = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return Key{ffmpeg, size, time};
}

struct Known {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, std::string> versions;  // "-version"'s answer
  std::map<Key, FfmpegFeatures> features;
  std::set<Key> asking;  // files whose features are being asked
};

// Never destroyed: a probe on a thread the program does not wait for (the
// banner's, a request's) may still ask it while the program ends.
Known &known() {
  static Known *const k = new Known;
  return *k;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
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
  const auto names = listed_names(filters);
  features.tonemap = names.contains("zscale") && names.contains("tonemap");
  features.sidedata = names.contains("sidedata");
  // A list that could not be read leaves the filter every build has.
  features.yadif = names.contains("yadif") || filters.empty();
  return features;
}

std::string version_name(std::string_view version_output) {
  // "ffmpeg version 9.0.2 Copyright (c) ...", "ffmpeg version N-118000-g1234abcd ..."
  constexpr std::string_view LEAD = "ffmpeg version ";
  const auto at = version_output.find(LEAD);
  if (at == std::string_view::npos) return {};
  auto rest = version_output.substr(at + LEAD.size());
  return std::string(rest.substr(0, rest.find_first_of(" \r\n")));
}

int avcodec_major_version(std::string_view version_output) {
  // "libavcodec     62. 28.100 / 62. 28.100"
  constexpr std::string_view LEAD = "libavcodec";
  const auto at = version_output.find(LEAD);
  if (at == std::string_view::npos) return 0;
  auto rest = text::trim_blanks(version_output.substr(at + LEAD.size()));
  int major = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
  return ec == std::errc() && end != rest.data() ? major : 0;
}

FfmpegFeatures parse_features(const FfmpegAnswers &answers) {
  auto features = parse_features(answers.help, answers.filters);
  features.version = version_name(answers.version);
  features.avcodec_major = avcodec_major_version(answers.version);
  const int major = features.avcodec_major;
  if (answers.help.empty()) {
    // Without the option list the version decides; without either, what
    // every version takes ("-vsync", and no "-enc_time_base").
    features.fps_mode = major >= 60;
    features.enc_time_base = major >= 58;
  }
  features.enc_time_base_demux = features.enc_time_base && major >= 61;
  if (!answers.encoders.empty()) {
    const auto names = listed_names(answers.encoders);
    features.libx264 = names.contains("libx264");
    features.aac = names.contains("aac");
    features.libvpx_vp9 = names.contains("libvpx-vp9");
    features.libopus = names.contains("libopus");
  }
  if (!answers.vp9_help.empty() && features.libvpx_vp9) {
    bool row_mt = false;
    for_each_line(answers.vp9_help, [&](std::string_view line) {
      row_mt = row_mt || text::trim_blanks(line).starts_with("-row-mt ");
    });
    features.row_mt = row_mt;
  }
  if (!answers.muxers.empty()) features.framecrc = listed_names(answers.muxers).contains("framecrc");
  return features;
}

void remember_version(const std::string &ffmpeg, std::string version_output) {
  if (version_output.empty()) return;
  const auto key = key_of(ffmpeg);
  if (!key) return;
  auto &k = known();
  std::lock_guard lock(k.mutex);
  k.versions.insert_or_assign(*key, std::move(version_output));
}

FfmpegFeatures features_of(const std::string &ffmpeg, const AskControl &control, AskEnd *end) {
  if (end) *end = AskEnd::answered;
  const auto key = key_of(ffmpeg);
  auto &k = known();
  FfmpegAnswers answers;
  if (key) {
    std::unique_lock lock(k.mutex);
    // One asking per file: requests that come meanwhile wait for its answer,
    // and still heed their own stop and deadline.
    while (k.asking.contains(*key)) {
      if (control.stop.stop_requested()) {
        if (end) *end = AskEnd::cancelled;
        return {};
      }
      if (Clock::now() >= control.deadline) {
        if (end) *end = AskEnd::timed_out;
        return {};
      }
      k.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (auto it = k.features.find(*key); it != k.features.end()) return it->second;
    if (auto it = k.versions.find(*key); it != k.versions.end()) answers.version = it->second;
    k.asking.insert(*key);
  }
  // The questions at once: each is a start of ffmpeg, which is slow on some
  // systems (Wine, a virus scanner).
  struct Question {
    std::vector<std::string> args;
    std::string *text;
    Answer answer;
  };
  std::vector<Question> questions = {
      {{"-hide_banner", "-h", "long"}, &answers.help, {}},
      {{"-hide_banner", "-filters"}, &answers.filters, {}},
      {{"-hide_banner", "-encoders"}, &answers.encoders, {}},
      {{"-hide_banner", "-h", "encoder=libvpx-vp9"}, &answers.vp9_help, {}},
      {{"-hide_banner", "-muxers"}, &answers.muxers, {}}};
  if (answers.version.empty()) questions.push_back({{"-version"}, &answers.version, {}});
  {
    std::vector<std::thread> threads;
    for (auto &q : questions) {
      threads.emplace_back([&ffmpeg, &control, &q] { q.answer = ask(ffmpeg, q.args, control); });
    }
    for (auto &t : threads) t.join();
  }
  AskEnd how = AskEnd::answered;
  for (auto &q : questions) {
    *q.text = std::move(q.answer.text);
    if (q.answer.end == AskEnd::cancelled) how = AskEnd::cancelled;
    if (q.answer.end == AskEnd::timed_out && how == AskEnd::answered) how = AskEnd::timed_out;
  }
  const auto features = parse_features(answers);
  if (key) {
    std::lock_guard lock(k.mutex);
    k.asking.erase(*key);
    // Questions cut short say nothing of the file: the next conversion asks again.
    if (how == AskEnd::answered) {
      k.features.emplace(*key, features);
      if (!answers.version.empty()) k.versions.emplace(*key, answers.version);
    }
    k.changed.notify_all();
  }
  if (end) *end = how;
  return features;
}

bool learn_from_refusal(const std::string &ffmpeg, std::string_view log,
                        FfmpegFeatures &features) {
  bool changed = false;
  if (features.enc_time_base) {
    if (contains(log, "Unrecognized option 'enc_time_base")) {
      features.enc_time_base = false;
      changed = true;
    } else if (contains(log, "Invalid time base") ||
               (contains(log, "enc_time_base") &&
                (contains(log, "Error parsing") || contains(log, "Invalid argument") ||
                 contains(log, "Option not found")))) {
      // 9.0 refuses "-1", 4.x to 6.x refuse "demux".
      features.enc_time_base_demux = !features.enc_time_base_demux;
      changed = true;
    }
  }
  if (contains(log, features.fps_mode ? "Unrecognized option 'fps_mode'"
                                      : "Unrecognized option 'vsync'")) {
    features.fps_mode = !features.fps_mode;
    changed = true;
  }
  if (!changed) return false;
  if (const auto key = key_of(ffmpeg)) {
    auto &k = known();
    std::lock_guard lock(k.mutex);
    k.features.insert_or_assign(*key, features);
  }
  return true;
}

std::vector<std::string> missing_for(const FfmpegFeatures &features,
                                     const std::string &output_format) {
  std::vector<std::string> missing;
  if (output_format == "mp4") {
    if (!features.libx264) missing.emplace_back("libx264");
    if (!features.aac) missing.emplace_back("aac");
  } else {
    if (!features.libvpx_vp9) {
      missing.emplace_back("libvpx-vp9");
    } else if (!features.row_mt) {
      missing.emplace_back("-row-mt");
    }
    if (!features.libopus) missing.emplace_back("libopus");
  }
  return missing;
}

std::string lacking_explanation(const FfmpegFeatures &features, const std::string &output_format,
                                const std::vector<std::string> &missing) {
  const bool mp4 = output_format == "mp4";
  std::string text = "이 ffmpeg(";
  text += features.version.empty() ? "버전을 알 수 없음" : "버전 " + features.version;
  text += std::string(")에는 ") + (mp4 ? "MP4(H.264/AAC)" : "WebM(VP9/Opus)") +
          " 변환에 필요한 기능이 없습니다: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto &m = missing[i];
    if (i > 0) text += ", ";
    if (m == "libx264") text += "libx264(H.264 영상 인코더)";
    else if (m == "aac") text += "aac(AAC 음성 인코더)";
    else if (m == "libvpx-vp9") text += "libvpx-vp9(VP9 영상 인코더)";
    else if (m == "libopus") text += "libopus(Opus 음성 인코더)";
    else if (m == "-row-mt") text += "libvpx-vp9의 -row-mt(여러 코어로 인코딩하는 설정, 4.0 이상)";
    else text += m;
  }
  text += ". 같은 파일로 다시 시도해도 변환되지 않습니다. 이 기능이 모두 들어 있는 ffmpeg(예: "
          "배포판의 ffmpeg 패키지나 \"full\" 빌드)로 바꾸";
  text += mp4 ? "세요." : "거나 MP4로 변환하세요.";
  return text;
}

}  // namespace tarnquill::converter
