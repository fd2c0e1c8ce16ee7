/*
 * Speaks HTTP/1.1 over a bare loopback socket, so a test decides which bytes go out and when the
 * connection ends. A connection gathers what it reads in received_, and exchange parses that again
 * each round until the response is complete, the peer closes or the time is up. The request
 * builders only make text, which raw_request sends over a connection of its own. An fd_ of -1
 * means not connected, and the methods then return without waiting.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tarnquill::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The size check keeps std::equal within b. The casts are needed because tolower is undefined for
// a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Never below 0, since poll takes a negative timeout as no limit.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// The first match wins. A missing header and an empty one both give "".
std::string RawResponse::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

RawResponse parse_response(const std::string &raw) {
  RawResponse res;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  // Keeps the last header's line end, so every line in head is terminated and the searches below
  // always find one.
  res.head = raw.substr(0, end + 2);
  auto line_end = res.head.find("\r\n");
  auto status_line = res.head.substr(0, line_end);
  // Nine characters up to the status, as in "HTTP/1.1 ", and three digits make 12.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return res;
  res.status = std::atoi(status_line.c_str() + 9);
  for (auto pos = line_end + 2; pos < res.head.size();) {
    auto next = res.head.find("\r\n", pos);
    auto line = res.head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      res.headers.emplace_back(line, "");
      continue;
    }
    auto value = line.substr(colon + 1);
    // A value of nothing but spaces gives npos; the min turns that into erasing it all.
    value.erase(0, std::min(value.find_first_not_of(' '), value.size()));
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  res.body = raw.substr(end + 4);
  auto length = res.header("Content-Length");
  if (length.empty()) {
    // Without either header the response counts as complete once its head is in, like a 204. A
    // Transfer-Encoding is not decoded and never counts as complete, so exchange reads on until
    // the close or the timeout.
    res.complete = res.header("Transfer-Encoding").empty();
    return res;
  }
  auto expected = std::strtoull(length.c_str(), nullptr, 10);
  res.complete = res.body.size() >= expected;
  // Bytes past the length are cut: "helloextra" with length 5 gives "hello".
  if (res.complete) res.body.resize(expected);
  return res;
}

// The socket turns non-blocking only after connect, so connect gives its final result here.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
}

RawConnection::~RawConnection() { close(); }

// A linger time of zero makes the close send a reset and drop unsent data. Setting fd_ to -1 lets
// the destructor follow an explicit close.
void RawConnection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  ::close(fd_);
  fd_ = -1;
}

// The peer reads an end while its reply can still be received.
void RawConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Sends without reading, within 30 s for the whole of data. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a signal that would end the test program.
bool RawConnection::send_all(std::string_view data) {
  auto deadline = Clock::now() + 30s;
  while (!data.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return data.empty();
}

// Sends and reads in one loop, so a reply is seen even when the peer stops taking the body.
// received_ is not cleared: a complete response already in it ends the loop before anything is
// sent.
std::string RawConnection::exchange(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  bool peer_closed = false;
  while (fd_ >= 0 && !peer_closed && !parse_response(received_).complete) {
    // POLLOUT is asked for only while data is left; a writable socket would otherwise wake poll at
    // once, round after round.
    pollfd p{fd_, static_cast<short>(POLLIN | (data.empty() ? 0 : POLLOUT)), 0};
    int left = ms_left(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        peer_closed = true;
      }
    }
    if (!data.empty() && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        data = {};  // the peer stopped reading; what it sent may still be in
      }
    }
  }
  return received_;
}

std::string RawConnection::read_reply(std::chrono::milliseconds timeout) {
  return exchange({}, timeout);
}

// True for an orderly end, a reset or no connection, false when the time runs out. Bytes read
// meanwhile stay in received_.
bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int left = ms_left(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
  return true;
}

RawResponse raw_request(int port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection conn(port);
  return parse_response(conn.exchange(request, timeout));
}

// extra_headers must bring its own line ends, as the blank line follows directly. The line end
// after the content belongs to the next delimiter, not to the content.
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

// The length is the body's real size, 0 included; an empty content_type leaves its header out.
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

// Gives 0 when no status could be read, as when nothing listens on the port.
int get_status(int port, std::string_view path, std::chrono::milliseconds timeout) {
  std::string req = "GET ";
  req += path;
  req += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return raw_request(port, req, timeout).status;
}

}  // namespace tarnquill::testing
