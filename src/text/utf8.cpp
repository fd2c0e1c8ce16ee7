#include "text/utf8.h"

#include <cstddef>
#include <string_view>

namespace tarnquill::text {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; then
// `consumed` is the length of its maximal subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t &consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  consumed = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // stray continuation byte, C0/C1 overlong lead, F5..FF
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      return 0;  // truncated at the end
    }
    const unsigned char b = byte(i + k);
    if (b < low || b > high) {
      return 0;
    }
    low = 0x80;
    high = 0xBF;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

std::string replace_invalid_utf8(std::string bytes) {
  const std::string_view in(bytes);
  std::size_t i = 0, consumed = 0;
  while (i < in.size()) {
    const std::size_t length = sequence_at(in, i, consumed);
    if (length == 0) {
      break;
    }
    i += length;
  }
  if (i == in.size()) {
    return bytes;
  }

  std::string out;
  out.reserve(in.size() + in.size() / 8 + REPLACEMENT.size());
  out.append(in.substr(0, i));
  while (i < in.size()) {
    const std::size_t length = sequence_at(in, i, consumed);
    if (length == 0) {
      out.append(REPLACEMENT);
      i += consumed;
    } else {
      out.append(in.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace tarnquill::text
