#pragma once
// Keeping the temporary files' paths out of what the user reads: ffmpeg's log
// names its input and output by those paths, which on Windows hold the user
// profile's name, and any origin may read a reply.

#include <string>
#include <utility>
#include <vector>

namespace tarnquill::converter {

// The spellings in which a log may show `path`: as given; with either kind of
// slash; a host path as Wine shows it to a Windows program ("Z:\tmp\x") and
// such a path as the host's ("/tmp/x"); and each of these escaped as ffmpeg
// escapes a name in its messages (backslashes before \ ' :, or a ' written
// '\''). Longest first, without repeats.
std::vector<std::string> path_spellings(const std::string &path);

// `log` with every spelling of each path replaced by the name shown for it.
std::string hide_paths(std::string log,
                       const std::vector<std::pair<std::string, std::string>> &path_to_name);

}  // namespace tarnquill::converter
