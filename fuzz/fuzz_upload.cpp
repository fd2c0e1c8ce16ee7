// The conversion route, driven in-process: each input is the body of a POST to
// "/api/convert" sent over loopback to the application as the program builds
// it, with the fake ffmpeg and a private temporary directory in its settings. Beyond the sanitizers,
// it checks that every reply is well-formed, that an error reply is the JSON
// the endpoint promises, that a reply (or a closed connection) never leaves a
// temporary file behind, and, by the next input, that the server still answers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "fuzz_server.h"
#include "support/raw_http.h"

namespace {

using namespace tarnquill::testing;
using tarnquill::fuzzing::fail;

tarnquill::fuzzing::ServedApp *harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness = new tarnquill::fuzzing::ServedApp();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string body(reinterpret_cast<const char *>(data), size);
  auto request = post_request("/api/convert", "multipart/form-data; boundary=B", body);

  RawConnection conn(harness->server.port());
  auto res = parse_response(conn.exchange(request, 10s));
  if (!res.complete && !conn.wait_closed(10s)) {
    fail("neither a reply nor a closed connection", request);
  }
  if (res.complete && res.status != 200 && res.status < 400) {
    fail("a conversion request answered with neither success nor error", res.head);
  }
  for (const auto &[name, value] : res.headers) {
    for (char ch : name + value) {
      auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 0x20 || c >= 0x7f)) fail("control or non-ASCII byte in a header", res.head);
    }
  }
  // The endpoint's own error replies (the HTTP layer's have no body) are JSON
  // objects with "success": false and a text "error", and at most a Korean
  // "explanation" and "retry": false beside them.
  if (res.complete && res.status >= 400 && res.header("Content-Type") == "application/json") {
    auto reply = nlohmann::json::parse(res.body, nullptr, false);
    const auto extra = [&](const char *key) { return reply.is_object() && reply.contains(key); };
    const std::size_t expected = 2 + (extra("explanation") ? 1 : 0) + (extra("retry") ? 1 : 0);
    if (!reply.is_object() || reply.size() != expected || reply.value("success", true) ||
        !reply["error"].is_string() ||
        (extra("explanation") && !reply["explanation"].is_string()) ||
        (extra("retry") && reply["retry"] != false)) {
      fail("an error reply that is not {success: false, error: text}", res.body);
    }
  }
  auto left = harness->sandbox.temp_entries();
  if (!left.empty()) {
    fail("temporary file left behind", left.front());
  }
  return 0;
}
