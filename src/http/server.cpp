#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <list>
#include <map>
#include <sstream>

#include "http/deadline.h"
#include "platform/socket.h"
#include "text/ascii.h"

namespace tarnquill::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using text::iequals;

// Bytes asked for per read of a head, or while a handler runs.
constexpr std::size_t HEAD_READ = 4096;
// Body bytes asked for per read. Under Wine every read costs round trips to
// Wine's server: 1 MiB reads (from a receive buffer that holds that much, see
// set_listen_socket_options) took a 512 MiB upload from 1.7 to about 1.1 s.
#if defined(_WIN32)
constexpr std::size_t BODY_READ = 1024 * 1024;
#else
constexpr std::size_t BODY_READ = 256 * 1024;
#endif
// A chunk's size line, or the trailer section, that does not end within this
// is refused: nothing a client sends is held without bound.
constexpr std::size_t CHUNK_LINE_LIMIT = 8 * 1024;
// A download goes out in pieces of up to this size: read by the server and
// written, or sent by the system straight from the file where it can. Under
// Wine every write, and every wait for the socket, costs round trips to Wine's
// server: 4 MiB pieces, with the next read while one is sent, made a 139 MB
// download about three times as fast as 1 MiB pieces read in turn.
constexpr std::size_t SEND_PIECE = 4 * 1024 * 1024;
// asio's own completion conditions hand the socket at most 64 KiB per call: a
// piece goes to the system whole instead, in as few calls as the socket takes.
std::size_t whole_piece(const beast::error_code &ec, std::size_t) { return ec ? 0 : SEND_PIECE; }
// Bytes read only to be thrown away (a refused body, what follows an upload
// beyond a head's size) go to one buffer of this size, shared by every
// connection: the I/O thread reads into it one connection at a time.
constexpr std::size_t DISCARD_BUFFER = 64 * 1024;
// Out of file descriptors, the acceptor waits this long before it tries again.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

#if defined(_WIN32)
using native_file = beast::file_win32;
#else
using native_file = beast::file_posix;
#endif

native_file::native_handle_type to_native_file(std::intptr_t handle) {
#if defined(_WIN32)
  return reinterpret_cast<native_file::native_handle_type>(handle);
#else
  return static_cast<native_file::native_handle_type>(handle);
#endif
}

std::intptr_t from_native_file(native_file::native_handle_type handle) {
#if defined(_WIN32)
  return reinterpret_cast<std::intptr_t>(handle);
#else
  return static_cast<std::intptr_t>(handle);
#endif
}

struct Route {
  Handler handler;
  Runs runs = Runs::on_io_thread;
  UploadHandler upload;
};

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

Response Response::none() {
  Response res;
  res.no_reply = true;
  return res;
}

void Response::set_header(std::string name, std::string value) {
  for (auto &[key, old] : headers) {
    if (iequals(key, name)) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

class Session;

struct Server::State {
  explicit State(Limits l)
      : limits(l), workers(l.worker_threads), acceptor(io), backoff(io), discard(DISCARD_BUFFER) {}

  Limits limits;
  // Counted by the sessions, which may end while the I/O context goes away.
  std::size_t open_connections = 0;
  std::list<std::weak_ptr<Session>> sessions;  // only touched on the I/O thread
  bool stopped = false;
  std::map<std::string, Route, std::less<>> get_routes, post_routes;
  net::io_context io{1};
  net::thread_pool workers;
  tcp::acceptor acceptor;
  net::steady_timer backoff;
  std::vector<char> discard;
  // Keeps run() going until stop().
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;

  void accept();
};

namespace {

// Every reply the server makes up itself.
Response reply(unsigned status, bool close = false) {
  Response res;
  res.status = status;
  res.close = close;
  return res;
}

// A handler that fails answers its one request with a server error; serving
// goes on.
template <typename F>
auto guarded(F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return reply(500);
  }
}

Response preflight(const Request &req) {
  auto res = reply(204);
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  if (auto requested = req.header("Access-Control-Request-Headers"); !requested.empty()) {
    res.set_header("Access-Control-Allow-Headers", requested);
  }
  if (req.header("Access-Control-Request-Private-Network") == "true") {
    res.set_header("Access-Control-Allow-Private-Network", "true");
  }
  res.set_header("Access-Control-Max-Age", "86400");
  return res;
}

using request_parser = bhttp::request_parser<bhttp::empty_body>;

// RFC 9112: a request whose framing cannot be trusted is answered 400 and the
// connection ends, so no byte of its body is ever taken for a request.
bool framing_is_sound(const request_parser &parser) {
  const auto &head = parser.get();
  const auto hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (head.version() >= 11 && hosts != 1)) return false;
  if (head.find(bhttp::field::transfer_encoding) != head.end()) {
    // Only chunked, as the last coding, frames a body; HTTP/1.0 has none.
    if (head.version() < 11 || !parser.chunked()) return false;
  }
  return true;
}

// The body of one request, decoded from the bytes read ahead of it: by its
// length, or chunk by chunk through the parser. Body bytes go to the sink as
// they are decoded; the sink says whether to go on.
class BodyReader {
 public:
  enum class Result { need_bytes, done, stopped, bad_framing };
  BodyReader() = default;
  BodyReader(const BodyReader &) = delete;
  BodyReader &operator=(const BodyReader &) = delete;
  using Sink = std::function<bool(std::string_view)>;

  void start(request_parser &parser, bool chunked, std::uint64_t length, Sink sink) {
    parser_ = &parser;
    chunked_ = chunked;
    remaining_ = length;
    sink_ = std::move(sink);
    if (!chunked_) return;
    parser.eager(true);
    parser.on_chunk_body(on_chunk_);
  }

  // Decodes what `in` holds, consuming it.
  Result decode(beast::flat_buffer &in) {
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
      beast::error_code ec;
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

  bool done() const { return chunked_ ? parser_->is_done() : remaining_ == 0; }

  // How much the next read may bring.
  std::size_t read_size() const {
    return chunked_ ? BODY_READ
                    : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, BODY_READ));
  }

 private:
  request_parser *parser_ = nullptr;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  Sink sink_;
  bool stopped_ = false;
  // The parser holds it by reference.
  std::function<std::size_t(std::uint64_t, beast::string_view, beast::error_code &)> on_chunk_ =
      [this](std::uint64_t, beast::string_view bytes, beast::error_code &ec) {
        if (!sink_(std::string_view(bytes.data(), bytes.size()))) {
          // Taken, but no further: the parser stops here and goes on later.
          stopped_ = true;
          ec = bhttp::error::need_buffer;
        }
        return bytes.size();
      };
};

// One reply on its way out: the head (with a body held in memory), then a
// file's content read in large pieces.
class Outgoing {
 public:
  Outgoing(Response res, unsigned version, bool close_after, bool linger, bool head_only)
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
      file_.native_handle(to_native_file(res_.file->release()));
      res_.file.reset();
    }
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

  Response &response() { return res_; }
  bool close_after() const { return close_after_; }
  bool linger() const { return linger_; }
  std::uint64_t body_sent() const { return sent_; }

  // True when the next bytes are the file's.
  bool file_next() const { return head_sent_ && file_left_ > 0; }
  std::intptr_t file_handle() { return from_native_file(file_.native_handle()); }
  std::uint64_t file_offset() const { return file_size_ - file_left_; }
  std::uint64_t file_left() const { return file_left_; }

  // The next bytes to write; none when everything is out. A file that cannot
  // be read sets `ec`.
  std::optional<net::const_buffer> next(beast::error_code &ec) {
    if (!head_sent_) return net::buffer(head_);
    if (file_left_ == 0) return std::nullopt;
    if (ready_ == 0 && !read_error_) ready_ = read_piece(current_, file_left_);
    if (read_error_) {
      ec = read_error_;
      return std::nullopt;
    }
    return net::buffer(pieces_[current_].get(), ready_);
  }

  // While the piece that next() gave is on its way, the one after it is read
  // into the other buffer: the disk and the socket work at once.
  void read_ahead() {
    if (!head_sent_ || ahead_ != 0 || read_error_ || file_left_ <= ready_) return;
    ahead_ = read_piece(1 - current_, file_left_ - ready_);
  }

  // `n` bytes of what next() gave went out; true when body bytes did.
  bool written(std::size_t n) {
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
    current_ = 1 - current_;
    ready_ = ahead_;
    ahead_ = 0;
    return true;
  }

  // Tells the response's owner once how the sending ended.
  void done(bool whole) {
    if (!res_.on_done) return;
    auto done = std::move(res_.on_done);
    res_.on_done = nullptr;
    done(whole);
  }

 private:
  Response res_;
  bool close_after_, linger_;
  std::string head_;
  bool head_sent_ = false;
  std::uint64_t memory_body_ = 0;
  native_file file_;
  std::uint64_t file_size_ = 0, file_left_ = 0;
  std::unique_ptr<char[]> pieces_[2];
  int current_ = 0;                        // the buffer next() hands out
  std::size_t ready_ = 0, ahead_ = 0;      // bytes read into it, and into the other
  beast::error_code read_error_;
  std::uint64_t sent_ = 0;

  // Reads the file's next piece, of at most `left` bytes, into buffer `slot`.
  std::size_t read_piece(int slot, std::uint64_t left) {
    if (!pieces_[slot]) pieces_[slot] = std::make_unique<char[]>(SEND_PIECE);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, SEND_PIECE));
    const auto got = file_.read(pieces_[slot].get(), want, read_error_);
    if (!read_error_ && got == 0) read_error_ = bhttp::error::partial_message;
    return read_error_ ? 0 : got;
  }
};

}  // namespace

// One connection: its socket, read-ahead buffer, parser and deadline, and the
// request in progress. Every step runs on the I/O thread; `phase_` says which
// step the connection is in.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::State &server)
      : socket_(std::move(socket)), server_(server),
        deadline_(socket_.get_executor(), socket_), ready_at_(Clock::now()) {}

  ~Session() { --server_.open_connections; }

  void start() { next_request(); }

  // The server stops: the connection ends, and a request in progress with it.
  void shut() {
    client_gone();
    close();
  }

 private:
  enum class Phase {
    head,         // reading a request's head
    dispatching,  // an upload route decides on the head
    body,         // reading the body into the upload
    working,      // a handler makes the reply
    writing,      // the reply goes out
    lingering,    // a refused body is read and dropped, then the connection ends
    closed,
  };

  const Limits &limits() const { return server_.limits; }
  void arm(Clock::time_point at) { deadline_.arm(at, shared_from_this()); }

  // --- The head --------------------------------------------------------------

  // The whole head is due within the head time of the accept or of the last
  // reply; after a reply the first byte is due within the keep-alive time.
  void next_request() {
    phase_ = Phase::head;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_head));
    parser_->body_limit(boost::none);
    if (buffer_.capacity() > 2 * HEAD_READ && buffer_.size() == 0) buffer_.shrink_to_fit();
    head_due_ = ready_at_ + limits().head_timeout;
    parse_head();
  }

  void parse_head() {
    // Empty lines before a request line are skipped.
    while (!parser_->got_some() && buffer_.size() > 0) {
      const char c = *static_cast<const char *>(buffer_.data().data());
      if (c != '\r' && c != '\n') break;
      buffer_.consume(1);
    }
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec) return on_head();
      if (ec != bhttp::error::need_more) return bad_head(ec);
    }
    auto due = head_due_;
    if (!first_request_ && !parser_->got_some() && buffer_.size() == 0) {
      due = std::min(due, ready_at_ + limits().keep_alive);
    }
    arm(due);
    socket_.async_read_some(buffer_.prepare(HEAD_READ),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->close();  // timed out, left or stopped
                              self->parse_head();
                            });
  }

  void bad_head(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // 414 when the request line itself did not fit.
      return refuse(reply(parser_->get().target().empty() ? 414 : 431, true));
    }
    refuse(reply(400, true));
  }

  void on_head() {
    first_request_ = false;
    const auto &head = parser_->get();
    version_ = head.version();
    request_ = Request{};
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    request_.path = request_.target.substr(0, request_.target.find('?'));
    for (const auto &field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_.chunked = parser_->chunked();
    if (auto length = parser_->content_length()) request_.content_length = *length;
    keep_alive_ = head.keep_alive();
    head_only_ = head.method() == bhttp::verb::head;
    // An HTTP/1.0 client does not know "100 Continue".
    expects_continue_ = version_ >= 11 && iequals(request_.header("Expect"), "100-continue");
    body_unread_ = request_.has_body();
    if (!framing_is_sound(*parser_)) return refuse(reply(400, true));
    dispatch();
  }

  // --- Routing ---------------------------------------------------------------

  void dispatch() {
    const auto method = parser_->get().method();
    if (method == bhttp::verb::options) return answer(preflight(request_));

    const Route *route = nullptr;
    auto find = [&](const auto &routes) {
      auto it = routes.find(request_.path);
      if (it != routes.end()) route = &it->second;
    };
    if (method == bhttp::verb::get || method == bhttp::verb::head) find(server_.get_routes);
    if (method == bhttp::verb::post) find(server_.post_routes);
    if (route == nullptr) return answer(reply(404));

    if (route->upload) return decide_upload(route->upload);
    if (route->runs == Runs::on_io_thread) {
      return answer(guarded([&] { return route->handler(request_); }));
    }
    run_on_worker([handler = route->handler, req = request_] { return handler(req); });
  }

  // A reply; a body not read yet is thrown away after it, and the connection
  // ends.
  void answer(Response res) {
    if (body_unread_) return refuse(std::move(res));
    send(std::move(res));
  }

  // The upload route decides on the head, on a worker thread.
  void decide_upload(const UploadHandler &handler) {
    phase_ = Phase::dispatching;
    watch_client();
    net::post(server_.workers, [self = shared_from_this(), handler, req = request_,
                                guard = net::make_work_guard(server_.io)]() mutable {
      auto decision = guarded([&] { return handler(req); });
      auto executor = self->socket_.get_executor();
      net::post(executor, [self = std::move(self), decision = std::move(decision)]() mutable {
        self->on_upload_decision(std::move(decision));
      });
    });
  }

  void on_upload_decision(std::variant<Response, std::unique_ptr<Upload>> decision) {
    if (auto *refusal = std::get_if<Response>(&decision)) return on_reply(std::move(*refusal));
    auto upload = std::move(std::get<std::unique_ptr<Upload>>(decision));
    if (phase_ == Phase::closed) return upload->on_gone();
    upload_ = std::move(upload);
    // Resumes once the watching read has ended.
    if (watching_) return cancel_watch();
    begin_body();
  }

  // A handler on a worker thread, with the connection watched meanwhile. The
  // work guard keeps the I/O thread running until the reply is back; the
  // session is handed back to it, so it always ends on the I/O thread.
  void run_on_worker(std::function<Response()> work) {
    phase_ = Phase::working;
    watch_client();
    net::post(server_.workers, [self = shared_from_this(), work = std::move(work),
                                guard = net::make_work_guard(server_.io)]() mutable {
      auto res = guarded(work);
      work = nullptr;  // what the work holds goes on the worker thread
      auto executor = self->socket_.get_executor();
      net::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
        self->on_reply(std::move(res));
      });
    });
  }

  void on_reply(Response res) {
    if (phase_ == Phase::closed || res.no_reply) {
      if (res.on_done) res.on_done(false);
      // No answer at all: the connection just ends.
      return close();
    }
    pending_ = std::move(res);
    if (watching_) return cancel_watch();
    send_pending();
  }

  void send_pending() {
    auto res = std::move(*pending_);
    pending_.reset();
    answer(std::move(res));
  }

  // --- Watching the client while a handler runs ------------------------------

  // Nothing is expected from the client meanwhile; a read notices when it
  // leaves, whatever it sends. Bytes of a next request (or of the body, while
  // the upload route decides) are kept up to a head's size; beyond that, after
  // an upload, they are dropped and the connection ends after the reply.
  void watch_client() {
    deadline_.disarm();
    if (phase_ == Phase::dispatching && buffer_.size() >= limits().max_head) return;
    watching_ = true;
    auto into = discarding_ ? net::buffer(server_.discard) : buffer_.prepare(HEAD_READ);
    socket_.async_read_some(into, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_watch(ec, n);
    });
  }

  void cancel_watch() {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (!discarding_) buffer_.commit(n);
    if (phase_ == Phase::closed) return;
    if (ec && ec != net::error::operation_aborted) return lost();
    // The read may have ended with data just as it was cancelled.
    if (upload_) return begin_body();
    if (pending_) return send_pending();
    if (phase_ == Phase::working && !discarding_ && buffer_.size() > limits().max_head) {
      discarding_ = true;
      close_after_reply_ = true;
      buffer_.consume(buffer_.size());
    }
    watch_client();
  }

  // --- The body --------------------------------------------------------------

  void begin_body() {
    phase_ = Phase::body;
    upload_->on_begin([weak = weak_from_this(), executor = socket_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->on_resume();
      });
    });
    body_.start(*parser_, request_.chunked, request_.content_length.value_or(0),
                [this](std::string_view bytes) { return take(bytes); });
    if (!expects_continue_ || !body_unread_) return read_body();
    static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(Clock::now() + limits().body_idle);
    net::async_write(socket_, net::buffer(continue_line),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->lost();
                       self->read_body();
                     });
  }

  // Decodes what has been read, then reads on; the idle deadline starts again
  // with every read that brings bytes.
  void read_body() {
    const auto result = body_.decode(buffer_);
    if (early_) {
      auto res = std::move(*early_);
      early_.reset();
      return refuse(std::move(res));
    }
    switch (result) {
      case BodyReader::Result::done:
        return body_arrived();
      case BodyReader::Result::stopped:
        // The upload is behind: nothing is read until it resumes, unless the
        // body is already whole. No operation holds the session meanwhile.
        if (body_.done()) return body_arrived();
        paused_ = shared_from_this();
        deadline_.disarm();
        return;
      case BodyReader::Result::bad_framing:
        return refuse(reply(400, true));
      case BodyReader::Result::need_bytes:
        break;
    }
    arm(Clock::now() + limits().body_idle);
    socket_.async_read_some(buffer_.prepare(body_.read_size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_body_bytes(ec, n);
                            });
  }

  void on_body_bytes(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (phase_ == Phase::closed) return;
    if (ec == net::error::operation_aborted && deadline_.expired()) return stalled();
    if (ec) return lost();
    read_body();
  }

  // Hands body bytes to the upload; false when it wants no more for now.
  bool take(std::string_view bytes) {
    if (bytes.empty()) return true;
    auto said = upload_->on_data(bytes);
    if (auto *res = std::get_if<Response>(&said)) {
      early_ = std::move(*res);
      return false;
    }
    return std::get<Upload::Flow>(said) == Upload::Flow::more;
  }

  void on_resume() {
    if (phase_ != Phase::body || !paused_) return;
    auto self = std::move(paused_);
    read_body();
  }

  void stalled() {
    auto res = upload_->on_stalled();
    refuse(std::move(res));
  }

  void body_arrived() {
    body_unread_ = false;
    std::shared_ptr<Upload> upload(std::move(upload_));
    running_ = upload;
    run_on_worker([upload] { return upload->on_complete(); });
  }

  // --- The reply -------------------------------------------------------------

  // The reply, then the connection goes on to the next request or ends.
  void send(Response res) {
    const bool close_after = res.close || !keep_alive_ || close_after_reply_;
    write(std::move(res), close_after, false);
  }

  // A reply sent before the body was read: the connection ends after it, and
  // the body is read and thrown away for a while first, so the client sees the
  // reply instead of a reset.
  void refuse(Response res) {
    upload_.reset();
    write(std::move(res), true, true);
  }

  void write(Response res, bool close_after, bool linger) {
    phase_ = Phase::writing;
    out_.emplace(std::move(res), version_, close_after, linger, head_only_);
    write_next();
  }

  void write_next() {
    if (out_->file_next() && limits().system_file_send && platform::file_send_supported()) {
      return send_file_piece();
    }
    beast::error_code ec;
    auto piece = out_->next(ec);
    if (ec) return lost();  // the file cannot be read: the reply cannot be whole
    if (!piece) return on_written();
    arm(Clock::now() + limits().body_idle);
    net::async_write(socket_, *piece, whole_piece,
                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                       if (ec) return self->lost();
                       if (self->out_->written(n) && self->out_->response().on_sent) {
                         self->out_->response().on_sent(self->out_->body_sent());
                       }
                       self->write_next();
                     });
    out_->read_ahead();
  }

  // The system sends the file's next piece straight from the file once the
  // socket can take more.
  void send_file_piece() {
    arm(Clock::now() + limits().body_idle);
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return lost();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->lost();
      auto &out = *self->out_;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.file_left(), SEND_PIECE));
      const auto sent = platform::send_file(
          static_cast<platform::native_socket>(self->socket_.native_handle()), out.file_handle(),
          out.file_offset(), want);
      if (sent.error != 0 || (sent.bytes == 0 && !sent.would_block)) return self->lost();
      if (sent.bytes > 0) {
        out.written(sent.bytes);
        if (out.response().on_sent) out.response().on_sent(out.body_sent());
      }
      self->write_next();
    });
  }

  void on_written() {
    deadline_.disarm();
    out_->done(true);
    const bool linger = out_->linger(), close_after = out_->close_after();
    out_.reset();
    running_.reset();
    if (linger) return this->linger();
    if (close_after) return graceful_close();
    ready_at_ = Clock::now();
    next_request();
  }

  // --- Ending ----------------------------------------------------------------

  // The client left (or cannot be served any further) before its reply was
  // out: whoever works for it is told.
  void client_gone() {
    if (gone_) return;
    gone_ = true;
    if (upload_) upload_->on_gone();
    if (auto running = running_.lock()) running->on_gone();
    if (out_) out_->done(false);
    if (pending_ && pending_->on_done) pending_->on_done(false);
    pending_.reset();
  }

  void lost() {
    if (phase_ == Phase::closed) return;
    client_gone();
    close();
  }

  // Like nginx's lingering close: the sending side ends, and what the client
  // still sends is read into the shared buffer and dropped until it stops, for
  // a bounded time. Nothing of the request is held meanwhile.
  void linger() {
    phase_ = Phase::lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clock::now() + limits().linger_total;
    parser_.reset();
    request_ = Request{};
    buffer_ = beast::flat_buffer();
    linger_read();
  }

  void linger_read() {
    const auto now = Clock::now();
    if (now >= linger_until_) return close();
    arm(std::min(linger_until_, now + limits().linger_idle));
    socket_.async_read_some(net::buffer(server_.discard),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger_read();
                            });
  }

  void graceful_close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    deadline_.disarm();
    beast::error_code ec;
    socket_.close(ec);
    // An upload that did not finish releases what it holds.
    upload_.reset();
    paused_.reset();
  }

  tcp::socket socket_;
  Server::State &server_;
  Deadline deadline_;
  Phase phase_ = Phase::head;

  // The request: bytes read ahead of the parser (a head, chunk lines, what
  // follows a body), and what the head said.
  beast::flat_buffer buffer_;
  std::optional<request_parser> parser_;
  Request request_;
  Clock::time_point ready_at_, head_due_;
  unsigned version_ = 11;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool expects_continue_ = false;
  bool body_unread_ = false;

  // The handler at work.
  bool watching_ = false;
  bool discarding_ = false;         // what follows the request is dropped
  bool close_after_reply_ = false;  // ... so the connection ends after the reply
  std::optional<Response> pending_;  // came while the watching read was out

  // The body and its upload.
  BodyReader body_;
  std::unique_ptr<Upload> upload_;
  std::weak_ptr<Upload> running_;  // its on_complete runs
  std::optional<Response> early_;  // the upload answered before the body's end
  std::shared_ptr<Session> paused_;  // holds the session while the upload is behind

  std::optional<Outgoing> out_;
  Clock::time_point linger_until_;
  bool gone_ = false;
};

void Server::State::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (ec) {
      // Out of descriptors (or another failure of the system's): the pending
      // connection stays queued, so trying again at once would only spin.
      if (ec == net::error::connection_aborted) return accept();
      backoff.expires_after(ACCEPT_BACKOFF);
      return backoff.async_wait([this](beast::error_code) {
        if (!stopped) accept();
      });
    }
    if (open_connections >= limits.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      ++open_connections;
      auto session = std::make_shared<Session>(std::move(socket), *this);
      sessions.remove_if([](const std::weak_ptr<Session> &s) { return s.expired(); });
      sessions.push_back(session);
      session->start();
    }
    accept();
  });
}

Server::Server(Limits limits) : state_(std::make_unique<State>(limits)) {}

Server::~Server() {
  stop();
  state_->workers.join();
}

void Server::get(std::string path, Handler handler, Runs runs) {
  state_->get_routes[std::move(path)] = Route{std::move(handler), runs, {}};
}

void Server::post_upload(std::string path, UploadHandler handler) {
  state_->post_routes[std::move(path)] = Route{{}, Runs::on_worker, std::move(handler)};
}

std::error_code Server::listen(const std::string &address, unsigned short port) {
  beast::error_code ec;
  auto ip = net::ip::make_address(address, ec);
  if (ec) return ec;
  tcp::endpoint endpoint(ip, port);
  auto &acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  platform::set_listen_socket_options(
      static_cast<platform::native_socket>(acceptor.native_handle()));
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

unsigned short Server::port() const {
  beast::error_code ec;
  auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::run() {
  auto *state = state_.get();
  state->guard.emplace(state->io.get_executor());
  net::dispatch(state->io, [state] { state->accept(); });
  state->io.run();
}

void Server::stop() {
  auto *state = state_.get();
  net::dispatch(state->io, [state] {
    if (state->stopped) return;
    state->stopped = true;
    beast::error_code ec;
    state->acceptor.close(ec);
    state->backoff.cancel();
    for (auto &weak : state->sessions) {
      if (auto session = weak.lock()) session->shut();
    }
    state->sessions.clear();
    state->guard.reset();
  });
}

}  // namespace tarnquill::http
