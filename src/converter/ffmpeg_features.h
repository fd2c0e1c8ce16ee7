#pragma once
// What the found ffmpeg offers of the options and filters whose presence
// differs between the versions people run: read from its own option and filter
// lists, once per ffmpeg file.

#include <string>
#include <string_view>

namespace tarnquill::converter {

struct FfmpegFeatures {
  // "-fps_mode" (ffmpeg 5.1 and later); older versions know only "-vsync",
  // which the newer ones still take but mark deprecated.
  bool fps_mode = false;
  // "-enc_time_base" (ffmpeg 4.1 and later have it).
  bool enc_time_base = false;
  // zscale and tonemap, which turn HDR video into SDR (zscale needs libzimg,
  // which not every build has).
  bool tonemap = false;
  bool yadif = true;
};

// From the output of "ffmpeg -hide_banner -h long" and "ffmpeg -hide_banner -filters".
FfmpegFeatures parse_features(std::string_view help, std::string_view filters);

// The features of the ffmpeg at `ffmpeg`, asked once per file (a file replaced
// in place, with another size or time, is asked again). An ffmpeg that cannot
// be asked gets the defaults, which every version takes.
FfmpegFeatures features_of(const std::string &ffmpeg);

}  // namespace tarnquill::converter
