#include "app/upload_rules.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/utf8.h"

namespace tarnquill::app {

namespace {

using text::ascii_lower;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Length of a leading drive ("C:") or share ("\\server\share") designation.
std::size_t designation_length(std::string_view name) {
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    auto find_sep = [&](std::size_t from) {
      for (auto i = from; i < name.size(); ++i) {
        if (is_separator(name[i])) return i;
      }
      return name.size();
    };
    // Without a separator after the server, or after the share, the whole
    // name is the designation.
    auto after_server = find_sep(2);
    if (after_server == name.size()) return name.size();
    return find_sep(after_server + 1);
  }
  if (name.size() >= 2 && name[1] == ':') return 2;
  return 0;
}

template <std::size_t N>
bool in_table(const std::array<std::string_view, N> &table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

}  // namespace

bool allowed_file(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = ascii_lower(filename.substr(dot + 1));
  return std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), ext) !=
         ALLOWED_EXTENSIONS.end();
}

std::string normalise_output_format(std::string_view sent) {
  auto lowered = ascii_lower(sent);
  return in_table(OUTPUT_FORMATS, lowered) ? lowered : "mp4";
}

std::string normalise_quality(std::string_view sent) {
  return in_table(QUALITY_LEVELS, sent) ? std::string(sent) : "23";
}

std::string normalise_audio_bitrate(std::string_view sent) {
  return (in_table(AUDIO_BITRATES, sent) ? std::string(sent) : "128") + "k";
}

unsigned normalise_max_size(std::string_view sent) {
  if (!in_table(MAX_SIZES, sent)) return 0;
  unsigned value = 0;
  for (char c : sent) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::string quality_map(std::string_view quality) {
  if (quality == "18") return "30";
  if (quality == "28") return "40";
  return "35";
}

std::string crf_for(std::string_view output_format, std::string_view quality) {
  return output_format == "webm" ? quality_map(quality) : std::string(quality);
}

std::string final_component(std::string_view filename) {
  auto rest = filename.substr(designation_length(filename));
  auto last = rest.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
}

NameParts split_name(std::string_view filename) {
  auto component = final_component(filename);
  auto dot = component.rfind('.');
  bool has_extension = dot != std::string::npos &&
                       component.find_first_not_of('.') < dot;
  if (!has_extension) return {component, ""};
  return {component.substr(0, dot), ascii_lower(component.substr(dot))};
}

std::string input_suffix(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(filename.substr(dot));
}

std::string suffix_out(std::string_view output_format) {
  std::string suffix(".");
  suffix.append(output_format);
  return suffix;
}

namespace {

// Characters no Windows file name may hold: the browser would change them
// itself, or refuse the name.
bool refused_by_windows(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
         c == '"' || c == '<' || c == '>' || c == '|';
}

// UTF-16 units of the UTF-8 sequence that starts with `lead`: two for a
// character beyond the Basic Multilingual Plane (an emoji), else one.
std::size_t utf16_units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string download_name(std::string_view base_name, std::string_view output_format) {
  const std::string ending = "-converted" + suffix_out(output_format);
  auto base = text::replace_invalid_utf8(std::string(base_name));
  for (auto &c : base) {
    if (refused_by_windows(static_cast<unsigned char>(c))) c = '_';
  }
  // Cut at a character boundary so the whole name fits a file name's 255
  // UTF-16 units; the ending is ASCII.
  const std::size_t room = MAX_FILE_NAME_UNITS - ending.size();
  std::size_t units = 0, end = 0;
  while (end < base.size()) {
    const auto lead = static_cast<unsigned char>(base[end]);
    const std::size_t add = utf16_units(lead);
    if (units + add > room) break;
    units += add;
    ++end;
    while (end < base.size() && is_continuation(static_cast<unsigned char>(base[end]))) ++end;
  }
  base.resize(end);
  return base + ending;
}

std::string mimetype_for(std::string_view output_format) {
  return output_format == "mp4" ? "video/mp4" : "video/webm";
}

}  // namespace tarnquill::app
