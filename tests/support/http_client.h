#pragma once
// A small HTTP client for the tests, on Boost.Beast: one request per
// connection ("Connection: close"), with a deadline on every step. Portable, so
// the suites that use it build for Windows too.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqtest::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string body;
  Headers headers;

  // The first header of that name (case-insensitive), or "".
  std::string get_header_value(const std::string &name) const {
    for (const auto &[key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return "";
  }
  bool has_header(const std::string &name) const {
    for (const auto &[key, value] : headers) {
      if (beast::iequals(key, name)) return true;
    }
    return false;
  }
};

// A reply, or nothing when none came (refused, reset, timed out).
class Result {
 public:
  Result() = default;
  explicit Result(Response r) : response_(std::move(r)) {}
  explicit operator bool() const { return response_.has_value(); }
  const Response *operator->() const { return &*response_; }
  const Response &operator*() const { return *response_; }

 private:
  std::optional<Response> response_;
};

class Client {
 public:
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}

  void set_connection_timeout(int seconds, int micros = 0) { connect_ = to_ms(seconds, micros); }
  void set_read_timeout(int seconds, int micros = 0) { read_ = to_ms(seconds, micros); }
  void set_write_timeout(int seconds, int micros = 0) { write_ = to_ms(seconds, micros); }

  Result Get(const std::string &path, const Headers &headers = {}) {
    return send(bhttp::verb::get, path, headers, std::nullopt, "");
  }
  Result Head(const std::string &path, const Headers &headers = {}) {
    return send(bhttp::verb::head, path, headers, std::nullopt, "");
  }
  Result Options(const std::string &path, const Headers &headers = {}) {
    return send(bhttp::verb::options, path, headers, std::nullopt, "");
  }
  Result Post(const std::string &path, const Headers &headers, const std::string &body,
              const std::string &type) {
    return send(bhttp::verb::post, path, headers, body, type);
  }
  Result Post(const std::string &path, const std::string &body, const std::string &type) {
    return send(bhttp::verb::post, path, {}, body, type);
  }
  Result Post(const std::string &path) {
    return send(bhttp::verb::post, path, {}, std::nullopt, "");
  }

 private:
  static std::chrono::milliseconds to_ms(int seconds, int micros) {
    return std::chrono::milliseconds(seconds * 1000 + micros / 1000);
  }

  Result send(bhttp::verb method, const std::string &path, const Headers &headers,
              const std::optional<std::string> &body, const std::string &type) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    net::ip::tcp::endpoint endpoint(net::ip::make_address(host_ == "localhost" ? "127.0.0.1" : host_),
                                    static_cast<unsigned short>(port_));
    auto step = [&](std::chrono::milliseconds limit, auto start) {
      stream.expires_after(limit);
      ec = {};
      start([&](beast::error_code e, auto &&...) { ec = e; });
      io.restart();
      io.run();
      return !ec;
    };
    if (!step(connect_, [&](auto handler) { stream.async_connect(endpoint, handler); })) {
      return {};
    }
    bhttp::request<bhttp::string_body> req(method, path, 11);
    req.set(bhttp::field::host, host_ + ":" + std::to_string(port_));
    req.set(bhttp::field::connection, "close");
    for (const auto &[name, value] : headers) req.insert(name, value);
    if (body) {
      req.set(bhttp::field::content_type, type);
      req.body() = *body;
      req.prepare_payload();
    }
    // Written and read at once: a server may answer before it has read the body.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    if (method == bhttp::verb::head) parser.skip(true);
    stream.expires_after(read_ > write_ ? read_ : write_);
    beast::error_code read_ec;
    bhttp::async_write(stream, req, [](beast::error_code, std::size_t) {});
    bhttp::async_read(stream, buffer, parser,
                      [&](beast::error_code e, std::size_t) { read_ec = e; });
    io.restart();
    io.run();
    if (read_ec) return {};
    const auto &msg = parser.get();
    Response res;
    res.status = static_cast<int>(msg.result_int());
    res.body = msg.body();
    for (const auto &field : msg) {
      res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return Result(std::move(res));
  }

  std::string host_;
  int port_;
  std::chrono::milliseconds connect_{5000}, read_{30000}, write_{30000};
};

// %XX sequences decoded, as a browser reads filename*=UTF-8''...
inline std::string percent_decode(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tqtest::http
