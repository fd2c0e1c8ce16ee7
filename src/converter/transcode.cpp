#include "converter/transcode.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "converter/explain.h"
#include "converter/locator.h"
#include "converter/notes.h"
#include "converter/progress.h"
#include "converter/segment_plan.h"
#include "converter/segmented_webm.h"
#include "platform/cpus.h"
#include "platform/disk.h"
#include "text/ascii.h"
#include "text/utf8.h"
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

// Line ends as LF: ffmpeg.exe writes CRLF.
std::string lf_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Below this size an input converts in seconds as one process: listing its
// packets for a split is not worth a start.
constexpr std::uintmax_t MIN_SEGMENTED_INPUT = 1024 * 1024;

unsigned webm_segments_for(const std::string &input_path, const std::string &output_path,
                           const InputInfo &input, const ConversionControl &control) {
  // The segments decode with ffmpeg's own decoders, which drop the alpha.
  if (control.webm_segments == 1 || keeps_alpha("webm", input)) return 1;
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(input_path), ec);
  if (ec) return 1;
  unsigned segments = control.webm_segments;
  if (segments == 0) {
    if (size < MIN_SEGMENTED_INPUT) return 1;
    segments = segments_for_cores(platform::usable_cores());
    if (segments < 2) return 1;
  }
  // The segment files are written beside the output.
  auto dir = platform::from_fs_path(platform::to_fs_path(output_path).parent_path());
  if (dir.empty()) dir = ".";
  const auto room = control.free_space ? control.free_space(dir) : platform::free_disk_space(dir);
  return segments_fit_on_disk(size, room) ? segments : 1;
}

// The length a converted file's listing states; empty where it cannot be read.
std::optional<double> output_length(const std::string &ffmpeg, const std::string &output_path,
                                    const ConversionControl &control) {
  platform::ProcessOptions options;
  options.timeout = std::min(control.limit, std::chrono::milliseconds(60000));
  options.capture_output = true;
  options.stop = control.stop;
  platform::ProcessResult result;
  if (platform::run_process(look_command(ffmpeg, output_path), options, result)) return {};
  if (result.cancelled || result.timed_out) return {};
  return parse_input_listing(text::replace_invalid_utf8(std::move(result.std_err))).duration;
}

}  // namespace

// The text shown for a failed run: standard error, else standard output, else a
// fixed message. Whole and untrimmed: a lone line break counts as text.
std::string failure_text(platform::ProcessResult &result) {
  if (!result.std_err.empty()) {
    return lf_line_ends(text::replace_invalid_utf8(std::move(result.std_err)));
  }
  if (!result.std_out.empty()) {
    return lf_line_ends(text::replace_invalid_utf8(std::move(result.std_out)));
  }
  return "ffmpeg 변환 실패";
}

// The upload's extension and size, as the failure's explanation names them.
InputFacts input_facts(const std::string &input_path) {
  InputFacts facts;
  if (input_path.empty()) return facts;
  const auto path = platform::to_fs_path(input_path);
  facts.extension = text::ascii_lower(platform::from_fs_path(path.extension()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) facts.size = size;
  return facts;
}

ConversionError run_failure(platform::ProcessResult &result, std::uint64_t memory_limit,
                            const std::string &input_path) {
  const bool limit_reached = result.memory_limit_reached;
  auto text = failure_text(result);
  // The bound this program set explains a failed allocation best; the same
  // file meets the same bound again.
  if (memory_limit > 0 && (limit_reached || log_tells_of_failed_allocation(text))) {
    return ConversionError(std::move(text), MEMORY_LIMIT_EXPLANATION, false);
  }
  auto explanation = explain(text, input_facts(input_path));
  return ConversionError(std::move(text), std::move(explanation.text), explanation.retry);
}

bool log_tells_of_failed_allocation(const std::string &log) {
  // ffmpeg's own text for ENOMEM, and what libvpx, x264 and the C++ runtime
  // write when an allocation fails.
  static constexpr std::string_view SIGNS[] = {
      "cannot allocate memory", "memory allocation error", "malloc of size",
      "out of memory",          "failed to allocate",      "bad_alloc",
  };
  const auto lower = text::ascii_lower(log);
  for (auto sign : SIGNS) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t conversion_memory_limit(std::uint64_t physical_memory) {
  return physical_memory / 2;
}

ConversionError::ConversionError(std::string message, std::string explanation, bool retry)
    : std::runtime_error("conversion failed"),
      message_(std::make_shared<const std::string>(std::move(message))),
      explanation_(std::make_shared<const std::string>(std::move(explanation))),
      retry_(retry) {}

const StreamInfo *chosen_video(const InputInfo &input) {
  const StreamInfo *first = nullptr;
  for (const auto &s : input.streams) {
    if (s.type != "video" || s.attached_pic) continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

const StreamInfo *chosen_audio(const InputInfo &input) {
  const StreamInfo *first = nullptr;
  for (const auto &s : input.streams) {
    if (s.type != "audio") continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

const StreamInfo *chosen_subtitle(const InputInfo &input) {
  const StreamInfo *first = nullptr;
  for (const auto &s : input.streams) {
    if (!s.text_subtitle()) continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

std::vector<std::string> input_file_options() {
  return {"-format_whitelist", INPUT_FORMATS, "-protocol_whitelist", "file"};
}

std::vector<std::string> look_command(const std::string &ffmpeg_cmd,
                                      const std::string &input_path) {
  std::vector<std::string> cmd = {ffmpeg_cmd, "-hide_banner"};
  const auto guard = input_file_options();
  cmd.insert(cmd.end(), guard.begin(), guard.end());
  cmd.insert(cmd.end(), {"-i", input_path});
  return cmd;
}

InputInfo look_at_input(const std::string &ffmpeg, const std::string &input_path,
                        const ConversionControl &control) {
  platform::ProcessOptions options;
  options.timeout = control.limit;
  options.capture_output = true;
  options.stop = control.stop;
  // Reading the streams decodes a few frames, which a crafted file can make huge.
  options.memory_limit = control.memory_limit;
  platform::ProcessResult result;
  if (auto ec = platform::run_process(look_command(ffmpeg, input_path), options, result)) {
    throw ProcessStartError(ec.message());
  }
  if (result.cancelled) throw ConversionError(CONVERSION_CANCELLED);
  if (result.timed_out) throw ConversionTimeout();
  auto log = lf_line_ends(text::replace_invalid_utf8(std::move(result.std_err)));
  auto input = parse_input_listing(log);
  if (input.known && !input.has_video() && !input.has_audio()) {
    // The listing without ffmpeg's request for an output, which is ours to give.
    const auto ask = log.find("At least one output file must be specified");
    if (ask != std::string::npos) log.erase(ask);
    throw ConversionError(std::move(log), NO_MEDIA_EXPLANATION, false);
  }
  return input;
}

bool transparency_in_use(const std::string &ffmpeg, const std::string &input_path,
                         const InputInfo &input, const ConversionControl &control) {
  const StreamInfo *video = chosen_video(input);
  const auto decoder = input_decoder_options("webm", input);
  if (!video || decoder.empty()) return false;
  std::vector<std::string> cmd = {ffmpeg, "-hide_banner", "-nostats"};
  const auto guard = input_file_options();
  cmd.insert(cmd.end(), guard.begin(), guard.end());
  cmd.insert(cmd.end(), decoder.begin(), decoder.end());
  cmd.insert(cmd.end(), {"-i", input_path, "-map", "0:" + std::to_string(video->index),
                         "-frames:v", "10", "-vf",
                         "alphaextract,signalstats,metadata=print:key=lavfi.signalstats.YMIN",
                         "-f", "null", "-"});
  platform::ProcessOptions options;
  options.timeout = std::min(control.limit, std::chrono::milliseconds(60000));
  options.capture_output = true;
  options.stop = control.stop;
  options.memory_limit = control.memory_limit;
  bool transparent = false;
  options.on_stderr_line = [&](std::string_view line) {
    constexpr std::string_view KEY = "lavfi.signalstats.YMIN=";
    const auto at = line.find(KEY);
    if (at == std::string_view::npos) return;
    int lowest = 255;
    const auto value = line.substr(at + KEY.size());
    std::from_chars(value.data(), value.data() + value.size(), lowest);
    transparent = transparent || lowest < 255;
  };
  platform::ProcessResult result;
  if (platform::run_process(cmd, options, result) || result.exit_status != 0) return false;
  return transparent;
}

std::vector<std::string> webm_video_options(const std::string &crf) {
  // libvpx-vp9 at its defaults encodes far below real time on one thread;
  // row-based threading and a faster speed setting keep ordinary videos well
  // inside the limit at the same CRF.
  return {"-c:v", "libvpx-vp9", "-row-mt", "1", "-cpu-used", "2", "-crf", crf, "-b:v", "0"};
}

std::vector<std::string> frame_timing_options(const FfmpegFeatures &features) {
  // Left to itself ffmpeg makes an MP4 constant-rate at the rate it guessed,
  // which for a recording without one (a browser's: "1k tbr") means
  // a thousand frames a second, nearly all duplicates.
  std::vector<std::string> options = {features.fps_mode ? "-fps_mode" : "-vsync", "passthrough"};
  // Passed through, the frames still go to the encoder in its default time
  // base, one tick a frame at the guessed rate: two frames closer than a tick
  // (a variable rate, an input's irregular start) land on one timestamp, which
  // the muxer then refuses or moves. The input's own time base keeps them apart.
  if (features.enc_time_base) options.insert(options.end(), {"-enc_time_base:v", "-1"});
  return options;
}

std::string field_parity(const StreamInfo &video) {
  // ffmpeg's names of the field orders; "coded first (swapped)" shows the
  // other field first.
  const auto &order = video.field_order;
  if (order == "top first" || order == "bottom coded first (swapped)") return "tff";
  if (order == "bottom first" || order == "top coded first (swapped)") return "bff";
  // DV is bottom field first by its own definition, and its listing says
  // nothing; yadif, told nothing, would take the top field first from DV's
  // frames and leave every one combed.
  if (video.codec == "dvvideo") return "bff";
  return "auto";
}

std::string video_filter(const InputInfo &input, const FfmpegFeatures &features) {
  const StreamInfo *video = chosen_video(input);
  std::string chain;
  auto add = [&](const std::string &filter) {
    if (!chain.empty()) chain += ',';
    chain += filter;
  };
  // The deinterlacers refuse frames of fewer than 3 lines.
  if (video && video->interlaced() && video->height >= 3 && features.yadif) {
    add("yadif=parity=" + field_parity(*video));
  }
  const bool tonemap = video && video->hdr() && features.tonemap;
  if (tonemap) {
    // To linear light, tone-mapped there, then to BT.709 at limited range. The
    // input's colours are named, since a container may carry them and the
    // stream not.
    std::string in = "zscale=tin=" + video->transfer;
    if (video->primaries == "bt2020") in += ":pin=2020";
    if (video->colorspace == "bt2020nc") in += ":min=2020_ncl";
    if (video->range == "pc") in += ":rin=full";
    add(in + ":t=linear:npl=100");
    add("format=gbrpf32le");
    add("zscale=p=709");
    add("tonemap=tonemap=hable:desat=0");
    add("zscale=t=709:m=709:r=limited");
    add("format=yuv420p");
  }
  // An even size, which 4:2:0 needs, and at least 2: a 1-pixel side would
  // round down to nothing.
  std::string scale = video && (video->width == 1 || video->height == 1)
                          ? "scale=max(2\\,trunc(iw/2)*2):max(2\\,trunc(ih/2)*2)"
                          : EVEN_SIZE_FILTER;
  // A container that declares full range is believed: some decoders (VP8)
  // report limited range for every stream.
  if (video && video->range == "pc" && !tonemap) scale += ":in_range=pc:out_range=tv";
  add(scale);
  return chain;
}

std::string audio_layout_for(const std::string &encoder, const std::string &layout) {
  // The layouts each encoder takes as they are; AAC's are the ones its
  // standard channel configurations describe, so no file needs a PCE.
  static const std::vector<std::string> OPUS = {"mono", "stereo", "3.0", "quad",
                                                "5.0",  "5.1",    "6.1", "7.1"};
  static const std::vector<std::string> AAC = {"mono", "stereo", "3.0", "4.0",
                                               "5.0",  "5.1",    "7.1"};
  const bool opus = encoder == "libopus";
  const auto &taken = opus ? OPUS : AAC;
  if (std::find(taken.begin(), taken.end(), layout) != taken.end()) return {};
  const auto shape = layout_shape(layout);
  if (!shape) return {};
  // The smallest taken layout with room for every channel (side and back
  // surrounds are the same to a listener).
  const int main = shape->channels - (shape->lfe ? 1 : 0);
  if (shape->lfe || main > 5) {
    if (main <= 5) return "5.1";
    if (main == 6 && opus) return "6.1";
    return "7.1";
  }
  switch (main) {
    case 1: return "mono";
    case 2: return "stereo";
    case 3: return "3.0";
    case 4: return opus ? "quad" : "5.0";
    default: return "5.0";
  }
}

std::vector<std::string> stream_maps(const InputInfo &input) {
  // ffmpeg itself takes the audio track with the most channels and the
  // largest picture, a cover among them: where that can differ from what a
  // player takes, the streams are named.
  const StreamInfo *video = chosen_video(input);
  const StreamInfo *audio = chosen_audio(input);
  int audio_tracks = 0;
  bool covers = false, subtitles = false;
  for (const auto &s : input.streams) {
    audio_tracks += s.type == "audio";
    covers = covers || (s.type == "video" && s.attached_pic);
    subtitles = subtitles || s.type == "subtitle";
  }
  std::vector<std::string> maps;
  if (input.known && (audio_tracks > 1 || (covers && video) || subtitles)) {
    if (video) maps.insert(maps.end(), {"-map", "0:" + std::to_string(video->index)});
    if (audio) maps.insert(maps.end(), {"-map", "0:" + std::to_string(audio->index)});
  }
  return maps;
}

std::vector<std::string> subtitle_options(const std::string &output_format,
                                          const InputInfo &input) {
  // The MP4 muxer has no subtitle codec of its own, so ffmpeg left to itself
  // drops every subtitle there; and of several it takes the first, not the
  // one marked default. The language goes with the stream's metadata.
  const StreamInfo *subtitle = input.known ? chosen_subtitle(input) : nullptr;
  if (!subtitle) return {};
  return {"-map", "0:" + std::to_string(subtitle->index), "-c:s",
          output_format == "mp4" ? "mov_text" : "webvtt"};
}

bool keeps_alpha(const std::string &output_format, const InputInfo &input) {
  const StreamInfo *video = chosen_video(input);
  return output_format != "mp4" && video && video->alpha &&
         (video->codec == "vp8" || video->codec == "vp9");
}

std::vector<std::string> input_decoder_options(const std::string &output_format,
                                               const InputInfo &input) {
  if (!keeps_alpha(output_format, input)) return {};
  return {"-c:v", chosen_video(input)->codec == "vp8" ? "libvpx" : "libvpx-vp9"};
}

std::vector<std::string> omission_notes(const std::string &output_format,
                                        const InputInfo &input) {
  std::vector<std::string> notes;
  if (const StreamInfo *video = chosen_video(input);
      output_format == "mp4" && video && video->alpha) {
    notes.push_back("MP4 파일은 투명한 배경을 담을 수 없어 투명한 부분 없이 변환했습니다. "
                    "투명한 배경이 필요하면 WebM으로 변환해 주세요.");
  }
  std::string pictures;
  for (const auto &s : input.streams) {
    if (s.type != "subtitle" || s.text_subtitle()) continue;
    const std::string name = s.codec == "hdmv_pgs_subtitle" ? "PGS"
                             : s.codec == "dvd_subtitle"    ? "DVD"
                             : s.codec == "dvb_subtitle"    ? "DVB"
                             : s.codec == "xsub"            ? "XSUB"
                                                            : "";
    if (!name.empty() && pictures.find(name) == std::string::npos) {
      pictures += (pictures.empty() ? "" : ", ") + name;
    }
  }
  if (!pictures.empty()) {
    notes.push_back("원본의 그림 자막(" + pictures + ")은 " +
                    (output_format == "mp4" ? "MP4" : "WebM") +
                    " 파일에 넣을 수 없어 빼고 변환했습니다.");
  }
  return notes;
}

std::vector<std::string> video_options(const std::string &output_format, const std::string &crf,
                                       const InputInfo &input, const FfmpegFeatures &features,
                                       const std::string &leading_filter) {
  std::vector<std::string> cmd;
  // ffmpeg takes the container from the output's extension, so the format only
  // picks the lists and never appears in them.
  if (output_format == "mp4") {
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", crf});
  } else {
    const auto options = webm_video_options(crf);
    cmd.insert(cmd.end(), options.begin(), options.end());
  }
  const auto chain = video_filter(input, features);
  cmd.insert(cmd.end(), {"-pix_fmt", keeps_alpha(output_format, input) ? "yuva420p" : "yuv420p",
                         "-vf",
                         leading_filter.empty() ? chain : leading_filter + "," + chain});
  const auto timing = frame_timing_options(features);
  cmd.insert(cmd.end(), timing.begin(), timing.end());
  const StreamInfo *video = chosen_video(input);
  if (video && video->hdr() && features.tonemap) {
    cmd.insert(cmd.end(), {"-color_primaries", "bt709", "-color_trc", "bt709",
                           "-colorspace", "bt709"});
  }
  return cmd;
}

std::vector<std::string> audio_options(const std::string &output_format,
                                       const std::string &audio_bitrate, const InputInfo &input) {
  const std::string encoder = output_format == "mp4" ? "aac" : "libopus";
  std::vector<std::string> cmd = {"-c:a", encoder, "-b:a", audio_bitrate};
  if (const StreamInfo *audio = chosen_audio(input)) {
    if (auto layout = audio_layout_for(encoder, audio->layout); !layout.empty()) {
      cmd.insert(cmd.end(), {"-af", "aformat=channel_layouts=" + layout});
    }
  }
  return cmd;
}

std::vector<std::string> build_ffmpeg_command(const std::string &ffmpeg_cmd,
                                              const std::string &input_path,
                                              const std::string &output_path,
                                              const std::string &output_format,
                                              const std::string &crf,
                                              const std::string &audio_bitrate,
                                              const InputInfo &input,
                                              const FfmpegFeatures &features) {
  // Before the input: no banner and no stats line, so the log shown on failure
  // is ffmpeg's messages alone; progress as key=value blocks on standard
  // output; and the input read only by a container demuxer from the file
  // itself. ffmpeg guesses the format from the bytes, so without the lists an
  // upload holding a playlist would make it read other files or URLs.
  std::vector<std::string> cmd = {ffmpeg_cmd,
                                  "-y",
                                  "-hide_banner",
                                  "-nostats",
                                  "-progress", "pipe:1"};
  const auto guard = input_file_options();
  cmd.insert(cmd.end(), guard.begin(), guard.end());
  const auto decoder = input_decoder_options(output_format, input);
  cmd.insert(cmd.end(), decoder.begin(), decoder.end());
  cmd.insert(cmd.end(), {"-i", input_path});
  const bool mp4 = output_format == "mp4";
  const StreamInfo *video = chosen_video(input);
  const auto maps = stream_maps(input);
  cmd.insert(cmd.end(), maps.begin(), maps.end());
  // An input without a listing is converted as ordinary inputs are.
  if (!input.known || video) {
    const auto options = video_options(output_format, crf, input, features);
    cmd.insert(cmd.end(), options.begin(), options.end());
  } else {
    // A cover picture alone: the sound is what the file holds.
    cmd.push_back("-vn");
  }
  const auto audio = audio_options(output_format, audio_bitrate, input);
  cmd.insert(cmd.end(), audio.begin(), audio.end());
  const auto subtitle = subtitle_options(output_format, input);
  cmd.insert(cmd.end(), subtitle.begin(), subtitle.end());
  if (mp4) cmd.insert(cmd.end(), {"-movflags", "+faststart"});
  cmd.push_back(output_path);
  return cmd;
}

std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control) {
  const std::string ffmpeg = get_ffmpeg_path(locator);
  if (control.stop.stop_requested()) {
    throw ConversionError(CONVERSION_CANCELLED);
  }
  const auto features = features_of(ffmpeg);
  // The limit holds for the whole conversion, the look included, however many
  // runs it takes.
  const auto started = Clock::now();
  auto input = look_at_input(ffmpeg, input_path, control);
  // Chromium's recorder marks every VP8 recording as having alpha, opaque as
  // it is: only a picture transparent somewhere is converted as one.
  for (auto &stream : input.streams) {
    if (stream.alpha && &stream == chosen_video(input) &&
        !transparency_in_use(ffmpeg, input_path, input, control)) {
      stream.alpha = false;
    }
  }
  // Said once the conversion has succeeded: what it left out of the input,
  // then what it found wrong.
  auto note = [&](const std::string &damage) {
    if (!control.on_note) return;
    for (const auto &text : omission_notes(output_format, input)) control.on_note(text);
    if (!damage.empty()) control.on_note(damage);
  };
  if (output_format != "mp4") {
    const auto segments = webm_segments_for(input_path, output_path, input, control);
    const auto deadline = control.limit.count() > 0 ? started + control.limit
                                                    : Clock::time_point::max();
    try {
      if (segments > 1 &&
          convert_webm_segmented(ffmpeg, input_path, output_path, crf, audio_bitrate, input,
                                 features, control, segments,
                                 deadline) == SegmentedOutcome::converted) {
        if (!path_has_content(output_path)) {
          throw ConversionError("변환된 파일이 생성되지 않았습니다.");
        }
        // The segments report the input's length at their end: the joined
        // file's own listing tells how much of it they converted.
        note(damage_note(input.duration, output_length(ffmpeg, output_path, control), false));
        return output_path;
      }
    } catch (const ConversionError &e) {
      // A damaged input can fail a split (a part with nothing in it) where
      // one process reads past the damage: that one gets the rest of the
      // hour. A stop, and a failure another try cannot mend, end it here.
      if (control.stop.stop_requested() || !e.retry() || e.text() == CONVERSION_CANCELLED) throw;
    }
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (control.limit.count() > 0 && spent >= control.limit) throw ConversionTimeout();
  const auto cmd = build_ffmpeg_command(ffmpeg, input_path, output_path, output_format, crf,
                                        audio_bitrate, input, features);

  // Both callbacks run on the waiting thread, one at a time.
  ProgressReader reader;
  reader.set_known_duration(input.duration);
  auto report = [&] {
    if (control.on_progress) control.on_progress(reader.progress());
  };
  if (input.duration) report();
  platform::ProcessOptions options;
  options.timeout = std::max(control.limit - spent, std::chrono::milliseconds(1));
  options.capture_output = true;
  options.stop = control.stop;
  options.memory_limit = control.memory_limit;
  bool damaged = false;
  options.on_stderr_line = [&](std::string_view line) {
    damaged = damaged || log_tells_of_damage(line);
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
  if (result.exit_status != 0) throw run_failure(result, control.memory_limit, input_path);
  // The caller creates the output empty beforehand, so an ffmpeg that wrote
  // nothing leaves an empty file, not a missing one.
  if (!path_has_content(output_path)) {
    throw ConversionError("변환된 파일이 생성되지 않았습니다.");
  }
  // ffmpeg goes past what it cannot read and succeeds: the file is sent, and
  // the user told that it is shorter or may stop in places.
  note(damage_note(reader.progress().duration, reader.progress().position, damaged));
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
