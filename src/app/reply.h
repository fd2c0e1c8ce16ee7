#pragma once
// JSON replies.

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace tarnquill::app {

// Writes `body` as the reply. Invalid UTF-8 in any text is replaced with
// U+FFFD, so writing never fails on text that came from a child process.
void json_reply(httplib::Response &res, int status, const nlohmann::json &body);

// {"success": false, "error": message}
void error_reply(httplib::Response &res, int status, const std::string &message);

}  // namespace tarnquill::app
