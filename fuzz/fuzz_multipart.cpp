// The form parser on any body: fed whole, split in two at a place the input
// chooses, and byte by byte, it reports the same parts and the same verdict,
// and no part's content hides a delimiter it should have stopped at.
//
// Input: two bytes that choose the split, then the body (boundary "frontier").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/multipart.h"

namespace {

using namespace tarnquill::http;
using tarnquill::fuzzing::fail;

constexpr std::string_view BOUNDARY = "frontier";

// `ended` is part of equality, so a part left open by a body that breaks off differs from the same
// part properly closed.
struct Part {
  PartHead head;
  std::string content;
  bool ended = false;

  bool operator==(const Part &other) const {
    return head.name == other.head.name && head.filename == other.head.filename &&
           head.content_type == other.head.content_type && content == other.content &&
           ended == other.ended;
  }
};

// Holds the parser to its callback order: begin, any number of non-empty pieces, end, and only
// then the next begin. A breach fails at the callback itself, before any results are compared.
class Recorder : public PartReceiver {
 public:
  std::vector<Part> parts;
  std::size_t data_bytes = 0;

  void on_part_begin(const PartHead &head) override {
    if (!parts.empty() && !parts.back().ended) fail("a part begins inside another");
    parts.push_back({head, "", false});
  }
  void on_part_data(std::string_view data) override {
    if (parts.empty() || parts.back().ended) fail("content outside a part");
    if (data.empty()) fail("empty content piece");
    parts.back().content += data;
    data_bytes += data.size();
  }
  void on_part_end() override {
    if (parts.empty() || parts.back().ended) fail("end outside a part");
    parts.back().ended = true;
  }
};

struct Outcome {
  std::vector<Part> parts;
  std::size_t data_bytes = 0;
  bool whole = false;
};

// The cuts must ascend and lie within the body, since each piece runs from the previous cut to the
// next and the last takes the rest. Cuts {3, 5} of 8 bytes feed 3, 2 and 3 bytes; no cuts feed the
// body in one call.
Outcome parse(std::string_view body, const std::vector<std::size_t> &cuts) {
  Recorder recorder;
  MultipartParser parser{std::string(BOUNDARY), recorder};
  std::size_t start = 0;
  bool ok = true;
  for (auto cut : cuts) {
    // `feed` stands left of `&&` so that later pieces still reach the parser after a refused one;
    // a success afterwards can't hide the refusal.
    ok = parser.feed(body.substr(start, cut - start)) && ok;
    start = cut;
  }
  ok = parser.feed(body.substr(start)) && ok;
  bool whole = parser.finish();
  if (whole && !(ok && parser.done())) fail("whole form after a failed feed or without its end");
  return {std::move(recorder.parts), recorder.data_bytes, whole};
}

// `data_bytes` needs no comparison: it is the sum of the content lengths, so equal parts imply it.
void expect_same(const Outcome &a, const Outcome &b, const char *what) {
  if (a.whole != b.whole || !(a.parts == b.parts)) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char *>(data) + 2, size - 2);
  // The first byte is the high one: 1 and 2 give 258, which for a 100-byte body is 258 % 101 = 56.
  // The added 1 allows a split at the very end and keeps the divisor above zero for an empty body.
  std::size_t split = (std::size_t{data[0]} << 8 | data[1]) % (body.size() + 1);

  auto one = parse(body, {});
  if (one.data_bytes > body.size()) fail("more content than body");
  for (const auto &part : one.parts) {
    if (!part.ended && one.whole) fail("open part in a whole form");
    std::string delimiter = "\r\n--" + std::string(BOUNDARY);
    // The boundary text alone may be content; it counts as a delimiter here only with "--" or a
    // line break after it.
    if (part.content.find(delimiter + "--") != std::string::npos ||
        part.content.find(delimiter + "\r\n") != std::string::npos) {
      fail("a delimiter inside content");
    }
  }

  expect_same(one, parse(body, {split}), "split in two differs from one piece");
  std::vector<std::size_t> bytes;
  for (std::size_t at = 1; at < body.size(); ++at) bytes.push_back(at);
  expect_same(one, parse(body, bytes), "byte by byte differs from one piece");
  return 0;
}
