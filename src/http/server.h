#pragma once
// An HTTP/1.1 server that knows no route: the application registers handlers.
// One I/O thread serves every connection; handlers that may block run on a
// small pool of worker threads. Every request and every reply carries the
// cross-origin headers, and preflight requests are answered on every path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/tempfile.h"

namespace tarnquill::http {

using namespace std::chrono_literals;

// Bounds on what one connection may cost, after nginx's defaults.
struct Limits {
  std::size_t max_head = 32 * 1024;                 // request line and header lines
  std::chrono::milliseconds head_timeout = 30s;     // the whole head, from accept or the last reply
  std::chrono::milliseconds body_idle = 60s;        // a body (or a reply) that moves no byte this long ends
  // A reply must go out at this many bytes a second at least, counted over
  // each window: a download that nobody reads ends, and what it holds (its
  // file, its buffers) with it, however it trickles.
  std::uint64_t send_floor = 64 * 1024;
  std::chrono::milliseconds send_window = 60s;
  std::chrono::milliseconds keep_alive = 5s;        // idle between requests
  std::chrono::milliseconds linger_total = 30s;     // reading a refused body, in all
  std::chrono::milliseconds linger_idle = 5s;       // ... and without any data
  // Beyond these a lingering connection is read no more until its time ends:
  std::size_t linger_bytes = 4 * 1024 * 1024;       // bytes read so, per connection;
  std::size_t max_lingering = 16;                   // connections read so at once;
  std::uint64_t linger_rate = 32 * 1024 * 1024;     // bytes a second read so by all of them
  std::size_t max_connections = 512;                // beyond: the longest idle closed, or the new one
  std::size_t max_per_client = 64;                  // from one address (a LAN has few hosts), likewise
  std::size_t worker_threads = 16;                  // for handlers that may block
  // A file's bytes go out straight from the file where the system can
  // (platform::file_send_supported); off, they are read and written in pieces,
  // as on every other system.
  bool system_file_send = true;
};

// The head of a request.
struct Request {
  std::string method;  // as sent, e.g. "GET"; HEAD is routed as GET
  std::string target;  // path and query
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;  // the body's length, when known
  bool chunked = false;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

// A reply: a status, headers, and a body held in memory or read from an open
// file. Content-Length is set by the server.
struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body` when set; closed once sent or when the client leaves.
  std::optional<platform::ReadFile> file;
  bool close = false;  // end the connection after this reply
  // Called on the I/O thread as the body goes out (bytes so far), and once at
  // the end (`whole` false when the client left first).
  std::function<void(std::uint64_t sent)> on_sent;
  std::function<void(bool whole)> on_done;
  // Nothing goes out: the connection ends without an answer (for a request
  // whose program is ending). Only from a handler on a worker thread.
  bool no_reply = false;

  void set_header(std::string name, std::string value);
  static Response none();
};

// The body of one request to an upload route, taken as it arrives. An upload
// that is destroyed before its on_complete ran was not finished: it releases
// what it holds.
class Upload {
 public:
  // What on_data says about the bytes it was given: take more, or wait until
  // the upload calls the `resume` it was given (it is behind, e.g. with its
  // disk writes), the socket unread meanwhile.
  enum class Flow { more, wait };

  virtual ~Upload() = default;
  // Once, on the I/O thread, before any body byte. `resume` may be called from
  // any thread, and only after on_data said Flow::wait.
  virtual void on_begin(std::function<void()> resume) { (void)resume; }
  // Body bytes, on the I/O thread, valid during the call. A reply returned here
  // ends the request at once: it goes out with "Connection: close", and the
  // rest of the body is read and thrown away for a bounded time.
  virtual std::variant<Flow, Response> on_data(std::string_view bytes) = 0;
  // The body has arrived whole; runs on a worker thread and may block.
  virtual Response on_complete() = 0;
  // The body stopped arriving for longer than the limit, with the client still
  // there: the reply to send (with "Connection: close"). On the I/O thread.
  virtual Response on_stalled() = 0;
  // The client went away before the reply was sent, during the body or while
  // on_complete runs (which it should then end). On the I/O thread; never blocks.
  virtual void on_gone() = 0;
};

// A plain route's handler: the reply to the head.
using Handler = std::function<Response(const Request &)>;
// An upload route's handler, on a worker thread: a refusal decided on the head
// alone (sent before any body is read, and without "100 Continue"), or the
// receiver of the body.
using UploadHandler =
    std::function<std::variant<Response, std::unique_ptr<Upload>>(const Request &)>;

// How a plain handler runs: on the I/O thread (it must be quick and never
// block) or on a worker thread.
enum class Runs { on_io_thread, on_worker };

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Routes are fixed paths; register them before listening.
  void get(std::string path, Handler handler, Runs runs = Runs::on_io_thread);
  void post_upload(std::string path, UploadHandler handler);

  // Binds and listens; port 0 picks a free one. The listening socket may be
  // bound again at once after a restart but never shared with another server.
  // Returns the error when the address cannot be had.
  std::error_code listen(const std::string &address, unsigned short port);
  unsigned short port() const;

  // Serves on the calling thread until stop().
  void run();
  // From any thread: closes the listening socket and every connection; run()
  // returns once the handlers in progress have come back.
  void stop();

  struct State;  // the I/O context, routes and connections

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarnquill::http
