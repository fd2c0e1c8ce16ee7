/*
 * Pins how replace_invalid_utf8 repairs text: how many replacement characters each kind of broken
 * sequence yields, and that valid text comes back without being copied.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace {

using tarnquill::text::replace_invalid_utf8;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Repair, ReplacesEachMaximalSubpart) {
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  };
  // A cut-off start that could still have become a character gives one mark: E2 82 before "x"
  // gives one. E0 80 can start no character, so E0, 80 and AF give one each. The literal "b"
  // stands apart because "\xBF" would otherwise take it in as another hex digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"valid Korean with line breaks", "변환 실패\r\n오류\n", "변환 실패\r\n오류\n"},
      {"valid four-byte and NUL", std::string("a\0\xF0\x9F\x8E\xAC", 6),
       std::string("a\0\xF0\x9F\x8E\xAC", 6)},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated three-byte at end", "ok\xE2\x82", "ok" + R},
      {"truncated three-byte before ASCII", "\xE2\x82x", R + "x"},
      {"truncated four-byte at end", "\xF0\x9F\x8E", R},
      {"truncated Korean syllable", "실\xEC\x8B", "실" + R},
      {"lead byte alone", "\xC3", R},
      {"overlong two-byte slash", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate high", "\xED\xA0\x80", R + R + R},
      {"surrogate low", "\xED\xBF\xBF", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"stray continuation bytes", "a\x80\xBF" "b", "a" + R + R + "b"},
      {"bytes never used", "\xFE\xFF\xF5", R + R + R},
      {"lead cut by another lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"valid after invalid kept", "\xFF한글", R + "한글"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.what;
  }
}

TEST(Utf8Repair, ValidTextKeepsItsBuffer) {
  std::string text(100000, 'x');
  text += "변환";
  // Taken after the append, which may reallocate. The text is far too long for a string's internal
  // buffer, so moving it hands over this pointer and a copy would show.
  const char *data = text.data();
  auto result = replace_invalid_utf8(std::move(text));
  EXPECT_EQ(result.data(), data);
}

}  // namespace
