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

#include "converter/ffmpeg_features.h"
#include "converter/input_info.h"
#include "converter/locator.h"
#include "platform/stop.h"

namespace tarnquill::converter {

inline constexpr std::chrono::seconds CONVERSION_LIMIT{3600};

// A failed conversion; text() is the text to show the user, explanation() a
// Korean sentence that says in plain words what went wrong and what to do,
// where that is known (empty otherwise); retry() whether trying the same file
// again can help (not for a file that is no video, say). The text is held
// shared rather than copied, since it can be ffmpeg's whole log.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(std::string message, std::string explanation = {},
                           bool retry = true);
  explicit ConversionError(const char *message) : ConversionError(std::string(message)) {}
  const char *what() const noexcept override { return message_->c_str(); }
  // The whole text, NUL bytes included; what() ends at the first NUL.
  const std::string &text() const noexcept { return *message_; }
  const std::string &explanation() const noexcept { return *explanation_; }
  bool retry() const noexcept { return retry_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::string> explanation_;
  bool retry_ = true;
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
  // WebM: how many time segments of the video encode at once. 0 chooses from
  // the usable cores and the input; 1 runs one process.
  unsigned webm_segments = 0;
  // The bytes free in a folder, asked of the folder the output is written to
  // before a WebM conversion chooses segments, whose files need room beside
  // the output (see segments_fit_on_disk); empty: the system's figure
  // (platform::free_disk_space).
  std::function<std::optional<std::uint64_t>(const std::string &dir)> free_space;
  // Called with the path of each temporary file the conversion makes of its
  // own (beside the output), before anything is written to it, so that a
  // program that ends without unwinding can delete it too.
  std::function<void(const std::string &)> on_temp_file;
  // Called with a short Korean sentence for the user about the result: what the conversion
  // left out or found wrong in the input. The reply carries each.
  std::function<void(const std::string &)> on_note;
};

// The whole ffmpeg command line for "mp4", or for every other format (WebM),
// for an input as `input` describes it and an ffmpeg with `features`. An input
// that is not known (its listing could not be read) gets the list that suits
// ordinary inputs; what an input needs beyond that is added only for it.
std::vector<std::string> build_ffmpeg_command(const std::string &ffmpeg_cmd,
                                              const std::string &input_path,
                                              const std::string &output_path,
                                              const std::string &output_format,
                                              const std::string &crf,
                                              const std::string &audio_bitrate,
                                              const InputInfo &input = {},
                                              const FfmpegFeatures &features = {});

// The WebM video encoder and its settings: libvpx-vp9 at `crf`, constant
// quality, row-based threading and the faster speed setting.
std::vector<std::string> webm_video_options(const std::string &crf);

// The "-map" options that name the player's video and audio where ffmpeg's own
// choice can differ (several audio tracks, a cover beside the video) or is not
// enough (a subtitle, which subtitle_options maps); empty otherwise, and for an
// input that is not known.
std::vector<std::string> stream_maps(const InputInfo &input);

// The chosen text subtitle mapped and written as the format's own text
// subtitle (MP4: mov_text; WebM: WebVTT), its language kept; empty when the
// input has none. Pictures (PGS, DVD, DVB) fit neither container.
std::vector<std::string> subtitle_options(const std::string &output_format,
                                          const InputInfo &input);

// Whether the output keeps the chosen video's transparency: WebM of a VP8 or
// VP9 input with alpha.
bool keeps_alpha(const std::string &output_format, const InputInfo &input);

// Whether the first frames of `input`'s chosen video, marked as having alpha,
// are transparent anywhere (read with libvpx); false where that cannot be
// read.
bool transparency_in_use(const std::string &ffmpeg, const std::string &input_path,
                         const InputInfo &input, const ConversionControl &control);

// The options before "-i" for `input`: the libvpx decoder for a picture with
// alpha that WebM keeps (ffmpeg's own VP8/VP9 decoders drop the alpha).
std::vector<std::string> input_decoder_options(const std::string &output_format,
                                               const InputInfo &input);

// The notes of what a conversion of `input` to `output_format` leaves out on
// purpose: picture subtitles, which neither container takes, and the
// transparency MP4 cannot hold.
std::vector<std::string> omission_notes(const std::string &output_format,
                                        const InputInfo &input);

// The video options of the conversion's output for `input`: encoder, pixel
// format, filter chain, frame timing and colour tags. `leading_filter` (a time
// segment's trim) goes first in the filter chain.
std::vector<std::string> video_options(const std::string &output_format, const std::string &crf,
                                       const InputInfo &input, const FfmpegFeatures &features,
                                       const std::string &leading_filter = {});

// The audio options of the conversion's output: encoder, bitrate, and the
// layout conversion the encoder needs for `input`'s chosen audio.
std::vector<std::string> audio_options(const std::string &output_format,
                                       const std::string &audio_bitrate, const InputInfo &input);

// Keeps the input's own frame timing: every frame with its timestamp, none
// duplicated or dropped to reach a constant rate ("-fps_mode passthrough", or
// "-vsync passthrough" where the ffmpeg has no -fps_mode), and in the input
// stream's time base ("-enc_time_base:v -1", where the ffmpeg has it).
std::vector<std::string> frame_timing_options(const FfmpegFeatures &features);

// The field shown first of an interlaced video, as yadif's parity: "tff",
// "bff" (also for DV, whose listing does not say), or "auto" for the frames'
// own word.
std::string field_parity(const StreamInfo &video);

// The video filter chain for `input`'s chosen video: deinterlacing, HDR to SDR,
// the full range a container declares, and an even size of at least 2x2.
std::string video_filter(const InputInfo &input, const FfmpegFeatures &features);

// The layout to convert an audio layout to before `encoder` ("aac" or
// "libopus"), which takes only some; empty when it takes `layout` as it is or
// the layout is not known.
std::string audio_layout_for(const std::string &encoder, const std::string &layout);

// The streams a player takes: the first default video that is not a cover
// picture (else the first such), the first default audio track (else the
// first). nullptr when there is none.
const StreamInfo *chosen_video(const InputInfo &input);
const StreamInfo *chosen_audio(const InputInfo &input);
// The first default text subtitle, else the first text subtitle.
const StreamInfo *chosen_subtitle(const InputInfo &input);

// ffmpeg run on the input alone: it lists the input on standard error and
// ends, asking for an output. The same lists of allowed formats apply.
std::vector<std::string> look_command(const std::string &ffmpeg_cmd, const std::string &input_path);

// Runs the look under `control` (its stop token and limit) and reads the
// listing. A listing that cannot be read leaves the input unknown, and the
// conversion then shows ffmpeg's own reason. Throws ConversionError with
// NO_MEDIA_EXPLANATION for an input with neither video nor sound, and as
// convert_video does for a stop, a time-out or a child that cannot start.
InputInfo look_at_input(const std::string &ffmpeg, const std::string &input_path,
                        const ConversionControl &control);

// The container demuxers ffmpeg may read the input with: those that read the
// one given file and open no other file or URL. "mpeg" is the program stream
// of DVDs and camcorders (VOB, MOD, MPG), "flv" the Flash video of downloads.
inline constexpr const char *INPUT_FORMATS = "mov,matroska,avi,ogg,mpegts,mpeg,flv";

// The options before "-i" that keep ffmpeg to the input file itself, read by
// one of INPUT_FORMATS.
std::vector<std::string> input_file_options();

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
