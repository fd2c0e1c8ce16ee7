#pragma once
// The Content-Disposition value of a download.

#include <string>
#include <string_view>

namespace tarnquill::app {

// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
//
// `name` comes from the client and may hold anything: invalid UTF-8 is
// replaced, control characters become "_", and neither part can end the value
// or start a new header. The fallback keeps printable ASCII apart from the
// quote, backslash and semicolon; every other character becomes "_". Browsers
// take the percent-encoded form, so non-ASCII names arrive intact.
std::string attachment_disposition(std::string_view name);

}  // namespace tarnquill::app
