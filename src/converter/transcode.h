#pragma once
// Converting one video file with ffmpeg.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "converter/ffmpeg_features.h"
#include "converter/input_info.h"
#include "converter/locator.h"
#include "platform/disk.h"
#include "platform/process.h"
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
    "이 동영상은 변환에 허용된 것보다 많은 메모리가 필요해 변환할 수 없습니다. 더 작은 크기를 "
    "고르거나 해상도가 더 낮은 동영상으로 다시 시도해 주세요.";

// The error of a conversion whose output would pass the room it may take on
// its disk (output_room): its text and the Korean explanation beside it.
inline constexpr const char *OUTPUT_TOO_LARGE =
    "변환된 파일이 디스크의 남은 공간에 비해 너무 큽니다.";
inline constexpr const char *OUTPUT_TOO_LARGE_EXPLANATION =
    "이 동영상을 변환한 결과가 디스크의 남은 공간보다 커지게 되어, 디스크가 가득 차지 "
    "않도록 변환을 멈췄습니다. 임시 폴더가 있는 디스크의 공간을 늘리거나, 동영상을 더 "
    "짧게 나누거나 더 낮은 화질로 다시 시도해 주세요.";

// What a conversion always leaves free on the disk its output goes to: at
// least DISK_RESERVE or 5 % of the disk, the larger, so that the computer
// stays usable whatever an upload turns into; never more than half the disk,
// so a small temporary disk keeps the other half for conversions.
inline constexpr std::uint64_t DISK_RESERVE = 2ull * 1024 * 1024 * 1024;
std::uint64_t disk_reserve(std::uint64_t capacity);

// The bytes a conversion's output may take on a disk with `space`: what is
// available less the reserve, zero when that is all.
std::uint64_t output_room(const platform::DiskSpace &space);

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
  // The bound's budget, which every run of the conversion shares, one after
  // another or several at once (platform::MemoryBudget: on Windows one job
  // for them all). convert_video makes it from memory_limit when empty.
  std::shared_ptr<platform::MemoryBudget> memory_budget;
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
  // The bytes the conversion's output may still take in the folder `dir` it
  // is written to: output_room of the disk there, asked as the conversion
  // starts (ffmpeg's "-fs"; a WebM in segments: their sum) and again while it
  // runs, in case others fill the disk meanwhile. An output that would pass
  // it ends the conversion with OUTPUT_TOO_LARGE. Empty: the system's figure;
  // an empty result: not known, no bound.
  std::function<std::optional<std::uint64_t>(const std::string &dir)> output_room;
  // Called with the path of each temporary file the conversion makes of its
  // own (beside the output), before anything is written to it, so that a
  // program that ends without unwinding can delete it too.
  std::function<void(const std::string &)> on_temp_file;
  // Called with a short Korean sentence for the user about the result: what the conversion
  // left out or found wrong in the input. The reply carries each.
  std::function<void(const std::string &)> on_note;
};

// The room for output in `dir` as `control` tells it (output_room above).
std::optional<std::uint64_t> room_for_output(const ConversionControl &control,
                                             const std::string &dir);

// The two outputs a conversion can make.
enum class Format { mp4, webm };

// The format an option text names: exactly "mp4" is MP4, every other text WebM.
Format format_from_text(std::string_view text);
// "mp4" or "webm", the text the argument lists take.
const char *format_text(Format format);

// What a conversion is asked to do: which file into which, and with which options.
struct ConversionRequest {
  std::string input_path;
  std::string output_path;  // its extension names the container
  Format format = Format::mp4;
  std::string crf = "23";             // decimal text
  std::string audio_bitrate = "128k";  // ffmpeg's notation
  // The picture's shorter side (as displayed: rotated, and with its pixel
  // aspect) at most this many pixels; a smaller picture is never enlarged.
  // 0 keeps the input's size.
  unsigned max_size = 0;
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
                                              const FfmpegFeatures &features = {},
                                              unsigned max_size = 0);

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
                                       const std::string &leading_filter = {},
                                       unsigned max_size = 0);

// The audio options of the conversion's output: encoder, bitrate, and the
// layout conversion the encoder needs for `input`'s chosen audio.
std::vector<std::string> audio_options(const std::string &output_format,
                                       const std::string &audio_bitrate, const InputInfo &input);

// Keeps the input's own frame timing: every frame with its timestamp, none
// duplicated or dropped to reach a constant rate ("-fps_mode passthrough", or
// "-vsync passthrough" where the ffmpeg has no -fps_mode), and in the input
// stream's time base ("-enc_time_base:v -1", or "demux" from ffmpeg 7 on,
// where the ffmpeg has it).
std::vector<std::string> frame_timing_options(const FfmpegFeatures &features);

// The sentences for the user about what `features` lacks of what `input` and
// the conversion to `output_format` in `segments` would use (deinterlacing,
// HDR to SDR, the split into segments): each correction left out.
std::vector<std::string> left_out_notes(const InputInfo &input, const FfmpegFeatures &features,
                                        const std::string &output_format, unsigned segments);

// The field shown first of an interlaced video, as yadif's parity: "tff",
// "bff" (also for DV, whose listing does not say), or "auto" for the frames'
// own word.
std::string field_parity(const StreamInfo &video);

// The video filter chain for `input`'s chosen video: deinterlacing, HDR to SDR,
// the full range a container declares, and an even size of at least 2x2; with
// `max_size`, the shorter side of the displayed picture brought down to it
// (never up), both sides by the same factor so that the shape stays.
std::string video_filter(const InputInfo &input, const FfmpegFeatures &features,
                         unsigned max_size = 0);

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

// Converts the request's input into its output with the ffmpeg that `locator`
// finds (searched anew on every call), under `control`, and returns the
// output path. Throws ConversionTimeout, ConversionError (also for a stop
// request, with CONVERSION_CANCELLED, and for a missing or empty output), or
// ProcessStartError.
std::string convert_video(const LocatorInputs &locator, const ConversionRequest &request,
                          const ConversionControl &control = {});

// The same with the options as texts: `output_format` as format_from_text reads it.
std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control = {});

// The same with the given ffmpeg command path, for a caller whose probe has
// chosen it (choose_ffmpeg).
std::string convert_video_with(const std::string &ffmpeg, const ConversionRequest &request,
                               const ConversionControl &control = {});

// The same with the running process's locator inputs and the built-in limit.
std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, const std::string &crf = "23",
                          const std::string &audio_bitrate = "128k");
std::string convert_video(const std::string &input_path, const std::string &output_path,
                          const std::string &output_format, long long crf,
                          const std::string &audio_bitrate = "128k");

}  // namespace tarnquill::converter
