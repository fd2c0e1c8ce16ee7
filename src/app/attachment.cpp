/*
 * Turns text into two header values, a download's name and a conversion's notes. Both first have
 * invalid UTF-8 replaced and are then encoded byte by byte, a byte outside the allowed set
 * becoming %XX through one shared helper. The allowed sets differ, so the two predicates are not
 * interchangeable.
 */
#include "app/attachment.h"

#include "text/utf8.h"

namespace tarnquill::app {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// RFC 8187 attr-char: sent as is in the extended value; all else is %XX.
bool is_attr_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

constexpr char HEX[] = "0123456789ABCDEF";

// Needs the unsigned byte: 0xED gives indexes 14 and 13, hence %ED, while a signed char would
// shift to a negative index.
void append_escaped(std::string &out, unsigned char c) {
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0x0F];
}

}  // namespace

std::string note_header_value(const std::vector<std::string> &notes) {
  std::string value;
  for (const auto &note : notes) {
    // A space inside a note is sent as %20, so a bare space can only be a separator.
    if (!value.empty()) value += ' ';
    for (auto ch : text::replace_invalid_utf8(note)) {
      const auto c = static_cast<unsigned char>(ch);
      if (is_unreserved(c)) {
        value += static_cast<char>(c);
      } else {
        append_escaped(value, c);
      }
    }
  }
  return value;
}

std::string attachment_disposition(std::string_view name) {
  auto text = text::replace_invalid_utf8(std::string(name));
  // Runs before both forms are built, so a CR or LF reaches neither, not even as %0D or %0A.
  for (auto &c : text) {
    if (is_control(static_cast<unsigned char>(c))) c = '_';
  }

  std::string fallback;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The bytes ED 95 9C are one character: a single "_" here, %ED%95%9C in the encoded form.
    if (c >= 0x80) {
      // One "_" per character: skip its continuation bytes.
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
        ++i;
      }
      fallback += '_';
    } else if (c == '"' || c == '\\' || c == ';') {
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }

  std::string encoded;
  for (auto ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_attr_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      append_escaped(encoded, c);
    }
  }

  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace tarnquill::app
