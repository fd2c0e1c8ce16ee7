// The child's output as the process layer takes it in: the bounded capture and
// the cutting into lines, fed in pieces of every size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process_output.h"

namespace {

using tarnquill::platform::BoundedCapture;
using tarnquill::platform::dropped_bytes_marker;
using tarnquill::platform::LineSplitter;

// Distinct bytes, so a piece taken from the wrong place shows.
std::string numbered(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('A' + (i * 7) % 61);
  return text;
}

TEST(BoundedCapture, KeepsHeadAndTailWithTheDroppedCount) {
  EXPECT_EQ(dropped_bytes_marker(1234567), "\n[... 1234567바이트 생략 ...]\n");

  constexpr std::size_t HEAD = 5, TAIL = 7;
  for (std::size_t total : {0u, 1u, 5u, 6u, 12u, 13u, 19u, 20u, 100u}) {
    const auto text = numbered(total);
    const auto expected =
        total <= HEAD + TAIL
            ? text
            : text.substr(0, HEAD) + dropped_bytes_marker(total - HEAD - TAIL) +
                  text.substr(total - TAIL);
    for (std::size_t piece : {1u, 2u, 3u, 6u, 7u, 8u, 100u}) {
      SCOPED_TRACE(std::to_string(total) + " bytes in pieces of " + std::to_string(piece));
      BoundedCapture capture(HEAD, TAIL);
      for (std::size_t at = 0; at < total; at += piece) capture.append(text.substr(at, piece));
      EXPECT_EQ(capture.total(), total);
      EXPECT_EQ(capture.take(), expected);
    }
  }
}

TEST(BoundedCapture, KeepsNulBytes) {
  const std::string text("a\0b\0\0c", 6);
  BoundedCapture capture(2, 2);
  capture.append(text);
  EXPECT_EQ(capture.take(), std::string("a\0", 2) + dropped_bytes_marker(2) + std::string("\0c", 2));
}

// Each input is also fed split in two at every position and byte by byte: a
// line or a "\r\n" torn apart by the reads comes out the same.
TEST(LineSplitter, LinesWhateverThePieces) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"frame=1\rframe=2\r", {"frame=1", "frame=2"}},
      {"crlf\r\nlf\ncr\rlast", {"crlf", "lf", "cr", "last"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"no end", {"no end"}},
      {std::string("nul\0in\n", 7), {std::string("nul\0in", 6)}},
      {"abcdefghij\nshort\n", {"abcdefgh", "short"}},  // cut to the limit
      {"abcdefgh\r\n", {"abcdefgh"}},                  // exactly the limit
      {"abcdefghijklmnop", {"abcdefgh"}},              // cut, unterminated
      {"abcdefghijk\r\nx", {"abcdefgh", "x"}},
  };
  for (const auto &c : cases) {
    std::vector<std::vector<std::string>> feeds;
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      feeds.push_back({c.input.substr(0, split), c.input.substr(split)});
    }
    feeds.emplace_back();
    for (char ch : c.input) feeds.back().push_back(std::string(1, ch));

    for (const auto &pieces : feeds) {
      std::vector<std::string> lines;
      LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, 8);
      for (const auto &piece : pieces) splitter.feed(piece);
      splitter.finish();
      EXPECT_EQ(lines, c.lines) << "input: " << testing::PrintToString(c.input)
                                << " first piece: " << testing::PrintToString(pieces.front());
    }
  }
}

// A progress line that ends with "\r" is handed over at once, not when the
// next byte shows whether a "\n" follows.
TEST(LineSplitter, CarriageReturnEndsTheLineAtOnce) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, 64);
  splitter.feed("out_time=00:00:01\r");
  EXPECT_EQ(lines, std::vector<std::string>{"out_time=00:00:01"});
  splitter.feed("\nprogress=end\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"out_time=00:00:01", "progress=end"}));
}

}  // namespace
