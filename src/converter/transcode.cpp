#include "converter/transcode.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "converter/locator.h"
#include "converter/utf8.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnquill::converter {

namespace {

constexpr const char *EVEN_SIZE_FILTER = "scale=trunc(iw/2)*2:trunc(ih/2)*2";

bool path_exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(platform::to_fs_path(path), ec);
}

// The text shown for a failed run: standard error, else standard output, else a
// fixed message. Whole and untrimmed: a lone line break counts as text.
std::string failure_text(platform::ProcessResult &result) {
  if (!result.std_err.empty()) {
    return replace_invalid_utf8(std::move(result.std_err));
  }
  if (!result.std_out.empty()) {
    return replace_invalid_utf8(std::move(result.std_out));
  }
  return "ffmpeg 변환 실패";
}

}  // namespace

ConversionError::ConversionError(std::string message)
    : std::runtime_error("conversion failed"),
      message_(std::make_shared<const std::string>(std::move(message))) {}

std::vector<std::string> build_ffmpeg_command(const std::string &ffmpeg_cmd,
                                              const std::string &input_path,
                                              const std::string &output_path,
                                              const std::string &output_format,
                                              const std::string &crf,
                                              const std::string &audio_bitrate) {
  // ffmpeg takes the container from the output's extension, so the format only
  // picks the list and never appears in it.
  if (output_format == "mp4") {
    return {ffmpeg_cmd,
            "-y",
            "-i", input_path,
            "-c:v", "libx264",
            "-preset", "medium",
            "-crf", crf,
            "-pix_fmt", "yuv420p",
            "-vf", EVEN_SIZE_FILTER,
            "-c:a", "aac",
            "-b:a", audio_bitrate,
            "-movflags", "+faststart",
            output_path};
  }
  return {ffmpeg_cmd,
          "-y",
          "-i", input_path,
          "-c:v", "libvpx-vp9",
          "-crf", crf,
          "-b:v", "0",
          "-pix_fmt", "yuv420p",
          "-vf", EVEN_SIZE_FILTER,
          "-c:a", "libopus",
          "-b:a", audio_bitrate,
          output_path};
}

std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, const std::string &crf,
                          const std::string &audio_bitrate, std::chrono::milliseconds limit) {
  const auto cmd = build_ffmpeg_command(get_ffmpeg_path(), input_path, output_path,
                                        output_format, crf, audio_bitrate);

  platform::ProcessOptions options;
  options.timeout = limit;
  options.capture_output = true;
  platform::ProcessResult result;
  if (auto ec = platform::run_process(cmd, options, result)) {
    throw ProcessStartError(ec.message());
  }
  // run_process has killed and reaped the child by the time it reports this.
  if (result.timed_out) {
    throw ConversionTimeout();
  }
  if (result.exit_status != 0) {
    throw ConversionError(failure_text(result));
  }
  if (!path_exists(output_path)) {
    throw ConversionError("변환된 파일이 생성되지 않았습니다.");
  }
  return output_path;
}

std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control) {
  // TODO(converter): search through `locator`, honour stop and progress.
  (void)locator;
  return convert_video(input_path, output_path, output_format, crf, audio_bitrate,
                       control.limit);
}

std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, long long crf,
                          const std::string &audio_bitrate, std::chrono::milliseconds limit) {
  return convert_video(input_path, output_path, output_format, std::to_string(crf),
                       audio_bitrate, limit);
}

}  // namespace tarnquill::converter
