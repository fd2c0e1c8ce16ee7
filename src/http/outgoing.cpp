/*
 * Builds the bytes of one reply and hands them out a buffer at a time. The constructor serialises
 * the head, with any in-memory body appended, and takes over the file's handle. The caller then
 * alternates next() and written(), and may call read_ahead() between them while the write is under
 * way. The counters move only in written(), so each buffer must be reported before the next is
 * asked for.
 */
#include "http/outgoing.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <sstream>

namespace tarnquill::http {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;

Outgoing::Outgoing(Response res, unsigned version, bool close_after, bool linger, bool head_only)
    : res_(std::move(res)), close_after_(close_after), linger_(linger) {
  bhttp::response_header<> head;
  head.version(version);
  head.result(res_.status);
  head.set(bhttp::field::access_control_allow_origin, "*");
  head.set(bhttp::field::access_control_expose_headers, "Content-Disposition");
  for (const auto &[name, value] : res_.headers) head.insert(name, value);
  if (close_after) {
    head.set(bhttp::field::connection, "close");
  } else if (version < 11) {
    head.set(bhttp::field::connection, "keep-alive");
  }
  const bool bodiless = res_.status == 204 || res_.status == 304;
  std::uint64_t length = res_.body.size();
  if (res_.file) {
    length = res_.file->size();
    file_left_ = file_size_ = length;
    const auto handle = res_.file->release();
#if defined(_WIN32)
    file_.native_handle(reinterpret_cast<native_file::native_handle_type>(handle));
#else
    file_.native_handle(static_cast<native_file::native_handle_type>(handle));
#endif
    res_.file.reset();
  }
  // A HEAD reply still announces the full length, though its content is not sent; 204 and 304
  // carry no length.
  if (!bodiless) head.set(bhttp::field::content_length, std::to_string(length));
  std::ostringstream out;
  out << head;
  head_ = out.str();
  if (head_only || bodiless) {
    file_left_ = 0;
  } else if (!res_.body.empty()) {
    memory_body_ = res_.body.size();
    head_ += res_.body;
  }
  res_.body.clear();
}

std::intptr_t Outgoing::file_handle() {
#if defined(_WIN32)
  return reinterpret_cast<std::intptr_t>(file_.native_handle());
#else
  return static_cast<std::intptr_t>(file_.native_handle());
#endif
}

std::optional<net::const_buffer> Outgoing::next(boost::beast::error_code &ec) {
  if (!head_sent_) return net::buffer(head_);
  if (file_left_ == 0) return std::nullopt;
  if (ready_ == 0 && !read_error_) ready_ = read_piece(current_, file_left_);
  // A failed read_ahead() surfaces here, after the piece before it has gone out.
  if (read_error_) {
    ec = read_error_;
    return std::nullopt;
  }
  return net::buffer(pieces_[current_].get(), ready_);
}

void Outgoing::read_ahead() {
  // With file_left_ no more than ready_, the piece being sent is the last.
  if (!head_sent_ || ahead_ != 0 || read_error_ || file_left_ <= ready_) return;
  ahead_ = read_piece(1 - current_, file_left_ - ready_);
}

bool Outgoing::written(std::size_t n) {
  if (!head_sent_) {
    head_sent_ = true;
    head_.clear();
    head_.shrink_to_fit();
    sent_ = memory_body_;
    return memory_body_ > 0;
  }
  // A piece is written whole or the connection ends.
  file_left_ -= n;
  sent_ += n;
  // For a 10 MiB file, 4 MiB leaves one buffer while 4 fill the other; after the swap, the last 2
  // are read into the first.
  current_ = 1 - current_;
  ready_ = ahead_;
  ahead_ = 0;
  return true;
}

std::size_t Outgoing::read_piece(int slot, std::uint64_t left) {
  if (!pieces_[slot]) pieces_[slot] = std::make_unique<char[]>(SEND_PIECE);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SEND_PIECE));
  const auto got = file_.read(pieces_[slot].get(), want, read_error_);
  // The length is already announced, so a file that ends early is an error.
  if (!read_error_ && got == 0) read_error_ = bhttp::error::partial_message;
  return read_error_ ? 0 : got;
}

}  // namespace tarnquill::http
