#pragma once
// Converting one video file with ffmpeg.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "converter/locator.h"

namespace tarnquill::converter {

inline constexpr std::chrono::seconds CONVERSION_LIMIT{3600};

// A failed conversion; text() is the text to show the user, explanation() a
// Korean sentence that says in plain words what went wrong and what to do,
// where that is known (empty otherwise). The text is held shared rather than
// copied, since it can be ffmpeg's whole log.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(std::string message, std::string explanation = {});
  explicit ConversionError(const char *message) : ConversionError(std::string(message)) {}
  const char *what() const noexcept override { return message_->c_str(); }
  // The whole text, NUL bytes included; what() ends at the first NUL.
  const std::string &text() const noexcept { return *message_; }
  const std::string &explanation() const noexcept { return *explanation_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::string> explanation_;
};

// ffmpeg ran past the limit and was killed and reaped.
class ConversionTimeout : public std::runtime_error {
 public:
  ConversionTimeout() : std::runtime_error("conversion time limit passed") {}
};

// The child could not be started at all; what() is the operating system's reason.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the ConversionError raised when a stop request ended ffmpeg.
inline constexpr const char *CONVERSION_CANCELLED = "변환이 취소되었습니다.";

// What ffmpeg has reported of a running conversion; unknown values are empty.
struct ConversionProgress {
  std::optional<double> duration;  // seconds, input #0's length from the log; empty for "N/A"
  std::optional<double> position;  // seconds of output written ("out_time_us")
  std::optional<double> speed;     // times real time ("speed=")
  bool finished = false;           // "progress=end" was reported
};

// What one conversion runs with besides its files and options.
struct ConversionControl {
  std::chrono::milliseconds limit = CONVERSION_LIMIT;
  // A stop request kills ffmpeg's whole tree at once; the call then throws
  // ConversionError(CONVERSION_CANCELLED).
  std::stop_token stop;
  // Called on the converting thread whenever the progress changes: when the
  // input's length is learned and after each progress block.
  std::function<void(const ConversionProgress &)> on_progress;
  // WebM: how many time segments of the video encode at once. 0 chooses from
  // the usable cores and the input; 1 runs one process.
  unsigned webm_segments = 0;
  // Called with the path of each temporary file the conversion makes of its
  // own (beside the output), before anything is written to it, so that a
  // program that ends without unwinding can delete it too.
  std::function<void(const std::string &)> on_temp_file;
};

// The whole ffmpeg command line for "mp4", or for every other format (WebM).
std::vector<std::string> build_ffmpeg_command(const std::string &ffmpeg_cmd,
                                              const std::string &input_path,
                                              const std::string &output_path,
                                              const std::string &output_format,
                                              const std::string &crf,
                                              const std::string &audio_bitrate);

// The container demuxers ffmpeg may read the input with: those that read the
// one given file and open no other file or URL.
inline constexpr const char *INPUT_FORMATS = "mov,matroska,avi,ogg";

// The options before "-i" that keep ffmpeg to the input file itself, read by
// one of INPUT_FORMATS.
std::vector<std::string> input_file_options();

// The WebM video options, the same for one process over the whole video and
// for each time segment of it; `leading_filter` (a segment's trim) goes
// first in the filter graph.
std::vector<std::string> webm_video_options(const std::string &crf,
                                            const std::string &leading_filter = {});
// The WebM audio options.
std::vector<std::string> webm_audio_options(const std::string &audio_bitrate);

// Converts `input_path` into `output_path` with the ffmpeg that `locator`
// finds (searched anew on every call), under `control`, and returns
// `output_path`. Throws ConversionTimeout, ConversionError (also for a stop
// request, with CONVERSION_CANCELLED, and for a missing or empty output), or
// ProcessStartError.
std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control = {});

// The same with the running process's locator inputs and the built-in limit.
std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, const std::string &crf = "23",
                          const std::string &audio_bitrate = "128k");
std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, long long crf,
                          const std::string &audio_bitrate = "128k");

}  // namespace tarnquill::converter
