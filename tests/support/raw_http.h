#pragma once
// Raw HTTP over a loopback socket, for requests that no well-behaved client
// would send: malformed bodies, connections dropped half-way, byte-exact
// headers; and, on the same connection, the well-formed requests of an
// ordinary client (Client). Used by the test suites and the fuzz targets
// alike, on POSIX and on Windows.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnquill::testing {

using namespace std::chrono_literals;

// A reply as it came over the wire.
struct RawResponse {
  bool complete = false;  // a whole reply was read (head, and body by its length)
  int status = 0;
  std::string head;  // status line and header lines, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Parses what has been read so far; `complete` tells whether it is a whole reply.
RawResponse parse_response(const std::string &raw);

// One TCP connection to 127.0.0.1:port, from the loopback address `from`
// when one is given (another client, as the server sees it); not connected
// when the connection is refused or not made within `connect_timeout`.
class RawConnection {
 public:
  explicit RawConnection(int port, std::chrono::milliseconds connect_timeout = 30s,
                         const std::string &from = "");
  ~RawConnection();
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool connected() const;

  // Sends all of `data` unless the peer closes first; false then.
  bool send_all(std::string_view data);
  // Sends `data` while reading whatever comes back, so a reply sent before the
  // request has been read whole is not lost. Ends when a whole reply is in, the
  // peer closes, or `timeout` passes. The raw bytes read are returned.
  std::string exchange(std::string_view data, std::chrono::milliseconds timeout = 10s);
  // Reads until a whole reply is in, the peer closes, or `timeout` passes.
  std::string read_reply(std::chrono::milliseconds timeout = 10s);
  // Reads until at least `bytes` more have come (one read may bring up to
  // 64 KiB beyond), the peer closes, or `timeout` passes; how many came. For a
  // client that reads a large reply slowly, a piece at a time.
  std::size_t read_some(std::size_t bytes, std::chrono::milliseconds timeout = 10s);
  // True when the peer closed the connection (or reset it) within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Sends all of `data` (unless sending fails) while reading everything that
  // comes back, until the peer closes or `timeout` passes; true when it closed.
  bool exchange_to_end(std::string_view data, std::chrono::milliseconds timeout);
  // Ends the sending side: the peer reads end-of-stream after what was sent.
  void shutdown_write();
  // Caps the system's buffers of this end (SO_RCVBUF, SO_SNDBUF) and stops
  // their growing, so the peer meets a full socket soon after this side stops
  // reading, or this side soon after the peer does.
  void set_buffer_sizes(int receive, int send);
  // Everything read so far.
  const std::string &received() const { return received_; }
  // Closes the connection at once; with `reset`, as an abort (RST) rather than
  // an orderly end.
  void close(bool reset = false);

 private:
  struct Socket;  // the connection and the I/O context it runs on
  std::unique_ptr<Socket> socket_;
  std::string received_;
};

// One request, sent whole, and its reply.
RawResponse raw_request(int port, std::string_view request,
                        std::chrono::milliseconds timeout = 10s);

// One part of a multipart body: the parameters after "form-data; " (for example
// name="file"; filename="clip.mp4") and its content.
struct Part {
  std::string disposition;
  std::string content;
  std::string extra_headers;  // whole header lines, each ending in "\r\n"
};

std::string multipart_body(std::string_view boundary, const std::vector<Part> &parts);

// A POST with a body of the given type, the length set, and "Connection: close".
std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body);
// The same for the conversion route with a multipart body.
std::string convert_request(std::string_view boundary, const std::vector<Part> &parts);

// GET on `path`; the reply's status, 0 when none came.
int get_status(int port, std::string_view path, std::chrono::milliseconds timeout = 10s);

using Headers = std::vector<std::pair<std::string, std::string>>;
// A whole reply, or nothing when none came (refused, reset, timed out).
using Result = std::optional<RawResponse>;

// Well-formed requests as an ordinary client sends them, for the suites that
// check the replies rather than the wire: one request per connection
// ("Connection: close"), the body's type and length set, a time limit on the
// connecting and one on the exchange. `host` is what the Host header names; the
// connection goes to the loopback address, where the servers under test listen.
class Client {
 public:
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}

  void set_connection_timeout(int seconds, int micros = 0) { connect_ = to_ms(seconds, micros); }
  void set_read_timeout(int seconds, int micros = 0) { read_ = to_ms(seconds, micros); }
  void set_write_timeout(int seconds, int micros = 0) { write_ = to_ms(seconds, micros); }

  Result Get(const std::string &path, const Headers &headers = {}) {
    return send("GET", path, headers, std::nullopt, "");
  }
  Result Options(const std::string &path, const Headers &headers = {}) {
    return send("OPTIONS", path, headers, std::nullopt, "");
  }
  Result Post(const std::string &path, const Headers &headers, const std::string &body,
              const std::string &type) {
    return send("POST", path, headers, body, type);
  }
  Result Post(const std::string &path, const std::string &body, const std::string &type) {
    return send("POST", path, {}, body, type);
  }
  Result Post(const std::string &path) { return send("POST", path, {}, std::nullopt, ""); }

 private:
  static std::chrono::milliseconds to_ms(int seconds, int micros) {
    return std::chrono::milliseconds(seconds * 1000 + micros / 1000);
  }
  Result send(std::string_view method, const std::string &path, const Headers &headers,
              const std::optional<std::string> &body, const std::string &type) const;

  std::string host_;
  int port_;
  std::chrono::milliseconds connect_{5000}, read_{30000}, write_{30000};
};

// %XX sequences decoded, as a browser reads filename*=UTF-8''...
std::string percent_decode(const std::string &text);

}  // namespace tarnquill::testing
