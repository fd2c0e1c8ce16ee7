#pragma once
// The bytes that child_stub's "pattern" command writes: byte i of the stream
// depends on i, so a test can tell which part of a long stream it holds. Every
// byte value occurs, NUL and line endings too.

#include <cstdint>
#include <string>

namespace stub {

inline char pattern_byte(std::uint64_t i) {
  return static_cast<char>((i * 2654435761u) >> 13);
}

// Bytes `from` up to `to` of the pattern, as a test expects them.
inline std::string pattern(std::uint64_t from, std::uint64_t to) {
  std::string bytes;
  for (auto i = from; i < to; ++i) bytes += pattern_byte(i);
  return bytes;
}

}  // namespace stub
