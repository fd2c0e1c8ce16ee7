#pragma once
// What an upload's file name and option fields turn into: plain functions with
// no I/O. File names follow Windows path syntax, where the clients live.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnquill::app {

// Lower-case, without the dot.
inline constexpr std::array<std::string_view, 7> ALLOWED_EXTENSIONS = {
    "webm", "mp4", "mov", "avi", "mkv", "m4v", "ogv"};

// What each option field accepts as sent (the output format in any letter
// case); anything else takes the table's default.
inline constexpr std::array<std::string_view, 2> OUTPUT_FORMATS = {"mp4", "webm"};
inline constexpr std::array<std::string_view, 3> QUALITY_LEVELS = {"18", "23", "28"};
inline constexpr std::array<std::string_view, 3> AUDIO_BITRATES = {"96", "128", "192"};
// The picture's largest shorter side; absent or anything else keeps the size.
inline constexpr std::array<std::string_view, 3> MAX_SIZES = {"1080", "720", "480"};

// The longest option value any table accepts; a field longer than this takes
// its default without being buffered.
inline constexpr std::size_t LONGEST_OPTION_VALUE = [] {
  std::size_t longest = 0;
  for (auto v : OUTPUT_FORMATS) longest = v.size() > longest ? v.size() : longest;
  for (auto v : QUALITY_LEVELS) longest = v.size() > longest ? v.size() : longest;
  for (auto v : AUDIO_BITRATES) longest = v.size() > longest ? v.size() : longest;
  for (auto v : MAX_SIZES) longest = v.size() > longest ? v.size() : longest;
  return longest;
}();

// True when the text after the last "." of the whole name, lower-cased, is an
// allowed extension. Nothing is trimmed.
bool allowed_file(std::string_view filename);

// The option tables. A value outside its table takes the default without
// notice; an absent field is passed as an empty value.
std::string normalise_output_format(std::string_view sent);  // "mp4" or "webm"
std::string normalise_quality(std::string_view sent);        // "18", "23" or "28"
std::string normalise_audio_bitrate(std::string_view sent);  // "96k", "128k" or "192k"
unsigned normalise_max_size(std::string_view sent);          // 1080, 720, 480, or 0: as it is

// Quality level to the WebM rate factor: "18" -> "30", "23" -> "35", "28" -> "40".
// Defined for exactly those three levels.
std::string quality_map(std::string_view quality);

// The rate factor handed to the runner: the level itself for MP4, mapped for WebM.
std::string crf_for(std::string_view output_format, std::string_view quality);

// The last component by Windows rules: "/" and "\" both separate, and a drive
// ("C:") or share ("\\server\share") designation is no component.
std::string final_component(std::string_view filename);

// The final component split at its extension. Leading dots never start one.
struct NameParts {
  std::string base_name;  // letter case unchanged
  std::string suffix_in;  // ".mkv" etc., lower-cased; empty when there is none
};
NameParts split_name(std::string_view filename);

// The ending of an accepted upload's temporary file: its extension as
// allowed_file judges it (after the name's last dot), lower-cased, with the
// dot. Never empty for an accepted name, ".mp4" and "x/.mp4" among them, so
// the start-up sweep knows every such file.
std::string input_suffix(std::string_view filename);

std::string suffix_out(std::string_view output_format);
// The longest file name Windows takes, in UTF-16 units.
inline constexpr std::size_t MAX_FILE_NAME_UNITS = 255;

// `base_name` + "-converted" + the output's extension, as a name the user's
// system can save: the characters Windows refuses in a file name (\ / : * ? "
// < > | and control characters) become "_", bytes that are not UTF-8 become
// U+FFFD, and the base is cut at a character so the whole name takes at most
// MAX_FILE_NAME_UNITS UTF-16 units. Korean, emoji and the rest stay.
std::string download_name(std::string_view base_name, std::string_view output_format);
std::string mimetype_for(std::string_view output_format);

}  // namespace tarnquill::app
