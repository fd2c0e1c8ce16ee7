#pragma once
// What the found ffmpeg offers of the options, encoders, filters and muxers
// whose presence or spelling differs between the versions people run (4.1 to
// 9.0 and builds named by a git hash): read from its own answers to
// "-version" and its lists, once per ffmpeg file.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop.h"

namespace tarnquill::converter {

struct FfmpegFeatures {
  // "-fps_mode" (ffmpeg 5.1 and later); older versions know only "-vsync",
  // which 9.0 no longer takes.
  bool fps_mode = false;
  // "-enc_time_base" (ffmpeg 4.1 and later have it).
  bool enc_time_base = false;
  // Its value for "the input stream's time base": "demux" from libavcodec 61
  // (ffmpeg 7.0) on, where "-1" is deprecated and 9.0 refuses it; "-1" before,
  // where "demux" is refused.
  bool enc_time_base_demux = false;
  // zscale and tonemap, which turn HDR video into SDR (zscale needs libzimg,
  // which not every build has).
  bool tonemap = false;
  // The filter that drops the HDR mastering and light level data, which
  // ffmpeg 8 and later otherwise carry into a tone-mapped SDR output.
  bool sidedata = false;
  bool yadif = true;
  // The muxer the segmented WebM path lists the packets with.
  bool framecrc = true;
  // What the conversions need. True where the lists could not be read: the
  // run itself then tells.
  bool libx264 = true;
  bool aac = true;
  bool libvpx_vp9 = true;
  bool libopus = true;
  bool row_mt = true;  // libvpx-vp9's "-row-mt"
  // As "-version" names it ("9.0.2", "N-118000-g1234abcd"); empty when unknown.
  std::string version;
  // libavcodec's major version from "-version" (58 is ffmpeg 4.x, 59 5.x, 61
  // 7.x, 62 8.x, 63 9.x); 0 when unknown.
  int avcodec_major = 0;
};

// What ffmpeg said to each question; an empty text for one it did not answer.
struct FfmpegAnswers {
  std::string version;   // "-version"
  std::string help;      // "-h long"
  std::string filters;   // "-filters"
  std::string encoders;  // "-encoders"
  std::string vp9_help;  // "-h encoder=libvpx-vp9"
  std::string muxers;    // "-muxers"
};

// From the output of "ffmpeg -hide_banner -h long" and "ffmpeg -hide_banner -filters".
FfmpegFeatures parse_features(std::string_view help, std::string_view filters);
// From all the answers: where a list is missing, the version decides what it
// can, and what the widest range of versions takes is left for the rest.
FfmpegFeatures parse_features(const FfmpegAnswers &answers);

// The version name and libavcodec's major version in the output of "-version".
std::string version_name(std::string_view version_output);
int avcodec_major_version(std::string_view version_output);

// What one conversion's questions run under: its stop and what is left of its
// limit. A stop ends the questions at once.
struct AskControl {
  platform::StopToken stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// How the questions ended, when they did not all get answers.
enum class AskEnd { answered, cancelled, timed_out };

// The features of the ffmpeg at `ffmpeg`, asked once per file (a file replaced
// in place, with another size or time, is asked again; one that cannot be
// asked is asked again the next time). An ffmpeg that cannot be asked gets the
// defaults, which the widest range of versions takes. `end` says whether the
// questions were cut short by the stop or the deadline (then nothing is kept).
FfmpegFeatures features_of(const std::string &ffmpeg, const AskControl &control = {},
                           AskEnd *end = nullptr);

// Keeps what `ffmpeg` answered to "-version" (the probe's run), so that the
// questions about its features need not ask it again.
void remember_version(const std::string &ffmpeg, std::string version_output);

// A spelling of the features' that a run refused: the other one is taken from
// now on for this ffmpeg file. Returns false when `log` shows no refusal of an
// option the program chose (nothing to change, e.g. an error of the input).
bool learn_from_refusal(const std::string &ffmpeg, std::string_view log,
                        FfmpegFeatures &features);

// What the conversion to `output_format` needs and this ffmpeg lacks, by name
// ("libvpx-vp9", "-row-mt", ...); empty when nothing is missing.
std::vector<std::string> missing_for(const FfmpegFeatures &features,
                                     const std::string &output_format);

// The Korean explanation for an ffmpeg that lacks `missing` for
// `output_format`, naming what is missing and the version found.
std::string lacking_explanation(const FfmpegFeatures &features, const std::string &output_format,
                                const std::vector<std::string> &missing);

}  // namespace tarnquill::converter
