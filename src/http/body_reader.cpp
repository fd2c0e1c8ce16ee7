#include "http/body_reader.h"

#include <algorithm>

namespace tarnquill::http {

namespace bhttp = boost::beast::http;

void BodyReader::start(request_parser &parser, bool chunked, std::uint64_t length, Sink sink) {
  parser_ = &parser;
  chunked_ = chunked;
  remaining_ = length;
  sink_ = std::move(sink);
  if (!chunked_) return;
  parser.eager(true);
  parser.on_chunk_body(on_chunk_);
}

BodyReader::Result BodyReader::decode(boost::beast::flat_buffer &in) {
  if (!chunked_) {
    while (remaining_ > 0 && in.size() > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), remaining_));
      const std::string_view bytes(static_cast<const char *>(in.data().data()), take);
      remaining_ -= take;
      const bool more = sink_(bytes);
      in.consume(take);
      if (!more) return Result::stopped;
    }
    return remaining_ == 0 ? Result::done : Result::need_bytes;
  }
  while (!parser_->is_done()) {
    if (in.size() == 0) return Result::need_bytes;
    stopped_ = false;
    boost::beast::error_code ec;
    const auto used = parser_->put(in.data(), ec);
    in.consume(used);
    if (stopped_) return Result::stopped;
    if (ec == bhttp::error::need_more) {
      // Body bytes are always taken whole, so what the parser leaves is
      // part of a size line or of the trailers.
      return in.size() >= CHUNK_LINE_LIMIT ? Result::bad_framing : Result::need_bytes;
    }
    if (ec) return Result::bad_framing;
    if (used == 0) return Result::need_bytes;  // a chunk's data is still to come
  }
  return Result::done;
}

std::size_t BodyReader::read_size() const {
  return chunked_ ? BODY_READ
                  : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, BODY_READ));
}

std::size_t BodyReader::on_chunk(std::string_view bytes, boost::beast::error_code &ec) {
  if (!sink_(bytes)) {
    // Taken, but no further: the parser stops here and goes on later.
    stopped_ = true;
    ec = bhttp::error::need_buffer;
  }
  return bytes.size();
}

}  // namespace tarnquill::http
