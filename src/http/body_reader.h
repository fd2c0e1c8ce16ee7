#pragma once
// The body of one request, decoded from the bytes read ahead of it: by its
// length, or chunk by chunk through the parser. Body bytes go to the sink as
// they are decoded; the sink says whether to go on.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnquill::http {

using request_parser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Body bytes asked for per read. Under Wine every read costs round trips to
// Wine's server: 1 MiB reads (from a receive buffer that holds that much, see
// set_listen_socket_options) took a 512 MiB upload from 1.7 to about 1.1 s.
#if defined(_WIN32)
inline constexpr std::size_t BODY_READ = 1024 * 1024;
#else
inline constexpr std::size_t BODY_READ = 256 * 1024;
#endif
// A chunk's size line, or the trailer section, that does not end within this
// is refused: nothing a client sends is held without bound.
inline constexpr std::size_t CHUNK_LINE_LIMIT = 8 * 1024;

class BodyReader {
 public:
  enum class Result { need_bytes, done, stopped, bad_framing };
  using Sink = std::function<bool(std::string_view)>;

  BodyReader() = default;
  BodyReader(const BodyReader &) = delete;
  BodyReader &operator=(const BodyReader &) = delete;

  void start(request_parser &parser, bool chunked, std::uint64_t length, Sink sink);

  // Decodes what `in` holds, consuming it.
  Result decode(boost::beast::flat_buffer &in);

  bool done() const { return chunked_ ? parser_->is_done() : remaining_ == 0; }

  // How much the next read may bring.
  std::size_t read_size() const;

 private:
  std::size_t on_chunk(std::string_view bytes, boost::beast::error_code &ec);

  request_parser *parser_ = nullptr;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  Sink sink_;
  bool stopped_ = false;
  // The parser holds it by reference.
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code &)>
      on_chunk_ = [this](std::uint64_t, boost::beast::string_view bytes,
                         boost::beast::error_code &ec) {
        return on_chunk(std::string_view(bytes.data(), bytes.size()), ec);
      };
};

}  // namespace tarnquill::http
