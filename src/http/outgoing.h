#pragma once
// One reply on its way out: the head (with a body held in memory), then a
// file's content read in large pieces.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"

namespace tarnquill::http {

// A download goes out in pieces of up to this size: read by the server and
// written, or sent by the system straight from the file where it can. Under
// Wine every write, and every wait for the socket, costs round trips to Wine's
// server: 4 MiB pieces, with the next read while one is sent, made a 139 MB
// download about three times as fast as 1 MiB pieces read in turn.
inline constexpr std::size_t SEND_PIECE = 4 * 1024 * 1024;

class Outgoing {
 public:
  // `close_after`: the connection ends after it; `linger`: ... and what the
  // client still sends is read and dropped first; `head_only`: the answer to
  // a HEAD request.
  Outgoing(Response res, unsigned version, bool close_after, bool linger, bool head_only);
  Outgoing(const Outgoing &) = delete;
  Outgoing &operator=(const Outgoing &) = delete;

  Response &response() { return res_; }
  bool close_after() const { return close_after_; }
  bool linger() const { return linger_; }
  std::uint64_t body_sent() const { return sent_; }

  // True when the next bytes are the file's.
  bool file_next() const { return head_sent_ && file_left_ > 0; }
  std::intptr_t file_handle();
  std::uint64_t file_offset() const { return file_size_ - file_left_; }
  std::uint64_t file_left() const { return file_left_; }

  // The next bytes to write; none when everything is out. A file that cannot
  // be read sets `ec`.
  std::optional<boost::asio::const_buffer> next(boost::beast::error_code &ec);

  // While the piece that next() gave is on its way, the one after it is read
  // into the other buffer: the disk and the socket work at once.
  void read_ahead();

  // `n` bytes of what next() gave went out; true when body bytes did.
  bool written(std::size_t n);

 private:
#if defined(_WIN32)
  using native_file = boost::beast::file_win32;
#else
  using native_file = boost::beast::file_posix;
#endif

  // Reads the file's next piece, of at most `left` bytes, into buffer `slot`.
  std::size_t read_piece(int slot, std::uint64_t left);

  Response res_;
  bool close_after_, linger_;
  std::string head_;
  bool head_sent_ = false;
  std::uint64_t memory_body_ = 0;
  native_file file_;
  std::uint64_t file_size_ = 0, file_left_ = 0;
  std::unique_ptr<char[]> pieces_[2];
  int current_ = 0;                    // the buffer next() hands out
  std::size_t ready_ = 0, ahead_ = 0;  // bytes read into it, and into the other
  boost::beast::error_code read_error_;
  std::uint64_t sent_ = 0;
};

}  // namespace tarnquill::http
