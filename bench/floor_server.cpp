// The smallest server on the same HTTP library, with the library's defaults:
// one route, listening on the same port. Its idle memory and start-up time are
// the floor beneath the real server's.
#include <httplib.h>

int main() {
  httplib::Server server;
  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("ok", "text/plain");
  });
  return server.listen("0.0.0.0", 5001) ? 0 : 1;
}
