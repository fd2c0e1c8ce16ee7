// The smallest server on the same HTTP library (Boost.Beast over Asio), one
// thread per connection, blocking calls. Its idle memory and start-up time are
// the floor beneath the real server's, and its upload route the ceiling of
// reading a request body with the library:
//   GET  /            "ok"
//   POST /upload-raw     the body through the library's parser (64 KiB reads),
//                        unparsed, into a file in TMPDIR
//   POST /upload-direct  the head through the parser, then the body of
//                        Content-Length bytes read from the socket in 256 KiB
//                        pieces straight into the file: the socket's own ceiling
// Usage: bench_floor_server [PORT]   (default 5001).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

// A temporary file, removed when the request is done.
struct FileSink {
  std::string path;
  int fd = -1;

  FileSink() {
    path = (std::filesystem::temp_directory_path() / "floor-upload-XXXXXX").string();
    fd = ::mkstemp(path.data());
  }
  ~FileSink() {
    if (fd >= 0) ::close(fd);
    std::remove(path.c_str());
  }
  bool write(const char *data, std::size_t size) {
    while (size > 0) {
      auto n = ::write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

void reply(tcp::socket &socket, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(keep_alive);
  res.body() = "ok";
  res.prepare_payload();
  http::write(socket, res);
}

// Reads the body in pieces of CHUNK bytes straight into the file.
void read_body_into_file(tcp::socket &socket, beast::flat_buffer &buffer,
                         http::request_parser<http::buffer_body> &parser) {
  FileSink sink;
  std::unique_ptr<char[]> piece(new char[CHUNK]);
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = CHUNK;
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    sink.write(piece.get(), CHUNK - parser.get().body().size);
  }
}

// The body after the head, read past the parser: what the buffer holds already,
// then the socket's bytes up to Content-Length.
void read_length_into_file(tcp::socket &socket, beast::flat_buffer &buffer,
                           http::request_parser<http::buffer_body> &parser) {
  FileSink sink;
  auto left = parser.content_length().value_or(0);
  auto held = std::min<std::uint64_t>(left, buffer.size());
  sink.write(static_cast<const char *>(buffer.data().data()), held);
  buffer.consume(held);
  left -= held;
  std::unique_ptr<char[]> piece(new char[CHUNK]);
  while (left > 0) {
    auto n = socket.read_some(asio::buffer(piece.get(), std::min<std::uint64_t>(left, CHUNK)));
    sink.write(piece.get(), n);
    left -= n;
  }
}

void serve(tcp::socket socket) {
  try {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      http::read_header(socket, buffer, parser);
      auto &req = parser.get();
      if (req.method() == http::verb::post && req.target() == "/upload-raw") {
        read_body_into_file(socket, buffer, parser);
      } else if (req.method() == http::verb::post && req.target() == "/upload-direct") {
        read_length_into_file(socket, buffer, parser);
      } else {
        char sink[4096];
        while (!parser.is_done()) {
          req.body().data = sink;
          req.body().size = sizeof sink;
          beast::error_code ec;
          http::read(socket, buffer, parser, ec);
          if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
        }
      }
      bool keep_alive = req.keep_alive();
      reply(socket, req.version(), keep_alive);
      if (!keep_alive) break;
    }
  } catch (const std::exception &) {
    // The client went away or sent something malformed: the connection ends.
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

int main(int argc, char **argv) {
  unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 5001);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("0.0.0.0"), port});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::thread(serve, std::move(socket)).detach();
  }
}
