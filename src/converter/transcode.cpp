#include "converter/transcode.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "converter/locator.h"
#include "converter/progress.h"
#include "converter/segment_plan.h"
#include "converter/segmented_webm.h"
#include "text/utf8.h"
#include "platform/cpus.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnquill::converter {

namespace {

constexpr const char *EVEN_SIZE_FILTER = "scale=trunc(iw/2)*2:trunc(ih/2)*2";

// A regular file (links followed) of at least one byte.
bool path_has_content(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(path), ec);
  return !ec && size > 0;
}

using Clock = std::chrono::steady_clock;

// Below this size an input converts in seconds as one process: listing its
// packets for a split is not worth a start.
constexpr std::uintmax_t MIN_SEGMENTED_INPUT = 1024 * 1024;

unsigned webm_segments_for(const std::string &input_path, const ConversionControl &control) {
  if (control.webm_segments != 0) return control.webm_segments;
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(input_path), ec);
  if (ec || size < MIN_SEGMENTED_INPUT) return 1;
  return segments_for_cores(platform::usable_cores());
}

}  // namespace

// The text shown for a failed run: standard error, else standard output, else a
// fixed message. Whole and untrimmed: a lone line break counts as text.
std::string failure_text(platform::ProcessResult &result) {
  if (!result.std_err.empty()) {
    return text::replace_invalid_utf8(std::move(result.std_err));
  }
  if (!result.std_out.empty()) {
    return text::replace_invalid_utf8(std::move(result.std_out));
  }
  return "ffmpeg 변환 실패";
}

ConversionError::ConversionError(std::string message, std::string explanation)
    : std::runtime_error("conversion failed"),
      message_(std::make_shared<const std::string>(std::move(message))),
      explanation_(std::make_shared<const std::string>(std::move(explanation))) {}

std::vector<std::string> build_ffmpeg_command(const std::string &ffmpeg_cmd,
                                              const std::string &input_path,
                                              const std::string &output_path,
                                              const std::string &output_format,
                                              const std::string &crf,
                                              const std::string &audio_bitrate) {
  // Before the input: no banner and no stats line, so the log shown on failure
  // is ffmpeg's messages alone; progress as key=value blocks on standard
  // output; and the input read only by a container demuxer from the file
  // itself. ffmpeg guesses the format from the bytes, so without the lists an
  // upload holding a playlist would make it read other files or URLs.
  std::vector<std::string> cmd = {ffmpeg_cmd, "-y", "-hide_banner", "-nostats",
                                  "-progress", "pipe:1"};
  const auto guard = input_file_options();
  cmd.insert(cmd.end(), guard.begin(), guard.end());
  cmd.insert(cmd.end(), {"-i", input_path});
  // ffmpeg takes the container from the output's extension, so the format only
  // picks the list and never appears in it.
  if (output_format == "mp4") {
    cmd.insert(cmd.end(), {"-c:v", "libx264",
                           "-preset", "medium",
                           "-crf", crf,
                           "-pix_fmt", "yuv420p",
                           "-vf", EVEN_SIZE_FILTER,
                           "-c:a", "aac",
                           "-b:a", audio_bitrate,
                           "-movflags", "+faststart",
                           output_path});
    return cmd;
  }
  const auto video = webm_video_options(crf);
  const auto audio = webm_audio_options(audio_bitrate);
  cmd.insert(cmd.end(), video.begin(), video.end());
  cmd.insert(cmd.end(), audio.begin(), audio.end());
  cmd.push_back(output_path);
  return cmd;
}

std::vector<std::string> input_file_options() {
  return {"-format_whitelist", INPUT_FORMATS, "-protocol_whitelist", "file"};
}

std::vector<std::string> webm_video_options(const std::string &crf,
                                            const std::string &leading_filter) {
  // libvpx-vp9 at its defaults encodes far below real time on one thread;
  // row-based threading and a faster speed setting keep ordinary videos well
  // inside the limit at the same CRF.
  return {"-c:v", "libvpx-vp9",
          "-row-mt", "1",
          "-cpu-used", "2",
          "-crf", crf,
          "-b:v", "0",
          "-pix_fmt", "yuv420p",
          "-vf", leading_filter.empty() ? std::string(EVEN_SIZE_FILTER)
                                        : leading_filter + "," + EVEN_SIZE_FILTER};
}

std::vector<std::string> webm_audio_options(const std::string &audio_bitrate) {
  return {"-c:a", "libopus", "-b:a", audio_bitrate};
}

std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control) {
  // The limit counts the whole conversion, however many runs it takes.
  const auto deadline = control.limit.count() > 0 ? Clock::now() + control.limit
                                                  : Clock::time_point::max();
  const auto ffmpeg = get_ffmpeg_path(locator);
  const auto cmd = build_ffmpeg_command(ffmpeg, input_path, output_path, output_format, crf,
                                        audio_bitrate);
  if (control.stop.stop_requested()) {
    throw ConversionError(CONVERSION_CANCELLED);
  }
  if (output_format != "mp4") {
    const auto segments = webm_segments_for(input_path, control);
    if (segments > 1 &&
        convert_webm_segmented(ffmpeg, input_path, output_path, crf, audio_bitrate, control,
                               segments, deadline) == SegmentedOutcome::converted) {
      if (!path_has_content(output_path)) {
        throw ConversionError("변환된 파일이 생성되지 않았습니다.");
      }
      return output_path;
    }
  }

  // Both callbacks run on the waiting thread, one at a time.
  ProgressReader reader;
  auto report = [&] {
    if (control.on_progress) control.on_progress(reader.progress());
  };
  platform::ProcessOptions options;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw ConversionTimeout();
    options.timeout = left;
  }
  options.capture_output = true;
  options.stop = control.stop;
  options.on_stderr_line = [&](std::string_view line) {
    if (reader.log_line(line)) report();
  };
  options.on_stdout_line = [&](std::string_view line) {
    if (reader.progress_line(line)) report();
  };
  platform::ProcessResult result;
  if (auto ec = platform::run_process(cmd, options, result)) {
    throw ProcessStartError(ec.message());
  }
  // run_process has killed and reaped the child by the time it reports these.
  if (result.cancelled) {
    throw ConversionError(CONVERSION_CANCELLED);
  }
  if (result.timed_out) {
    throw ConversionTimeout();
  }
  if (result.exit_status != 0) {
    throw ConversionError(failure_text(result));
  }
  // The caller creates the output empty beforehand, so an ffmpeg that wrote
  // nothing leaves an empty file, not a missing one.
  if (!path_has_content(output_path)) {
    throw ConversionError("변환된 파일이 생성되지 않았습니다.");
  }
  return output_path;
}

std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, const std::string &crf,
                          const std::string &audio_bitrate) {
  return convert_video(current_locator_inputs(), input_path, output_path, output_format, crf,
                       audio_bitrate);
}

std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, long long crf,
                          const std::string &audio_bitrate) {
  return convert_video(input_path, output_path, output_format, std::to_string(crf),
                       audio_bitrate);
}

}  // namespace tarnquill::converter
