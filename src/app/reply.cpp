/*
 * Builds JSON replies: error_reply assembles the failure object and hands it to json_reply, which
 * sets status, content type and body.
 */
#include "app/reply.h"

namespace tarnquill::app {

http::Response json_reply(unsigned status, const nlohmann::json &body) {
  http::Response res;
  res.status = status;
  res.set_header("Content-Type", "application/json");
  // An indent of -1 writes compact text; the default strict handler would throw on invalid UTF-8.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

http::Response error_reply(unsigned status, const std::string &message,
                           const std::string &explanation, bool retry) {
  nlohmann::json body = {{"success", false}, {"error", message}};
  if (!explanation.empty()) body["explanation"] = explanation;
  if (!retry) body["retry"] = false;
  return json_reply(status, body);
}

}  // namespace tarnquill::app
