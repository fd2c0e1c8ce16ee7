#pragma once
// JSON replies.

#include <nlohmann/json.hpp>

#include "http/server.h"

namespace tarnquill::app {

// `body` as the reply. Invalid UTF-8 in any text is replaced with U+FFFD, so
// writing never fails on text that came from a child process.
http::Response json_reply(unsigned status, const nlohmann::json &body);

// {"success": false, "error": message}, with "explanation" beside it when one
// is given: a Korean sentence for the user, while "error" keeps the full text
// (ffmpeg's log, for a failed conversion). Without `retry`, "retry": false
// says that sending the same file again cannot help (it is no video, say);
// absent, a retry may.
http::Response error_reply(unsigned status, const std::string &message,
                           const std::string &explanation = {}, bool retry = true);

}  // namespace tarnquill::app
