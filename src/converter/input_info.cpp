/*
 * Turns the text ffmpeg prints about an input into an InputInfo, and answers simple questions
 * about the result. parse_input_listing walks the log line by line, hands stream lines to
 * read_stream, and applies the indented metadata that follows to the stream added last, so the
 * order of the lines matters. read_stream cuts a line into items with top_level_items and lets
 * read_size and read_pixel_format fill in the video fields. The helpers work on views into the
 * log, while the results hold their own strings and so outlive it. layout_shape stands apart: it
 * maps an audio layout's name to a channel count.
 */
#include "converter/input_info.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "converter/progress.h"
#include "text/ascii.h"

namespace tarnquill::converter {

namespace {

using text::trim_blanks;

// The items of a listing line, split at the commas outside parentheses and
// brackets: "yuv420p(tv, bt709), 1920x1080 [SAR 1:1]" gives two.
std::vector<std::string_view> top_level_items(std::string_view s) {
  // The views point into `s`. There is at least one item even for empty input, because the tail is
  // added after the loop; read_stream relies on this when it takes items.back().
  std::vector<std::string_view> items;
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[') ++depth;
    // A stray closing bracket must not push the depth below zero, or the commas after it would no
    // longer split.
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      items.push_back(trim_blanks(s.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  items.push_back(trim_blanks(s.substr(begin)));
  return items;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The other dispositions ffmpeg lists after a stream.
bool is_disposition(std::string_view word) {
  static constexpr std::array<std::string_view, 16> OTHERS = {
      "forced", "dub", "original", "comment", "lyrics", "karaoke", "hearing impaired",
      "visual impaired", "clean effects", "timed thumbnails", "captions", "descriptions",
      "metadata", "dependent", "still image", "non diegetic"};
  return std::find(OTHERS.begin(), OTHERS.end(), word) != OTHERS.end();
}

std::optional<int> number(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be a number: empty text, trailing characters and overflow give nothing.
  // from_chars accepts a minus sign, hence the separate test for negative values.
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

// "1920x1080" at the start of an item.
bool read_size(std::string_view item, StreamInfo &stream) {
  item = item.substr(0, item.find(' '));
  const auto x = item.find('x');
  if (x == std::string_view::npos) return false;
  const auto w = number(item.substr(0, x));
  const auto h = number(item.substr(x + 1));
  // Both halves are checked before either is stored, so an item that is no size leaves the stream
  // untouched.
  if (!w || !h) return false;
  stream.width = *w;
  stream.height = *h;
  return true;
}

// "yuv420p10le(tv, bt2020nc/bt2020/arib-std-b67, progressive)": the range, the
// colour space, primaries and transfer (one name when all three are the same),
// and the field order.
void read_pixel_format(std::string_view item, StreamInfo &stream) {
  const auto open = item.find('(');
  stream.pix_fmt = std::string(trim_blanks(item.substr(0, open)));
  if (open == std::string_view::npos || item.back() != ')') return;
  // The length drops both parentheses: in "yuv420p(tv)" the size is 11 and `open` is 7, which
  // leaves 2 characters, "tv".
  const auto inner = item.substr(open + 1, item.size() - open - 2);
  for (auto part : top_level_items(inner)) {
    if (part == "tv" || part == "pc") {
      stream.range = std::string(part);
    } else if (part == "progressive" || part.find(" first") != std::string_view::npos) {
      stream.field_order = std::string(part);
    } else if (const auto slash = part.find('/'); slash != std::string_view::npos) {
      const auto second = part.find('/', slash + 1);
      stream.colorspace = std::string(part.substr(0, slash));
      // For "bt2020nc/bt2020/arib-std-b67" the slashes are at 8 and 15, so the primaries are the 6
      // characters from 9. With a single slash `second` is npos; the huge length is then clipped
      // to the end of the part, and the transfer stays empty.
      stream.primaries = std::string(part.substr(slash + 1, second - slash - 1));
      if (second != std::string_view::npos) stream.transfer = std::string(part.substr(second + 1));
    } else if (!part.empty()) {
      stream.colorspace = stream.primaries = stream.transfer = std::string(part);
    }
  }
  // Each name is cleared on its own, so "unknown/bt2020/smpte2084" still keeps its primaries and
  // transfer.
  for (auto *name : {&stream.colorspace, &stream.primaries, &stream.transfer}) {
    if (*name == "unknown") name->clear();
  }
}

// "  Stream #0:1[0x101](kor): Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s (default)"
std::optional<StreamInfo> read_stream(std::string_view line) {
  constexpr std::string_view KEY = "Stream #0:";
  auto at = line.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + KEY.size());
  StreamInfo stream;
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  const auto index = number(rest.substr(0, digits));
  if (!index) return std::nullopt;
  stream.index = *index;
  rest.remove_prefix(digits);
  // "[0x101]" (a transport stream's id) and "(kor)" (the language), in that order.
  if (rest.starts_with('[')) rest.remove_prefix(std::min(rest.size(), rest.find(']') + 1));
  if (rest.starts_with('(')) {
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    stream.language = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
  if (!rest.starts_with(": ")) return std::nullopt;
  rest.remove_prefix(2);
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  stream.type = text::ascii_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 2);

  auto items = top_level_items(rest);
  // The dispositions close the line: "... 90k tbn (default) (attached pic)".
  auto &last = items.back();
  // Peels one word per turn from the right and stops at the first that is no disposition: "s32p
  // (24 bit) (default)" becomes "s32p (24 bit)". `last` refers into `items`, so the shortened text
  // is what the code below sees. This has to come before the codec is read, since on a line with
  // one item, such as "subrip (default)", the last item is also the codec.
  for (;;) {
    const auto open = last.rfind(" (");
    if (open == std::string_view::npos || !last.ends_with(')')) break;
    const auto word = last.substr(open + 2, last.size() - open - 3);
    if (word == "default") {
      stream.is_default = true;
    } else if (word == "attached pic") {
      stream.attached_pic = true;
    } else if (!is_disposition(word)) {
      break;
    }
    last = trim_blanks(last.substr(0, open));
  }
  if (!items.empty()) {
    const auto codec = items[0];
    stream.codec = std::string(codec.substr(0, codec.find_first_of(" (")));
  }
  if (stream.type == "video") {
    bool sized = false, rate = false;
    // Item 0 is the codec. Item 1 is taken as the pixel format only when it does not read as a
    // size, so a listing without a pixel format still yields its dimensions and leaves pix_fmt
    // empty. Once a size is found, later items are searched only for the frame rate.
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (!sized && read_size(items[i], stream)) {
        sized = true;
      } else if (!sized && i == 1) {
        read_pixel_format(items[i], stream);
      }
      rate = rate || items[i].ends_with(" fps");
    }
    // Older versions (4.x) do not mark a cover picture: a still image without
    // a frame rate is one.
    if (!rate && (stream.codec == "mjpeg" || stream.codec == "png" || stream.codec == "bmp")) {
      stream.attached_pic = true;
    }
  } else if (stream.type == "audio") {
    // The layout is found by position: in "ac3, 48000 Hz, 5.1(side), fltp" it is the third item.
    // With fewer items it stays empty.
    if (items.size() > 2) stream.layout = std::string(items[2]);
  }
  return stream;
}

// "Metadata:" entries: "      DURATION        : 00:00:02.500000000".
std::optional<std::pair<std::string_view, std::string_view>> read_entry(std::string_view line) {
  // Splits at the first " : ", so a value may contain the separator itself. The "Metadata:"
  // heading has none and gives nothing.
  const auto colon = line.find(" : ");
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 3)));
}

}  // namespace

bool StreamInfo::interlaced() const {
  // DV is interlaced by its own definition, and its listing says nothing of it.
  if (codec == "dvvideo" && field_order.empty()) return true;
  return field_order.find(" first") != std::string::npos;
}

bool StreamInfo::text_subtitle() const {
  // ffmpeg's text subtitle decoders, all of which its mov_text and WebVTT
  // encoders take.
  static constexpr std::array<std::string_view, 17> TEXT = {
      "ass",  "ssa",      "subrip",    "srt",        "webvtt",   "mov_text", "text",
      "sami", "microdvd", "subviewer", "subviewer1", "realtext", "jacosub",  "mpl2",
      "pjs",  "vplayer",  "stl"};
  return type == "subtitle" && std::find(TEXT.begin(), TEXT.end(), codec) != TEXT.end();
}

// Only the transfer decides; wide primaries such as bt2020 alone do not make a stream HDR.
bool StreamInfo::hdr() const { return transfer == "smpte2084" || transfer == "arib-std-b67"; }

bool InputInfo::has_video() const {
  for (const auto &s : streams) {
    if (s.type == "video" && !s.attached_pic) return true;
  }
  return false;
}

bool InputInfo::has_audio() const {
  for (const auto &s : streams) {
    if (s.type == "audio") return true;
  }
  return false;
}

InputInfo parse_input_listing(std::string_view log) {
  InputInfo info;
  bool inside = false;
  std::optional<double> longest_tag;
  while (!log.empty()) {
    const auto end = log.find('\n');
    auto line = log.substr(0, end);
    // A last line without a newline consumes the rest of the log, which is what ends the loop.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("Input #0, ")) {
      inside = true;
      info.known = true;
      auto names = line.substr(10);
      info.format = std::string(names.substr(0, names.rfind(", from '")));
      continue;
    }
    if (line.starts_with("Input #") || line.starts_with("Output #") ||
        line.starts_with("Stream mapping:")) {
      // Output streams are also written "Stream #0:N", so reading has to end at the next header or
      // they would be added to the input's. Headers before input #0 are just passed over.
      if (inside) break;
      continue;
    }
    if (!inside) continue;
    // Only the input's own line, at its fixed indent: metadata entries are
    // indented further and may hold any text.
    if (line.starts_with("  Duration: ")) {
      auto value = line.substr(12);
      info.duration = parse_clock(value.substr(0, value.find(',')));
      continue;
    }
    if (auto stream = read_stream(line)) {
      info.streams.push_back(std::move(*stream));
      continue;
    }
    // Metadata needs a stream to belong to. Entries of the container itself come before the first
    // stream and are dropped here, so they cannot be taken for a stream's tags.
    if (info.streams.empty() || !line.starts_with("      ")) continue;
    auto entry = read_entry(line);
    // VP8 and VP9 carry their transparency beside the picture, which ffmpeg's
    // own decoders leave out.
    if (entry && text::iequals(entry->first, "alpha_mode") && entry->second == "1" &&
        info.streams.back().type == "video") {
      info.streams.back().alpha = true;
    }
    if (entry && text::iequals(entry->first, "DURATION")) {
      if (auto seconds = parse_clock(entry->second.substr(0, entry->second.find(',')))) {
        info.streams.back().duration = seconds;
        // Keeps the longest of the streams' tags: 2.5 and 3.0 seconds give 3.0.
        if (!longest_tag || *seconds > *longest_tag) longest_tag = seconds;
      }
    }
  }
  // The tags count only when no duration was read from the input's own line; with neither, the
  // duration stays empty.
  if (!info.duration) info.duration = longest_tag;
  return info;
}

// Tries the table by exact name first, then a bare count, then a list of named channels. The
// channel count includes the LFE, so "5.1" is 6 with `lfe` set.
std::optional<LayoutShape> layout_shape(std::string_view layout) {
  struct Known {
    std::string_view name;
    LayoutShape shape;
  };
  static constexpr std::array<Known, 31> KNOWN = {{
      {"mono", {1, false}},         {"stereo", {2, false}},       {"2.1", {3, true}},
      {"3.0", {3, false}},          {"3.0(back)", {3, false}},    {"4.0", {4, false}},
      {"quad", {4, false}},         {"quad(side)", {4, false}},   {"3.1", {4, true}},
      {"5.0", {5, false}},          {"5.0(side)", {5, false}},    {"4.1", {5, true}},
      {"5.1", {6, true}},           {"5.1(side)", {6, true}},     {"6.0", {6, false}},
      {"6.0(front)", {6, false}},   {"hexagonal", {6, false}},    {"6.1", {7, true}},
      {"6.1(back)", {7, true}},     {"6.1(front)", {7, true}},    {"7.0", {7, false}},
      {"7.0(front)", {7, false}},   {"7.1", {8, true}},           {"7.1(wide)", {8, true}},
      {"7.1(wide-side)", {8, true}}, {"7.1(top)", {8, true}},     {"octagonal", {8, false}},
      {"downmix", {2, false}},      {"2 channels", {2, false}},   {"1 channels", {1, false}},
      {"cube", {8, false}},
  }};
  for (const auto &k : KNOWN) {
    if (k.name == layout) return k.shape;
  }
  // "6 channels": a count without names.
  if (layout.ends_with(" channels")) {
    // 9 is the length of " channels". A count of 0 is refused here and ends up as an unknown
    // layout.
    if (auto n = number(layout.substr(0, layout.size() - 9)); n && *n > 0) {
      return LayoutShape{*n, false};
    }
  }
  // "FL+FR+LFE": named channels.
  if (layout.find('+') != std::string_view::npos) {
    // Starts at 1 because n names are joined by n - 1 plus signs: "FL+FR+LFE" has two, which gives
    // 3 channels with an LFE.
    LayoutShape shape{1, false};
    for (char c : layout) shape.channels += c == '+';
    shape.lfe = layout.find("LFE") != std::string_view::npos;
    return shape;
  }
  return std::nullopt;
}

}  // namespace tarnquill::converter
