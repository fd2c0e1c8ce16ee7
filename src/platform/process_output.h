#pragma once
// What a child writes on one stream, taken in as it arrives: kept within a
// bound, and cut into lines for a callback. Plain logic, the same on every
// platform; the process layer feeds it what it reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnquill::platform {

// The line put where bytes were dropped, e.g. "\n[... 1234567바이트 생략 ...]\n".
std::string dropped_bytes_marker(std::uint64_t dropped);

// Keeps the first `head` and the last `tail` bytes of everything appended, in
// memory bounded by head + tail whatever the total.
class BoundedCapture {
 public:
  BoundedCapture(std::size_t head, std::size_t tail) : head_limit_(head), tail_limit_(tail) {}

  void append(std::string_view bytes);

  // Everything appended when it fits in head + tail bytes; otherwise the head,
  // the marker line with the number of bytes dropped, and the tail.
  std::string take();

  std::uint64_t total() const { return total_; }

 private:
  std::size_t head_limit_;
  std::size_t tail_limit_;
  std::string head_;
  // A ring of the last bytes after the head; `ring_start_` is where the oldest
  // byte stands once the ring is full.
  std::string ring_;
  std::size_t ring_start_ = 0;
  std::uint64_t total_ = 0;
};

// Cuts a stream into lines and hands each one, without its ending, to a
// callback. "\n", "\r\n" and a lone "\r" end a line; the "\r" of "\r\n" ends it
// at once, the "\n" that follows is then skipped, even in the next piece. A
// line longer than `max_line` bytes is cut to its first `max_line` bytes and
// the rest of it dropped, so one line cannot grow memory without bound.
class LineSplitter {
 public:
  using Callback = std::function<void(std::string_view)>;
  LineSplitter(Callback callback, std::size_t max_line)
      : callback_(std::move(callback)), max_line_(max_line) {}

  void feed(std::string_view bytes);
  // The stream has ended: a last line without an ending is handed over.
  void finish();

 private:
  void end_line();

  Callback callback_;
  std::size_t max_line_;
  std::string line_;
  bool after_cr_ = false;
};

// Both parts for one stream of a child, as the process layer uses them.
class StreamSink {
 public:
  StreamSink(std::size_t head, std::size_t tail, LineSplitter::Callback on_line,
             std::size_t max_line);

  void feed(std::string_view bytes);
  // The stream has ended: the last line goes out; the captured text is returned.
  std::string finish();

 private:
  bool has_callback_;
  BoundedCapture capture_;
  LineSplitter lines_;
};

}  // namespace tarnquill::platform
