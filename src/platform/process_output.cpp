/*
 * Takes in a stream piece by piece along two independent paths: a sink feeds the same bytes to a
 * bounded capture and, if a callback was given, to a line splitter. Finishing flushes the last
 * line before the captured text is taken. Nothing here locks, so calls on one sink must not
 * overlap.
 */
#include "platform/process_output.h"

#include <algorithm>

namespace tarnquill::platform {

std::string dropped_bytes_marker(std::uint64_t dropped) {
  return "\n[... " + std::to_string(dropped) + "바이트 생략 ...]\n";
}

void BoundedCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_limit_) {
    const auto n = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (tail_limit_ == 0) {
    return;
  }
  // Only the last tail_limit_ bytes of this piece can survive it.
  if (bytes.size() >= tail_limit_) {
    ring_.assign(bytes.substr(bytes.size() - tail_limit_));
    ring_start_ = 0;
    return;
  }
  if (ring_.size() < tail_limit_) {
    const auto n = std::min(bytes.size(), tail_limit_ - ring_.size());
    ring_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // The ring is full: overwrite the oldest bytes, wrapping at its end.
  while (!bytes.empty()) {
    // With a limit of 4 and "abcd" in the ring, "ef" makes it "efcd" with the start at 2; take()
    // then reads "cd", "ef".
    const auto n = std::min(bytes.size(), tail_limit_ - ring_start_);
    ring_.replace(ring_start_, n, bytes.data(), n);
    ring_start_ = (ring_start_ + n) % tail_limit_;
    bytes.remove_prefix(n);
  }
}

std::string BoundedCapture::take() {
  std::string text = std::move(head_);
  const std::uint64_t kept = text.size() + ring_.size();
  if (total_ > kept) {
    text += dropped_bytes_marker(total_ - kept);
  }
  // Oldest bytes first; until the ring has wrapped the start is 0 and this appends all of it.
  text.append(ring_, ring_start_, std::string::npos);
  text.append(ring_, 0, ring_start_);
  head_.clear();
  ring_.clear();
  ring_start_ = 0;
  total_ = 0;
  return text;
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // The flag outlives the call: for "a\r" then "\nb", the "\n" is skipped rather than ending an
    // empty line.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto end = bytes.find_first_of("\r\n");
    const auto part = bytes.substr(0, end);
    // Past the limit bytes are dropped, but the search for the line's ending goes on.
    if (line_.size() < max_line_) {
      line_.append(part.substr(0, max_line_ - line_.size()));
    }
    if (end == std::string_view::npos) {
      return;
    }
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    end_line();
  }
}

void LineSplitter::finish() {
  // Input that ended in a line ending leaves nothing here, so no extra empty line is reported.
  if (!line_.empty()) {
    end_line();
  }
  after_cr_ = false;
}

void LineSplitter::end_line() {
  callback_(line_);
  line_.clear();
}

// The callback is tested before it is moved from, which relies on has_callback_ being declared
// ahead of lines_.
StreamSink::StreamSink(std::size_t head, std::size_t tail, LineSplitter::Callback on_line,
                       std::size_t max_line)
    : has_callback_(static_cast<bool>(on_line)), capture_(head, tail),
      lines_(std::move(on_line), max_line) {}

void StreamSink::feed(std::string_view bytes) {
  capture_.append(bytes);
  if (has_callback_) {
    lines_.feed(bytes);
  }
}

std::string StreamSink::finish() {
  if (has_callback_) {
    lines_.finish();
  }
  return capture_.take();
}

}  // namespace tarnquill::platform
