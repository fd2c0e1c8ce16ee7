#include <httplib.h>

#include "app/handlers.h"
#include "app/reply.h"

namespace tarnquill::app {

// Filled in with the conversion endpoint.
void api_convert(const httplib::Request &, httplib::Response &res,
                 const httplib::ContentReader &) {
  error_reply(res, 500, "not implemented");
}

}  // namespace tarnquill::app
