#include "converter/transcode.h"

namespace tarnquill::converter {

// Filled in with the transcode runner.
std::vector<std::string> build_ffmpeg_command(const std::string &, const std::string &,
                                              const std::string &, const std::string &,
                                              const std::string &, const std::string &) {
  return {};
}

std::string convert_video(const std::string &, const std::string &, const std::string &,
                          const std::string &, const std::string &,
                          std::chrono::milliseconds) {
  throw ConversionError("not implemented");
}

std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, long long crf,
                          const std::string &audio_bitrate, std::chrono::milliseconds limit) {
  return convert_video(input_path, output_path, output_format, std::to_string(crf),
                       audio_bitrate, limit);
}

}  // namespace tarnquill::converter
