#include "app/reply.h"

namespace tarnquill::app {

http::Response json_reply(unsigned status, const nlohmann::json &body) {
  http::Response res;
  res.status = status;
  res.set_header("Content-Type", "application/json");
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

http::Response error_reply(unsigned status, const std::string &message) {
  return json_reply(status, {{"success", false}, {"error", message}});
}

}  // namespace tarnquill::app
