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
#include "converter/run_outcome.h"
#include "converter/segment_plan.h"
#include "converter/segmented_webm.h"
#include "platform/cpus.h"
#include "platform/disk.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tarnquill::converter {

namespace {

constexpr const char *EVEN_SIZE_FILTER = "scale=trunc(iw/2)*2:trunc(ih/2)*2";

// A regular file (links followed) of at least one byte.
bool path_has_content(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(path), ec);
  return !ec && size > 0;
}

// The size of a regular file (links followed); zero when there is none.
std::uintmax_t output_size(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(path), ec);
  return ec ? 0 : size;
}

// The folder a file is in; "." for a bare name.
std::string folder_of(const std::string &path) {
  auto dir = platform::from_fs_path(platform::to_fs_path(path).parent_path());
  return dir.empty() ? std::string(".") : dir;
}

// How often the room left for the output is asked while ffmpeg runs.
constexpr std::chrono::seconds ROOM_CHECK_INTERVAL{1};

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
    // As many as the memory bound holds at the picture's size.
    const StreamInfo *video = chosen_video(input);
    segments = segments_for_memory(
        segments, control.memory_limit,
        segment_memory_estimate(video ? video->width : 0, video ? video->height : 0));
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

std::uint64_t disk_reserve(std::uint64_t capacity) {
  return std::min(std::max(DISK_RESERVE, capacity / 20), capacity / 2);
}

std::uint64_t output_room(const platform::DiskSpace &space) {
  const auto reserve = disk_reserve(space.capacity);
  return space.available > reserve ? space.available - reserve : 0;
}

std::optional<std::uint64_t> room_for_output(const ConversionControl &control,
                                             const std::string &dir) {
  if (control.output_room) return control.output_room(dir);
  const auto space = platform::disk_space(dir);
  if (!space) return std::nullopt;
  return output_room(*space);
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
  if (control.memory_budget) {
    control.memory_budget->set_parallel(1);
    options.budget = control.memory_budget.get();
  }
  platform::ProcessResult result;
  const auto ec = platform::run_process(look_command(ffmpeg, input_path), options, result);
  // ffmpeg ends with a failure here, asking for an output: only a run that was
  // cut short fails the look.
  if (run_end(ec, result) != RunEnd::failed) {
    throw_unless_succeeded(ec, result, control.memory_limit);
  }
  auto log = ffmpeg_text(std::move(result.std_err));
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
  if (features.enc_time_base) {
    options.insert(options.end(), {"-enc_time_base:v", features.enc_time_base_demux ? "demux" : "-1"});
  }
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

std::string video_filter(const InputInfo &input, const FfmpegFeatures &features,
                         unsigned max_size) {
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
    // The HDR display's description no longer fits the picture: a player
    // that read it would show the SDR picture as HDR. ffmpeg carries it
    // through the filters from 7 on (libavcodec 61); 4.1's filter does not
    // know the light level's name.
    if (features.sidedata && features.avcodec_major >= 61) {
      add("sidedata=mode=delete:type=MASTERING_DISPLAY_METADATA");
      add("sidedata=mode=delete:type=CONTENT_LIGHT_LEVEL");
    }
  }
  // An even size, which 4:2:0 needs, and at least 2: a 1-pixel side would
  // round down to nothing.
  const bool tiny = video && (video->width == 1 || video->height == 1);
  std::string scale = tiny ? "scale=max(2\\,trunc(iw/2)*2):max(2\\,trunc(ih/2)*2)"
                           : EVEN_SIZE_FILTER;
  if (max_size > 0) {
    // Worked out by ffmpeg on the frames as they reach the filter: after the
    // rotation it applies by itself, so a portrait phone video limited to 720
    // comes out 720 wide, and with the pixel aspect (iw*sar is the displayed
    // width). The scale keeps the display aspect by itself.
    const std::string m = std::to_string(max_size);
    const std::string shorter = "min(iw*sar\\,ih)";
    const auto side = [&](const std::string &dim, const std::string &keep) {
      return "if(gt(" + shorter + "\\," + m + ")\\,trunc(" + dim + "*" + m + "/" + shorter +
             "/2)*2\\," + keep + ")";
    };
    scale = "scale=" + side("iw", tiny ? "max(2\\,trunc(iw/2)*2)" : "trunc(iw/2)*2") + ":" +
            side("ih", tiny ? "max(2\\,trunc(ih/2)*2)" : "trunc(ih/2)*2");
  }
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
                                       const std::string &leading_filter, unsigned max_size) {
  std::vector<std::string> cmd;
  // ffmpeg takes the container from the output's extension, so the format only
  // picks the lists and never appears in them.
  if (output_format == "mp4") {
    cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", crf});
  } else {
    const auto options = webm_video_options(crf);
    cmd.insert(cmd.end(), options.begin(), options.end());
  }
  const auto chain = video_filter(input, features, max_size);
  cmd.insert(cmd.end(), {"-pix_fmt", keeps_alpha(output_format, input) ? "yuva420p" : "yuv420p",
                         "-vf",
                         leading_filter.empty() ? chain : leading_filter + "," + chain});
  // ffmpeg 4.1's MP4 writer ends the edit list of a stream in the input's
  // time base a frame early (players hide the last frame; 4.2 does not).
  // Without it, frames of a variable rate land on one tick and collide, which
  // is worse: 4.1 keeps it too.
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
                                              const FfmpegFeatures &features,
                                              unsigned max_size) {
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
    const auto options = video_options(output_format, crf, input, features, {}, max_size);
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

namespace {

// One run of ffmpeg over the whole input into `output_path`. `progressed`
// tells whether ffmpeg reported any progress before it ended. Returns the note
// on a damaged input that ffmpeg read past (empty when there is none).
std::string convert_in_one_run(std::vector<std::string> cmd, const std::string &input_path,
                               const std::string &output_path, const InputInfo &input,
                               const ConversionControl &control,
                               std::chrono::milliseconds limit, bool &progressed) {
  // The output may take what the disk can spare, and not a byte more:
  // ffmpeg's own limit, and the room asked again while it runs, since other
  // programs write to the disk too.
  const auto out_dir = folder_of(output_path);
  const auto room = room_for_output(control, out_dir);
  if (room && *room == 0) throw ConversionError(OUTPUT_TOO_LARGE, OUTPUT_TOO_LARGE_EXPLANATION);
  if (room) cmd.insert(cmd.end() - 1, {"-fs", std::to_string(*room)});

  // The run stops for the caller's stop, or when the disk has no room left.
  platform::StopSource run_stop;
  platform::StopCallback forward(control.stop, [&run_stop] { run_stop.request_stop(); });
  bool out_of_room = false;
  auto room_asked = Clock::now();
  auto check_room = [&] {
    if (!room || Clock::now() - room_asked < ROOM_CHECK_INTERVAL) return;
    room_asked = Clock::now();
    // ffmpeg's own limit holds only where the muxer writes as it goes: the
    // WebM muxer holds whole clusters of seconds back.
    if (const auto now = room_for_output(control, out_dir);
        (now && *now == 0) || output_size(output_path) >= *room) {
      out_of_room = true;
      run_stop.request_stop();
    }
  };

  // Both callbacks run on the waiting thread, one at a time.
  ProgressReader reader;
  reader.set_known_duration(input.duration);
  auto report = [&] {
    if (control.on_progress) control.on_progress(reader.progress());
  };
  if (input.duration) report();
  platform::ProcessOptions options;
  options.timeout = limit;
  options.capture_output = true;
  options.stop = run_stop.get_token();
  options.memory_limit = control.memory_limit;
  options.budget = control.memory_budget.get();
  if (control.memory_budget) control.memory_budget->set_parallel(1);
  bool damaged = false;
  options.on_stderr_line = [&](std::string_view line) {
    damaged = damaged || log_tells_of_damage(line);
    if (reader.log_line(line)) report();
  };
  options.on_stdout_line = [&](std::string_view line) {
    if (reader.progress_line(line)) {
      progressed = true;
      report();
      check_room();
    }
  };
  platform::ProcessResult result;
  if (auto ec = platform::run_process(cmd, options, result)) {
    throw ProcessStartError(ec.message());
  }
  // run_process has killed and reaped the child by the time it reports these.
  if (result.cancelled) {
    if (out_of_room && !control.stop.stop_requested()) {
      throw ConversionError(OUTPUT_TOO_LARGE, OUTPUT_TOO_LARGE_EXPLANATION);
    }
    throw ConversionError(CONVERSION_CANCELLED);
  }
  if (result.timed_out) {
    throw ConversionTimeout();
  }
  if (result.exit_status != 0) throw run_failure(result, control.memory_limit, input_path);
  // ffmpeg ends as if done when it reaches "-fs", the rest of the video left out.
  if (room && output_size(output_path) >= *room) {
    throw ConversionError(OUTPUT_TOO_LARGE, OUTPUT_TOO_LARGE_EXPLANATION);
  }
  // ffmpeg goes past what it cannot read and succeeds: the file is sent, and
  // the user told that it is shorter or may stop in places. The progress's
  // last position can fall short of the end where a stream ends early (a
  // subtitle's last cue, with ffmpeg 8 and later): the file's own listing
  // decides before a shorter length is said.
  auto converted = reader.progress().position;
  if (converted_short(reader.progress().duration, converted)) {
    if (const auto listed = output_length(cmd.front(), output_path, control)) converted = listed;
  }
  return damage_note(reader.progress().duration, converted, damaged);
}

// The text of the error for an ffmpeg that lacks what a conversion needs.
std::string lacking_text(const FfmpegFeatures &features, const std::vector<std::string> &missing) {
  std::string text = "ffmpeg " + (features.version.empty() ? "(version unknown)" : features.version) +
                     " lacks:";
  for (const auto &m : missing) text += " " + m;
  return text + " (ffmpeg -encoders, ffmpeg -h encoder=libvpx-vp9)";
}

// What a failed run's log says the ffmpeg lacks: an encoder ("Unknown
// encoder 'libvpx-vp9'") or libvpx-vp9's "-row-mt"; empty for anything else.
std::string lacked_in_log(std::string_view log) {
  constexpr std::string_view UNKNOWN = "Unknown encoder '";
  if (const auto at = log.find(UNKNOWN); at != std::string_view::npos) {
    const auto name = log.substr(at + UNKNOWN.size());
    return std::string(name.substr(0, name.find('\'')));
  }
  if (log.find("Unrecognized option 'row-mt'") != std::string_view::npos) return "-row-mt";
  return {};
}

}  // namespace

std::vector<std::string> left_out_notes(const InputInfo &input, const FfmpegFeatures &features,
                                        const std::string &output_format, unsigned segments) {
  std::vector<std::string> notes;
  const StreamInfo *video = chosen_video(input);
  if (video && video->interlaced() && video->height >= 3 && !features.yadif) {
    notes.emplace_back(
        "이 ffmpeg에는 yadif 필터가 없어, 인터레이스 영상의 줄무늬를 없애는 보정 없이 "
        "변환했습니다.");
  }
  if (video && video->hdr() && !features.tonemap) {
    notes.emplace_back(
        "이 ffmpeg에는 HDR 색 변환 필터(zscale, tonemap)가 없어, HDR 영상을 일반(SDR) 색으로 "
        "바꾸는 보정 없이 변환했습니다. 색이 바래 보일 수 있습니다.");
  }
  if (output_format != "mp4" && segments > 1 && !features.framecrc) {
    notes.emplace_back(
        "이 ffmpeg에는 framecrc 출력 형식이 없어, WebM을 여러 구간으로 나누지 않고 한 번에 "
        "변환했습니다. 시간이 더 걸릴 수 있습니다.");
  }
  return notes;
}

Format format_from_text(std::string_view text) {
  return text == "mp4" ? Format::mp4 : Format::webm;
}

const char *format_text(Format format) { return format == Format::mp4 ? "mp4" : "webm"; }

std::string convert_video(const LocatorInputs &locator, const std::string &input_path,
                          const std::string &output_path, const std::string &output_format,
                          const std::string &crf, const std::string &audio_bitrate,
                          const ConversionControl &control) {
  return convert_video(locator,
                       ConversionRequest{input_path, output_path, format_from_text(output_format),
                                         crf, audio_bitrate},
                       control);
}

std::string convert_video(const LocatorInputs &locator, const ConversionRequest &request,
                          const ConversionControl &control) {
  return convert_video_with(get_ffmpeg_path(locator), request, control);
}

std::string convert_video_with(const std::string &ffmpeg, const ConversionRequest &request,
                               const ConversionControl &given) {
  const auto &input_path = request.input_path;
  const auto &output_path = request.output_path;
  const std::string output_format = format_text(request.format);
  const auto &crf = request.crf;
  const auto &audio_bitrate = request.audio_bitrate;
  // Every run of the conversion under its one memory bound.
  ConversionControl control = given;
  if (!control.memory_budget) {
    control.memory_budget = std::make_shared<platform::MemoryBudget>(control.memory_limit);
  }
  if (control.stop.stop_requested()) {
    throw ConversionError(CONVERSION_CANCELLED);
  }
  // The limit holds for the whole conversion, the questions to ffmpeg and the
  // look included, however many runs it takes.
  const auto started = Clock::now();
  const auto deadline =
      control.limit.count() > 0 ? started + control.limit : Clock::time_point::max();
  auto left = [&] {
    // Zero is no limit; a limit reached leaves a millisecond, which ends the run.
    if (control.limit.count() <= 0) return std::chrono::milliseconds(0);
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  AskEnd asked = AskEnd::answered;
  auto features = features_of(ffmpeg, {control.stop, deadline}, &asked);
  if (asked == AskEnd::cancelled) throw ConversionError(CONVERSION_CANCELLED);
  if (asked == AskEnd::timed_out) throw ConversionTimeout();
  if (const auto missing = missing_for(features, output_format); !missing.empty()) {
    throw ConversionError(lacking_text(features, missing),
                          lacking_explanation(features, output_format, missing), false);
  }
  auto look_control = control;
  look_control.limit = left();
  auto input = look_at_input(ffmpeg, input_path, look_control);
  // Chromium's recorder marks every VP8 recording as having alpha, opaque as
  // it is: only a picture transparent somewhere is converted as one.
  for (auto &stream : input.streams) {
    if (stream.alpha && &stream == chosen_video(input) &&
        !transparency_in_use(ffmpeg, input_path, input, look_control)) {
      stream.alpha = false;
    }
  }
  unsigned segments = request.format == Format::webm
                          ? webm_segments_for(input_path, output_path, input, control)
                          : 1;
  auto note = [&](const std::string &text) {
    if (control.on_note && !text.empty()) control.on_note(text);
  };
  // Said once the conversion has succeeded: what it left out of the input,
  // then what it found wrong.
  auto converted = [&](const std::string &damage) {
    for (const auto &text : omission_notes(output_format, input)) note(text);
    note(damage);
  };
  for (const auto &text : left_out_notes(input, features, output_format, segments)) note(text);
  // The packets are listed with the framecrc muxer.
  if (!features.framecrc) segments = 1;

  // A run that fails at once on a spelling this ffmpeg does not take after
  // all (a build whose version says otherwise) is run once more with the
  // other spelling, which is kept for the file.
  std::string damage;
  for (bool retried = false;; retried = true) {
    bool progressed = false;
    bool in_segments = segments > 1;
    try {
      if (in_segments &&
          convert_webm_segmented(ffmpeg, request, input, features, control, segments,
                                 deadline) == SegmentedOutcome::converted) {
        if (!path_has_content(output_path)) {
          throw ConversionError("변환된 파일이 생성되지 않았습니다.");
        }
        // The segments report the input's length at their end: the joined
        // file's own listing tells how much of it they converted.
        converted(damage_note(input.duration, output_length(ffmpeg, output_path, control),
                              false));
        return output_path;
      }
      in_segments = false;
      const auto cmd = build_ffmpeg_command(ffmpeg, input_path, output_path, output_format, crf,
                                            audio_bitrate, input, features, request.max_size);
      damage = convert_in_one_run(cmd, input_path, output_path, input, control, left(),
                                  progressed);
      break;
    } catch (const ConversionError &e) {
      if (!retried && !progressed && e.text() != CONVERSION_CANCELLED &&
          learn_from_refusal(ffmpeg, e.text(), features)) {
        continue;
      }
      // A damaged input can fail a split (a part with nothing in it) where
      // one process reads past the damage: that one gets the rest of the
      // hour. A stop, and a failure another try cannot mend, end it here.
      if (in_segments && !control.stop.stop_requested() && e.retry() &&
          e.text() != CONVERSION_CANCELLED) {
        segments = 1;
        continue;
      }
      // An ffmpeg whose lists could not be read tells only now what it lacks.
      if (auto lacked = lacked_in_log(e.text()); !lacked.empty()) {
        throw ConversionError(e.text(), lacking_explanation(features, output_format, {lacked}),
                              false);
      }
      throw;
    }
  }
  // The caller creates the output empty beforehand, so an ffmpeg that wrote
  // nothing leaves an empty file, not a missing one.
  if (!path_has_content(output_path)) {
    throw ConversionError("변환된 파일이 생성되지 않았습니다.");
  }
  converted(damage);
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
