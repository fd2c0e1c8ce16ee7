#pragma once
// Converting one video file with ffmpeg.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "converter/locator.h"
#include "platform/stop.h"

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

// The explanation of a run that failed at its memory limit.
inline constexpr const char *MEMORY_LIMIT_EXPLANATION =
    "이 동영상은 변환에 허용된 것보다 많은 메모리가 필요해 변환할 수 없습니다. 해상도가 더 "
    "낮은 동영상으로 다시 시도하세요.";

// Whether ffmpeg's log (or a library's line in it) tells of an allocation that
// failed.
bool log_tells_of_failed_allocation(const std::string &log);

// The share of the machine's physical memory a conversion may take: enough for
// any ordinary video, and the rest left to the computer.
std::uint64_t conversion_memory_limit(std::uint64_t physical_memory);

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
  platform::StopToken stop;
  // Bytes of memory ffmpeg may take (with everything it starts); zero for no
  // limit. A run that fails for want of it throws ConversionError with
  // MEMORY_LIMIT_EXPLANATION beside ffmpeg's log.
  std::uint64_t memory_limit = 0;
  // Called on the converting thread whenever the progress changes: when the
  // input's length is learned and after each progress block.
  std::function<void(const ConversionProgress &)> on_progress;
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
