#pragma once
// What ffmpeg says about an input before converting it: its own listing of the
// input (the packaged builds carry ffmpeg without ffprobe), read into a plain
// description that the argument list is chosen from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::converter {

struct StreamInfo {
  int index = 0;             // N of "Stream #0:N"
  std::string type;          // "video", "audio", "subtitle", "data", "attachment"
  std::string codec;         // "h264", "ac3", ...
  std::string language;      // "kor" of "Stream #0:1(kor)", empty when none
  bool is_default = false;   // "(default)"
  bool attached_pic = false; // "(attached pic)": a cover picture, not a video
  // Video.
  int width = 0, height = 0;
  std::string pix_fmt;     // "yuv420p10le"
  std::string range;       // "tv", "pc" or empty
  std::string colorspace, primaries, transfer;  // ffmpeg's names, empty when unknown
  std::string field_order; // "progressive", "top first", ... or empty
  bool alpha = false;      // "alpha_mode: 1" (VP8/VP9 in WebM): a transparent picture
  // Audio.
  std::string layout;      // "5.1(side)", "stereo", "6 channels", ...
  std::optional<double> duration;  // seconds, of a "DURATION" tag (Matroska)

  bool interlaced() const;
  bool hdr() const;  // PQ or HLG transfer
  // A subtitle of text (SRT, ASS, WebVTT, ...), which MP4 and WebM can carry
  // as their own text subtitles; the others are pictures (PGS, DVD, DVB).
  bool text_subtitle() const;
};

struct InputInfo {
  bool known = false;          // "Input #0" was listed
  std::string format;          // "matroska,webm"
  std::optional<double> duration;  // the input's own "Duration:" line, else its streams' tags
  std::vector<StreamInfo> streams;

  // A video that is not a cover picture.
  bool has_video() const;
  bool has_audio() const;
};

// Reads the listing of input #0 from ffmpeg's log (standard error of
// "ffmpeg -i FILE"); lines of other inputs and outputs are passed over.
InputInfo parse_input_listing(std::string_view log);

// Channels of an audio layout as ffmpeg names it, and whether one is the LFE;
// empty when the name is not known.
struct LayoutShape {
  int channels = 0;
  bool lfe = false;
};
std::optional<LayoutShape> layout_shape(std::string_view layout);

}  // namespace tarnquill::converter
