// One connection's whole byte stream (heads, bodies by length or in chunks,
// requests one after another), sent over loopback to the application as the
// program builds it, then the sending side ended. Beyond the sanitizers, it
// checks that the server ends the connection, that whatever came back starts
// as a reply, that nothing is left in the temporary directory, and that the
// server still answers.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "fuzz_server.h"
#include "support/raw_http.h"

namespace {

using namespace tarnquill::testing;
using tarnquill::fuzzing::fail;

// A stream that stops half-way ends within a fraction of a second.
void quick(tarnquill::app::Settings &settings) {
  settings.limits.head_timeout = 300ms;
  settings.limits.keep_alive = 300ms;
  settings.limits.body_idle = 300ms;
  settings.limits.linger_total = 300ms;
  settings.limits.linger_idle = 100ms;
}

tarnquill::fuzzing::ServedApp *harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness = new tarnquill::fuzzing::ServedApp(quick);  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string stream(reinterpret_cast<const char *>(data), size);
  const int port = harness->server.port();
  {
    RawConnection conn(port);
    conn.send_all(stream);
    conn.shutdown_write();
    if (!conn.wait_closed(10s)) fail("the connection stayed open after the stream ended", stream);
    const auto &back = conn.received();
    if (!back.empty() && back.rfind("HTTP/1.1 ", 0) != 0 && back.rfind("HTTP/1.0 ", 0) != 0) {
      fail("something other than a reply came back", back.substr(0, 200));
    }
  }
  // A conversion the stream started ends once the connection has gone.
  for (int i = 0; !harness->sandbox.temp_entries().empty(); ++i) {
    if (i == 500) fail("temporary file left behind", harness->sandbox.temp_entries().front());
    std::this_thread::sleep_for(10ms);
  }
  if (get_status(port, "/favicon.ico", 10s) != 204) fail("the server stopped answering", stream);
  return 0;
}
