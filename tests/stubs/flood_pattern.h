#pragma once
// The bytes that child_stub's "pattern" command writes: byte i of the stream
// depends on i, so a test can tell which part of a long stream it holds. Every
// byte value occurs, NUL and line endings too.

#include <cstdint>

namespace stub {

inline char pattern_byte(std::uint64_t i) {
  return static_cast<char>((i * 2654435761u) >> 13);
}

}  // namespace stub
