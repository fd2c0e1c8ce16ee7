#include "converter/explain.h"

#include <algorithm>
#include <array>

namespace tarnquill::converter {

namespace {

struct Rule {
  std::string_view marker;  // a text of ffmpeg's log
  const char *explanation;
  bool retry;  // whether the same file may convert on another try
};

constexpr const char *NOT_A_VIDEO =
    "동영상 파일이 아니거나 파일이 손상되었습니다. 파일을 끝까지 다 내려받았는지 확인하고 "
    "다른 파일로 다시 시도해 주세요.";
constexpr const char *UNKNOWN_CODEC =
    "이 프로그램이 읽을 수 없는 방식으로 압축된 파일입니다. 다른 변환 프로그램에서 먼저 MP4로 "
    "바꾼 뒤 다시 시도해 주세요.";
constexpr const char *NO_MEMORY =
    "메모리가 부족해 변환하지 못했습니다. 다른 프로그램을 닫거나 더 작은 크기를 골라 다시 "
    "시도해 주세요.";
constexpr const char *REFUSED_FORMAT =
    "안전을 위해 받지 않는 형식입니다. 재생 목록처럼 다른 파일을 가리키는 파일은 변환하지 "
    "않습니다. 동영상 파일 자체를 넣어 주세요.";

// The first rule whose text the log holds wins, so the more telling causes
// come first: a full disk or a lack of memory explains the lines after it.
// Only the first two can pass: room and memory can be made.
constexpr std::array<Rule, 11> RULES = {{
    {"No space left on device",
     "디스크 공간이 부족해 변환된 파일을 쓰지 못했습니다. 임시 폴더가 있는 디스크의 공간을 "
     "확보한 뒤 다시 시도해 주세요.",
     true},
    {"Cannot allocate memory", NO_MEMORY, true},
    {"Out of memory", NO_MEMORY, true},
    {"not on whitelist", REFUSED_FORMAT, false},
    // ffmpeg's guess of a format on a few bytes that looked like it: the file
    // is not that format at all, whatever else the log then says.
    {"misdetection possible", NOT_A_VIDEO, false},
    {"moov atom not found",
     "녹화나 저장이 끝나기 전에 멈춘, 완성되지 않은 파일입니다. 녹화를 정상적으로 마친 "
     "파일이나 원본 파일로 다시 시도해 주세요.",
     false},
    {"does not contain any stream",
     "이 파일에는 변환할 영상이나 소리가 없습니다. 영상이 든 파일을 넣어 주세요.", false},
    {"Decoder (codec", UNKNOWN_CODEC, false},
    {"Could not find codec parameters", UNKNOWN_CODEC, false},
    {"unknown codec", UNKNOWN_CODEC, false},
    {"Invalid data found when processing input", NOT_A_VIDEO, false},
}};

std::string upper(std::string_view name) {
  std::string out(name);
  for (auto &c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

enum class Kind { picture, music, subtitle, playlist, other };

struct KnownFormat {
  std::string_view demuxer;
  Kind kind;
  std::string_view shown;  // the name people know it by; empty: the demuxer's, upper case
};

// The demuxers an upload that is no video is most often read by. A picture's
// are "<codec>_pipe" besides these.
constexpr std::array<KnownFormat, 47> KNOWN = {{
    {"image2", Kind::picture, ""},       {"image2pipe", Kind::picture, ""},
    {"gif", Kind::picture, "GIF"},       {"apng", Kind::picture, "PNG"},
    {"ico", Kind::picture, "ICO"},       {"jpeg_pipe", Kind::picture, "JPEG"},
    {"webp_pipe", Kind::picture, "WebP"}, {"mp3", Kind::music, "MP3"},
    {"wav", Kind::music, "WAV"},         {"w64", Kind::music, "WAV"},
    {"flac", Kind::music, "FLAC"},       {"aac", Kind::music, "AAC"},
    {"loas", Kind::music, "AAC"},        {"ac3", Kind::music, "AC-3"},
    {"eac3", Kind::music, "E-AC-3"},     {"dts", Kind::music, "DTS"},
    {"truehd", Kind::music, "TrueHD"},   {"aiff", Kind::music, "AIFF"},
    {"ape", Kind::music, "APE"},         {"wv", Kind::music, "WavPack"},
    {"tta", Kind::music, "TTA"},         {"mpc", Kind::music, "Musepack"},
    {"mpc8", Kind::music, "Musepack"},   {"amr", Kind::music, "AMR"},
    {"au", Kind::music, "AU"},           {"caf", Kind::music, "CAF"},
    {"dsf", Kind::music, "DSD"},         {"tak", Kind::music, "TAK"},
    {"shn", Kind::music, "Shorten"},     {"voc", Kind::music, "VOC"},
    {"srt", Kind::subtitle, "SRT"},      {"ass", Kind::subtitle, "ASS"},
    {"webvtt", Kind::subtitle, "WebVTT"}, {"microdvd", Kind::subtitle, "MicroDVD"},
    {"subviewer", Kind::subtitle, "SubViewer"}, {"sami", Kind::subtitle, "SAMI"},
    {"lrc", Kind::subtitle, "LRC"},      {"sup", Kind::subtitle, "PGS"},
    {"hls", Kind::playlist, "HLS"},      {"concat", Kind::playlist, "concat"},
    {"dash", Kind::playlist, "DASH"},    {"webm_dash_manifest", Kind::playlist, "DASH"},
    {"imf", Kind::playlist, "IMF"},      {"vobsub", Kind::playlist, "VobSub"},
    {"sdp", Kind::playlist, "SDP"},      {"asf", Kind::other, "ASF/WMV"},
    {"rm", Kind::other, "RealMedia"},
}};

// "이름은 .mp4지만 실제로는 " or, for an upload named by nothing but its
// extension's absence, "이 파일은 실제로는 ".
std::string really(const std::string &extension) {
  if (extension.empty()) return "이 파일은 실제로는 ";
  return "이름은 " + extension + "지만 실제로는 ";
}

std::string describe_refused(std::string_view demuxer, const std::string &extension) {
  Kind kind = Kind::other;
  std::string shown;
  const auto known = std::find_if(KNOWN.begin(), KNOWN.end(),
                                  [&](const KnownFormat &k) { return k.demuxer == demuxer; });
  if (known != KNOWN.end()) {
    kind = known->kind;
    shown = std::string(known->shown);
  } else if (demuxer.ends_with("_pipe")) {
    kind = Kind::picture;
    shown = upper(demuxer.substr(0, demuxer.size() - 5));
  } else {
    shown = upper(demuxer);
  }
  const auto named = [&](const char *what) {
    return std::string(what) + (shown.empty() ? "" : "(" + shown + ")");
  };
  switch (kind) {
    case Kind::picture:
      return really(extension) + named("사진") +
             " 파일입니다. 이 프로그램은 동영상만 변환합니다. 동영상 파일을 넣어 주세요.";
    case Kind::music:
      return really(extension) + named("음악") +
             " 파일입니다. 이 프로그램은 동영상만 변환합니다. 동영상 파일을 넣어 주세요.";
    case Kind::subtitle:
      return really(extension) + named("자막") +
             " 파일입니다. 자막만으로는 변환할 수 없습니다. 동영상 파일을 넣어 주세요.";
    case Kind::playlist:
      return really(extension) + "다른 파일을 가리키는 " + named("재생 목록") +
             " 파일입니다. 안전을 위해 이런 파일은 변환하지 않습니다. 영상 파일 자체를 올려 "
             "주세요.";
    case Kind::other:
      break;
  }
  return really(extension) + "이 프로그램이 변환하지 않는 다른 형식(" + shown +
         ")의 파일입니다. 다른 변환 프로그램에서 먼저 MP4로 바꾼 뒤 넣어 주세요.";
}

}  // namespace

std::string refused_format(std::string_view log) {
  constexpr std::string_view MARKER = "not on whitelist";
  const auto at = log.find(MARKER);
  if (at == std::string_view::npos) return {};
  const auto line_start = log.rfind('\n', at);
  auto line = log.substr(line_start == std::string_view::npos ? 0 : line_start + 1,
                         at - (line_start == std::string_view::npos ? 0 : line_start + 1));
  // "[png_pipe @ 0x55d1c0] Format not on whitelist": the reader's names are
  // the log line's context.
  const auto open = line.find('[');
  const auto sep = line.find(" @ ", open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || sep == std::string_view::npos) return {};
  auto names = line.substr(open + 1, sep - open - 1);
  names = names.substr(0, names.find(','));
  const bool plain = !names.empty() && std::all_of(names.begin(), names.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? std::string(names) : std::string();
}

std::string sniffed_format(std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  const auto byte = [&](std::size_t i) {
    return i < head.size() ? static_cast<unsigned char>(head[i]) : 0u;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "png_pipe";
  if (byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) return "jpeg_pipe";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  const auto riff = starts("RIFF") && head.size() >= 12 ? head.substr(8, 4) : std::string_view();
  if (riff == "WEBP") return "webp_pipe";
  if (riff == "WAVE") return "wav";
  if (starts("fLaC")) return "flac";
  // An ID3 tag, or an MPEG audio frame's sync (11 bits set) of layer III.
  if (starts("ID3") || (byte(0) == 0xFF && (byte(1) & 0xE6) == 0xE2)) return "mp3";
  if (starts("#EXTM3U")) return "hls";
  if (starts("ffconcat version")) return "concat";
  return {};
}

Explanation explain(std::string_view log, const InputFacts &input) {
  // Whatever ffmpeg then made of it, an upload of no bytes is said as such.
  if (input.size && *input.size == 0) return {EMPTY_FILE_EXPLANATION, false};
  for (const auto &rule : RULES) {
    if (log.find(rule.marker) == std::string_view::npos) continue;
    if (rule.marker == "not on whitelist") {
      auto demuxer = refused_format(log);
      if (demuxer.empty()) demuxer = input.sniffed;
      if (!demuxer.empty()) {
        return {describe_refused(demuxer, input.extension), false};
      }
    }
    return {rule.explanation, rule.retry};
  }
  return {};
}

std::string explain_failure(std::string_view log) { return explain(log).text; }

}  // namespace tarnquill::converter
