#pragma once
// JSON replies.

#include <nlohmann/json.hpp>

#include "http/server.h"

namespace tarnquill::app {

// `body` as the reply. Invalid UTF-8 in any text is replaced with U+FFFD, so
// writing never fails on text that came from a child process.
http::Response json_reply(unsigned status, const nlohmann::json &body);

// {"success": false, "error": message}
http::Response error_reply(unsigned status, const std::string &message);

}  // namespace tarnquill::app
