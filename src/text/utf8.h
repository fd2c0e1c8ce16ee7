#pragma once
// Turning bytes that should be UTF-8 (a child's output) into valid UTF-8 text.

#include <string>

namespace tarnquill::text {

// Returns `bytes` with every ill-formed sequence replaced by U+FFFD, one per
// maximal subpart as Unicode recommends (so "\xE2\x82" gives one, "\xC0\xAF"
// two). Valid text, line breaks and NULs included, comes back unchanged and
// without a copy.
std::string replace_invalid_utf8(std::string bytes);

}  // namespace tarnquill::text
