#include "converter/notes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnquill::converter {

std::string spoken_length(double seconds) {
  if (!(seconds >= 1)) return "1초 미만";
  const auto whole = static_cast<long long>(std::floor(std::min(seconds, 1e12)));
  const long long hours = whole / 3600, minutes = whole / 60 % 60, rest = whole % 60;
  std::string text;
  auto part = [&](long long value, const char *unit) {
    if (value == 0) return;
    if (!text.empty()) text += ' ';
    text += std::to_string(value) + unit;
  };
  part(hours, "시간");
  part(minutes, "분");
  part(rest, "초");
  return text;
}

bool log_tells_of_damage(std::string_view line) {
  // ffmpeg's words (4.1 to 7.x) for data it could not read and went past.
  static constexpr std::array<std::string_view, 13> SIGNS = {
      "corrupt decoded frame",         // a frame decoded with errors (any decoder)
      "Error while decoding stream",   // a packet that did not decode (before 7.0)
      "Decoding error:",               // the same from 7.0 on
      "corrupt input packet",          // a packet the demuxer flagged
      "Packet corrupt",                // MPEG-TS and others
      "error while decoding MB",       // H.264, MPEG-2 slices
      "Invalid NAL unit size",         // H.264/HEVC in MP4 or Matroska
      "Error splitting the input into NAL units",
      "File ended prematurely",        // Matroska cut short
      "exceeds max length",            // Matroska: garbage where an element should be
      "invalid as first byte of an EBML number",
      ": partial file",                // MP4/MOV cut short after its index
      "Truncating packet",
  };
  // The listing of the input, its metadata among it, is indented and may say
  // anything; ffmpeg's messages are not.
  if (line.starts_with(' ')) return false;
  for (auto sign : SIGNS) {
    if (line.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

bool converted_short(std::optional<double> input_length, std::optional<double> converted) {
  if (!input_length || !converted || *input_length <= 0) return false;
  const double missing = *input_length - *converted;
  return missing >= 1.0 && missing > *input_length * 0.03;
}

std::string damage_note(std::optional<double> input_length, std::optional<double> converted,
                        bool log_told_of_damage) {
  if (converted_short(input_length, converted)) {
    return "원본 파일이 손상되어 앞부분 " + spoken_length(*converted) + "만 변환했습니다 (원본 길이 " +
           spoken_length(*input_length) + ").";
  }
  if (log_told_of_damage) {
    return "원본 파일의 일부가 손상되어 있어, 그 부분에서 화면이나 소리가 멈추거나 끊길 수 "
           "있습니다.";
  }
  return {};
}

}  // namespace tarnquill::converter
