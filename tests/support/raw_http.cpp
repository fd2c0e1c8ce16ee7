/*
 * Speaks HTTP/1.x as raw bytes over loopback TCP: it builds requests, sends them while reading the
 * reply, and parses what came back. A RawConnection call that waits starts operations on its
 * Socket, and run_until drives them until they finish or the deadline passes, so the call blocks
 * and leaves nothing pending. Bytes read gather in received_, which is never cleared, and
 * whole_reply looks at them to end a wait early. raw_request and Client::send open a connection
 * for one exchange and hand its bytes to parse_response.
 */
#include "raw_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <array>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "text/ascii.h"

namespace tarnquill::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using text::iequals;

}  // namespace

std::string RawResponse::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

// Tells an absent header from an empty one, which header() returns alike as "".
bool RawResponse::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto &field) { return iequals(field.first, name); });
}

// Fills the result as far as the bytes go: without a blank line it stays at its defaults, and with
// a body cut short it holds the status, the headers and the partial body, but `complete` is false.
RawResponse parse_response(const std::string &raw) {
  RawResponse res;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  // One line break is kept, so every line in `head` ends in CRLF and the searches below always
  // find one.
  res.head = raw.substr(0, end + 2);
  auto line_end = res.head.find("\r\n");
  auto status_line = res.head.substr(0, line_end);
  // Twelve characters are the least that hold a status, as in "HTTP/1.1 200", whose digits start
  // at index 9.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return res;
  res.status = std::atoi(status_line.c_str() + 9);
  for (auto pos = line_end + 2; pos < res.head.size();) {
    auto next = res.head.find("\r\n", pos);
    auto line = res.head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon is kept whole as a name, so a test can still see it.
      res.headers.emplace_back(line, "");
      continue;
    }
    auto value = line.substr(colon + 1);
    // For a value of blanks alone the search gives npos, which min turns into the value's size, so
    // all of it is erased.
    value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  res.body = raw.substr(end + 4);
  auto length = res.header("Content-Length");
  if (length.empty()) {
    // With no length given, the head alone makes a whole reply, unless Transfer-Encoding is
    // present: chunks are not decoded here, so such a reply is not marked complete.
    res.complete = res.header("Transfer-Encoding").empty();
    return res;
  }
  auto expected = std::strtoull(length.c_str(), nullptr, 10);
  res.complete = res.body.size() >= expected;
  // Bytes past the stated length are cut: with a length of 5, "hello!!" becomes "hello".
  if (res.complete) res.body.resize(expected);
  return res;
}

namespace {

// parse_response(raw).complete, reading the head alone: a reply's body may be
// megabytes, and this is asked after every read.
bool whole_reply(const std::string &raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto head = parse_response(raw.substr(0, end + 4));
  const auto length = head.header("Content-Length");
  if (length.empty()) return head.complete;
  return raw.size() - (end + 4) >= std::strtoull(length.c_str(), nullptr, 10);
}

}  // namespace

// Every wait is a set of asynchronous operations run on the connection's own
// context until they end or the deadline passes; then what is pending is
// cancelled and run to its end, so no handler outlives the call. The loops
// below start no further operation once the wait is over (`over`): a handler
// already queued when the cancel came would otherwise start one that nothing
// cancels.
struct RawConnection::Socket {
  // Declared before `socket`, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  std::array<char, 65536> buffer;
  bool over = false;

  void run_until(Clock::time_point deadline) {
    // A context that has run out of work stays stopped until restarted, so both runs need this.
    // The second run lets cancelled handlers finish while the caller's locals they refer to still
    // exist.
    io.restart();
    io.run_until(deadline);
    end_wait();
    io.restart();
    io.run();
    // Cleared last, so that the next call can start operations again.
    over = false;
  }

  void end_wait() {
    over = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  // Sends the rest of `data`, until sending fails.
  void write(std::string_view &data, bool &failed) {
    if (over || data.empty()) return;
    socket.async_write_some(asio::buffer(data.data(), data.size()),
                            [this, &data, &failed](boost::system::error_code ec, std::size_t n) {
                              // The caller's own view shrinks by what was sent: of 10 bytes with 4
                              // sent, 6 remain in `data`. send_all relies on this to see whether
                              // everything went out.
                              data.remove_prefix(n);
                              if (ec) failed = true;
                              if (!failed) write(data, failed);
                            });
  }

  // Appends what comes in to `received` until the peer closes, or `enough`
  // says so; `closed` is set when the peer closed or reset the connection.
  void read(std::string &received, std::function<bool()> enough, bool &closed) {
    if (over) return;
    socket.async_read_some(asio::buffer(buffer), [this, &received, enough = std::move(enough),
                                                  &closed](boost::system::error_code ec,
                                                           std::size_t n) {
      received.append(buffer.data(), n);
      // An aborted read comes from end_wait and not from the peer, so it does not count as closed.
      if (ec && ec != asio::error::operation_aborted) closed = true;
      // Ending the wait also cancels a write still pending, so exchange returns once the reply is
      // in.
      if (closed || enough()) return end_wait();
      read(received, enough, closed);
    });
  }

  // Keeps the socket out of child processes the test starts (the server under
  // test runs ffmpeg), so closing it here closes the connection.
  void keep_from_children() {
#ifdef _WIN32
    SOCKET handle = socket.native_handle();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  }
};

RawConnection::RawConnection(int port, std::chrono::milliseconds connect_timeout,
                             const std::string &from)
    : socket_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  tcp::endpoint server(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  socket_->socket.open(tcp::v4(), ec);
  // Port 0 lets the system pick one; text in `from` that is no address makes make_address throw.
  if (!ec && !from.empty()) socket_->socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
  if (!ec) {
    socket_->keep_from_children();
    ec = asio::error::timed_out;
    socket_->socket.async_connect(server, [&ec](boost::system::error_code e) { ec = e; });
    socket_->run_until(Clock::now() + connect_timeout);
  }
  // Closing the socket is how failure is reported, since connected() only asks whether it is open.
  if (ec) socket_->socket.close(ec);
}

RawConnection::~RawConnection() { close(); }

// Speaks of this side only: the socket stays open after the peer closes, until close() is called.
// wait_closed tells about the peer.
bool RawConnection::connected() const { return socket_->socket.is_open(); }

void RawConnection::close(bool reset) {
  if (!connected()) return;
  boost::system::error_code ignored;
  // No lingering: the close sends a reset instead of the orderly end.
  if (reset) socket_->socket.set_option(tcp::socket::linger(true, 0), ignored);
  socket_->socket.close(ignored);
}

void RawConnection::shutdown_write() {
  boost::system::error_code ignored;
  if (connected()) socket_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void RawConnection::set_buffer_sizes(int receive, int send) {
  if (!connected()) return;
  boost::system::error_code ignored;
  socket_->socket.set_option(asio::socket_base::receive_buffer_size(receive), ignored);
  socket_->socket.set_option(asio::socket_base::send_buffer_size(send), ignored);
}

bool RawConnection::send_all(std::string_view data) {
  if (!connected()) return data.empty();
  bool failed = false;
  socket_->write(data, failed);
  // At the deadline a pending write is cancelled, which sets `failed`, so a partial send returns
  // false.
  socket_->run_until(Clock::now() + 30s);
  return !failed && data.empty();
}

std::string RawConnection::exchange(std::string_view data, std::chrono::milliseconds timeout) {
  // A whole reply already held is returned without sending `data`, so a second request on the same
  // connection does not go out through here.
  if (!connected() || whole_reply(received_)) return received_;
  // Sending stops with the reading, and a failed send stops only the sending:
  // the peer may have stopped reading after its reply, still to be read.
  bool closed = false, send_failed = false;
  socket_->write(data, send_failed);
  socket_->read(received_, [this] { return whole_reply(received_); }, closed);
  socket_->run_until(Clock::now() + timeout);
  return received_;
}

std::string RawConnection::read_reply(std::chrono::milliseconds timeout) {
  // With nothing to send, write starts no operation, so exchange only reads.
  return exchange({}, timeout);
}

std::size_t RawConnection::read_some(std::size_t bytes, std::chrono::milliseconds timeout) {
  if (!connected()) return 0;
  const auto before = received_.size();
  bool closed = false;
  // Counts only what this call adds, so bytes held from earlier calls do not satisfy it.
  socket_->read(received_, [&] { return received_.size() - before >= bytes; }, closed);
  socket_->run_until(Clock::now() + timeout);
  return received_.size() - before;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  if (!connected()) return true;
  bool closed = false;
  // Nothing is ever enough, so only the peer's close or the deadline ends the wait; what arrives
  // meanwhile is still added to received_.
  socket_->read(received_, [] { return false; }, closed);
  socket_->run_until(Clock::now() + timeout);
  return closed;
}

bool RawConnection::exchange_to_end(std::string_view data, std::chrono::milliseconds timeout) {
  if (!connected()) return true;
  bool closed = false, send_failed = false;
  socket_->write(data, send_failed);
  socket_->read(received_, [] { return false; }, closed);
  socket_->run_until(Clock::now() + timeout);
  return closed;
}

RawResponse raw_request(int port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  return parse_response(conn.exchange(request, timeout));
}

// With boundary "b" and one part this gives "--b", the part's headers, a blank line, the content
// and "--b--", each ended by CRLF. Contents are not searched for the boundary, so the caller must
// choose one that they do not hold.
std::string multipart_body(std::string_view boundary, const std::vector<Part> &parts) {
  std::string body;
  for (const auto &part : parts) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; ";
    body += part.disposition;
    body += "\r\n";
    body += part.extra_headers;
    body += "\r\n";
    body += part.content;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body) {
  std::string req = "POST ";
  req += path;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) {
    req += "Content-Type: ";
    req += content_type;
    req += "\r\n";
  }
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

std::string convert_request(std::string_view boundary, const std::vector<Part> &parts) {
  return post_request("/api/convert",
                      "multipart/form-data; boundary=" + std::string(boundary),
                      multipart_body(boundary, parts));
}

int get_status(int port, std::string_view path, std::chrono::milliseconds timeout) {
  std::string req = "GET ";
  req += path;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The status comes from the head, so it is returned even when the body was cut short.
  return raw_request(port, req, timeout).status;
}

Result Client::send(std::string_view method, const std::string &path, const Headers &headers,
                    const std::optional<std::string> &body, const std::string &type) const {
  std::string req(method);
  req += " " + path + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
         "\r\nConnection: close\r\n";
  for (const auto &[name, value] : headers) {
    // A body's own type and length take the place of any given.
    if (body && (iequals(name, "Content-Type") || iequals(name, "Content-Length"))) continue;
    req += name + ": " + value + "\r\n";
  }
  if (body) {
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  req += "\r\n";
  if (body) req += *body;

  RawConnection conn(port_, connect_);
  if (!conn.connected()) return std::nullopt;
  // Sending and reading share one wait, so the longer of the two limits bounds both together: 30 s
  // by default, connecting not included.
  auto res = parse_response(conn.exchange(req, std::max(read_, write_)));
  // A reply cut short, or one with Transfer-Encoding and no length, counts as none.
  if (!res.complete) return std::nullopt;
  return res;
}

std::string percent_decode(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are checked first because stoi throws on text that is no number. "%20" becomes a
    // space, while "%zz", or "%2" at the end, is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tarnquill::testing
