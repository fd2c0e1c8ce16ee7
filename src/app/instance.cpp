/*
 * Builds the reply that names this program and, from the asking side, queries a port for that
 * reply. tarnquill_answers chains connect, write and read as callbacks on its own io_context, runs
 * them on the calling thread, then judges the parsed reply.
 */
#include "app/instance.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifndef TARNQUILL_VERSION
#define TARNQUILL_VERSION "0"
#endif

namespace tarnquill::app {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

nlohmann::json about() {
  return {{"program", PROGRAM_NAME}, {"version", TARNQUILL_VERSION}};
}

bool tarnquill_answers(const std::string &host, unsigned short port,
                       std::chrono::milliseconds limit) {
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    // Whatever holds the port may send anything: the reply is bounded.
    http::response_parser<http::string_body> parser;
    parser.body_limit(4096);
    parser.header_limit(8192);
    http::request<http::empty_body> req{http::verb::get, ABOUT_PATH, 11};
    req.set(http::field::host, host + ":" + std::to_string(port));
    req.set(http::field::connection, "close");

    bool answered = false;
    // Set once before connecting and not renewed, so all three steps share one limit.
    stream.expires_after(limit);
    tcp::endpoint endpoint(net::ip::make_address(host), port);
    stream.async_connect(endpoint, [&](beast::error_code connect_error) {
      if (connect_error) return;
      http::async_write(stream, req, [&](beast::error_code write_error, std::size_t) {
        if (write_error) return;
        http::async_read(stream, buffer, parser, [&](beast::error_code read_error, std::size_t) {
          // Stays false when an earlier step fails, since the next one is then not started.
          answered = !read_error;
        });
      });
    });
    // The stream's expiry ends each step at the limit; the bound on the loop
    // holds should a step not heed it.
    io.run_for(limit + std::chrono::milliseconds(100));
    if (!answered || parser.get().result() != http::status::ok) return false;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object.
    auto body = nlohmann::json::parse(parser.get().body(), nullptr, false);
    return body.is_object() && body.value("program", "") == PROGRAM_NAME;
  } catch (...) {
    // Also reached when make_address gets a host name instead of a numeric address, or when
    // "program" is not a string.
    return false;
  }
}

}  // namespace tarnquill::app
