#pragma once
// The headers of a download that carry text: its name and its notes.

#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::app {

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
//
// `name` comes from the client and may hold anything: invalid UTF-8 is
// replaced, control characters become "_", and neither part can end the value
// or start a new header. The fallback keeps printable ASCII apart from the
// quote, backslash and semicolon; every other character becomes "_". Browsers
// take the percent-encoded form, so non-ASCII names arrive intact.
std::string attachment_disposition(std::string_view name);

// The name of the header that carries a conversion's notes for the user.
inline constexpr const char *NOTE_HEADER = "X-Tarnquill-Note";

// The value of NOTE_HEADER: each note percent-encoded as UTF-8 (every byte but
// the letters, digits and "-._~", so a page decodes it with
// decodeURIComponent), the notes joined by a space. Invalid UTF-8 is
// replaced; nothing in the value can end the header.
std::string note_header_value(const std::vector<std::string> &notes);

}  // namespace tarnquill::app
