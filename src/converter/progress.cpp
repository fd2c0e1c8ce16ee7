#include "converter/progress.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "text/ascii.h"

namespace tarnquill::converter {

namespace {

using text::trim_blanks;

bool starts_with_digit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// The whole text as a whole number of plain digits.
std::optional<std::int64_t> whole_number(std::string_view s) {
  if (!starts_with_digit(s)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The whole text as a finite decimal number of digits and one point; from_chars
// reads it the same in every locale.
std::optional<double> decimal(std::string_view s) {
  if (!starts_with_digit(s)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                   std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<double> parse_clock(std::string_view text) {
  text = trim_blanks(text);
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto hours = whole_number(text.substr(0, first));
  const auto minutes = whole_number(text.substr(first + 1, second - first - 1));
  const auto seconds = decimal(text.substr(second + 1));
  if (!hours || !minutes || !seconds || *minutes >= 60 || *seconds >= 60 ||
      *hours > 1'000'000) {
    return std::nullopt;
  }
  return static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + *seconds;
}

std::optional<double> parse_out_time_us(std::string_view text) {
  const auto us = whole_number(trim_blanks(text));
  if (!us) return std::nullopt;
  return static_cast<double>(*us) / 1e6;
}

std::optional<double> parse_speed(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty() || text.back() != 'x') return std::nullopt;
  text.remove_suffix(1);
  // ffmpeg writes the speed with "%g", so large or tiny ones come in exponent form.
  if (!starts_with_digit(text)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool ProgressReader::log_line(std::string_view line) {
  // The log names each input and output in a header line at its left margin;
  // their details follow indented.
  if (line.starts_with("Input #0,")) {
    section_ = Section::input0;
    // MPEG-TS, MPEG-PS and FLV state their length apart from their start.
    transport_stream_ = line.starts_with("Input #0, mpegts,") ||
                        line.starts_with("Input #0, mpeg,") || line.starts_with("Input #0, flv,");
    return false;
  }
  if (line.starts_with("Input #") || line.starts_with("Output #") ||
      line.starts_with("Stream mapping:")) {
    if (section_ == Section::input0) section_ = Section::after;
    return false;
  }
  if (section_ != Section::input0 || duration_line_seen_) return false;
  constexpr std::string_view KEY = "  Duration:";
  if (!line.starts_with(KEY)) return false;
  duration_line_seen_ = true;
  auto value = line.substr(KEY.size());
  const auto comma = value.find(',');
  auto seconds = parse_clock(value.substr(0, comma));
  if (!seconds) return false;
  // The output's time counts from the input's start, and the containers other
  // than these measure their length from zero: a cut that starts at 10 h
  // says "Duration: 10:00:03.41, start: 36001.39" for its 2 s.
  constexpr std::string_view START = " start: ";
  if (!transport_stream_ && comma != std::string_view::npos &&
      value.substr(comma + 1).starts_with(START)) {
    auto start_text = value.substr(comma + 1 + START.size());
    start_text = start_text.substr(0, start_text.find(','));
    double start = 0;
    auto [end, ec] = std::from_chars(start_text.data(), start_text.data() + start_text.size(),
                                     start, std::chars_format::fixed);
    if (ec == std::errc() && end == start_text.data() + start_text.size() && start > 0 &&
        start < *seconds) {
      *seconds -= start;
    }
  }
  progress_.duration = seconds;
  return true;
}

bool ProgressReader::progress_line(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const auto key = trim_blanks(line.substr(0, eq));
  const auto value = line.substr(eq + 1);
  // "out_time_ms" carries microseconds as well, despite its name.
  // A block's values count once the block ends: a report made meanwhile (for
  // the log's length, from the other stream) shows no half-read block.
  if (key == "out_time_us" || key == "out_time_ms") {
    if (auto seconds = parse_out_time_us(value)) block_position_ = seconds;
  } else if (key == "speed") {
    if (auto speed = parse_speed(value)) block_speed_ = speed;
  } else if (key == "progress") {
    if (block_position_) progress_.position = block_position_;
    if (block_speed_) progress_.speed = block_speed_;
    block_position_.reset();
    block_speed_.reset();
    if (trim_blanks(value) == "end") progress_.finished = true;
    return true;
  }
  return false;
}

}  // namespace tarnquill::converter
