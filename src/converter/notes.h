#pragma once
// The notes a finished conversion gives the user: Korean sentences about what
// it left out on purpose or found wrong in the input (ConversionControl's
// on_note).

#include <optional>
#include <string>
#include <string_view>

namespace tarnquill::converter {

// A length as people say it: "2분 30초", "1시간 5초", "3초"; whole seconds,
// rounded down, and "1초 미만" below one.
std::string spoken_length(double seconds);

// Whether a line of ffmpeg's log tells of damage it read past: a packet or
// frame it could not decode, a container it found broken or cut short. Not the
// warnings ordinary files give (a transport stream that starts between two
// keyframes).
bool log_tells_of_damage(std::string_view line);

// Whether the converted length falls well short of the input's: by a second at
// least, and by more than 3 % of it.
bool converted_short(std::optional<double> input_length, std::optional<double> converted);

// The note of an input found damaged, or empty: the length converted where it
// fell short of the input's, else the damage the log told of.
std::string damage_note(std::optional<double> input_length, std::optional<double> converted,
                        bool log_told_of_damage);

}  // namespace tarnquill::converter
