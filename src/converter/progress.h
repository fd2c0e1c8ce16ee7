#pragma once
// Reading a conversion's progress from ffmpeg's two streams: the input's length
// from its log (standard error), the position and speed from the key=value
// blocks that "-progress pipe:1" writes to standard output.

#include <optional>
#include <string_view>

#include "converter/transcode.h"

namespace tarnquill::converter {

// Seconds of a clock text as ffmpeg's log writes it ("01:02:03.45"); empty
// when the text is anything else ("N/A" among them).
std::optional<double> parse_clock(std::string_view text);

// Seconds of an "out_time_us" value (microseconds); empty for "N/A", negative
// or malformed values.
std::optional<double> parse_out_time_us(std::string_view text);

// Times real time of a "speed" value ("1.8x", also with leading blanks);
// empty for "N/A", negative, infinite or malformed values.
std::optional<double> parse_speed(std::string_view text);

// What one run's lines have told so far. No input/output of its own: the
// runner feeds it the lines as they arrive.
class ProgressReader {
 public:
  // A line of ffmpeg's log. True when it taught the input's length: the first
  // "Duration:" line of the section "Input #0", at its own indent (metadata
  // entries, indented further, may hold any text); "N/A" teaches nothing.
  bool log_line(std::string_view line);
  // A line of the progress output. True when it ended a block ("progress=").
  // Values that cannot be read leave what was known.
  bool progress_line(std::string_view line);

  // The length known from elsewhere (the look at the input), for an input whose
  // log says "N/A"; the log's own length wins.
  void set_known_duration(std::optional<double> seconds) {
    if (!duration_line_seen_ || !progress_.duration) progress_.duration = seconds;
  }

  const ConversionProgress &progress() const noexcept { return progress_; }

 private:
  enum class Section { before, input0, after };
  Section section_ = Section::before;
  bool duration_line_seen_ = false;
  bool transport_stream_ = false;  // input #0 is MPEG-TS (or -PS, FLV): its length is its own
  ConversionProgress progress_;
  // The values of the block being read, until its "progress=" line.
  std::optional<double> block_position_, block_speed_;
};

}  // namespace tarnquill::converter
