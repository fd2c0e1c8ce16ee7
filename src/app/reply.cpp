#include "app/reply.h"

#include <httplib.h>

namespace tarnquill::app {

void json_reply(httplib::Response &res, int status, const nlohmann::json &body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

void error_reply(httplib::Response &res, int status, const std::string &message) {
  json_reply(res, status, {{"success", false}, {"error", message}});
}

}  // namespace tarnquill::app
