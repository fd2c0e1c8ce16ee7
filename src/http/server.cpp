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

#include "http/body_reader.h"
#include "http/deadline.h"
#include "http/outgoing.h"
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
// asio's own completion conditions hand the socket at most 64 KiB per call: a
// piece goes to the system whole instead, in as few calls as the socket takes.
std::size_t whole_piece(const beast::error_code &ec, std::size_t) { return ec ? 0 : SEND_PIECE; }
// Bytes read only to be thrown away (a refused body, what follows an upload
// beyond a head's size) go to one buffer of this size, shared by every
// connection: the I/O thread reads into it one connection at a time.
constexpr std::size_t DISCARD_BUFFER = 64 * 1024;
// Out of file descriptors, the acceptor waits this long before it tries again.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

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
  // Counted by the sessions, which may end while the I/O context goes away:
  // all connections, and those of each client address.
  std::size_t open_connections = 0;
  std::map<net::ip::address, std::size_t> client_connections;
  std::size_t lingering = 0;  // refused connections whose bytes are being dropped
  // What the lingering connections may still drop together: it fills at the
  // lingering rate, up to a second's worth. A connection that finds it empty
  // is closed: a flood of refused uploads costs a bounded share of the I/O
  // thread, whatever its number.
  double linger_budget = 0;
  Clock::time_point linger_budget_at{};

  bool take_linger_budget() {
    const auto now = Clock::now();
    const auto rate = static_cast<double>(limits.linger_rate);
    linger_budget = std::min(rate, linger_budget + rate * std::chrono::duration<double>(
                                                                now - linger_budget_at).count());
    linger_budget_at = now;
    return linger_budget >= 1;
  }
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
  void admit(tcp::socket socket);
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

// The codings a Transfer-Encoding value lists, without their parameters;
// empty list elements are skipped.
std::vector<std::string_view> transfer_codings(std::string_view value) {
  std::vector<std::string_view> codings;
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto element = value.substr(0, comma);
    element = text::trim_blanks(element.substr(0, element.find(';')));
    if (!element.empty()) codings.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings;
}

// A target in absolute form ("http://host/path?query") names the same
// resource as its path and query (RFC 9112, 3.2.2); any other form is kept.
std::string origin_form(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) continue;
    auto rest = target.substr(scheme.size());
    const auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    rest.remove_prefix(path);
    return rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  }
  return std::string(target);
}

// RFC 9112: a request whose framing cannot be trusted is answered 400 and the
// connection ends, so no byte of its body is ever taken for a request. A
// transfer coding beside chunked, which the server does not decode, is 501:
// the body would reach the route still coded. 0 when the framing is sound.
unsigned framing_refusal(const request_parser &parser) {
  const auto &head = parser.get();
  const auto hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (head.version() >= 11 && hosts != 1)) return 400;
  if (head.find(bhttp::field::transfer_encoding) == head.end()) return 0;
  // Only chunked, as the last coding, frames a body; HTTP/1.0 has none.
  if (head.version() < 11 || !parser.chunked()) return 400;
  std::size_t codings = 0, chunked = 0;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    for (const auto &coding : transfer_codings(field->value())) {
      ++codings;
      if (iequals(coding, "chunked")) ++chunked;
    }
  }
  if (chunked != 1) return 400;  // chunked twice frames nothing
  return codings == 1 ? 0 : 501;
}

}  // namespace

// One connection: its socket, read-ahead buffer and deadline, and the request
// in progress, whose state is made new for each request. Every step runs on
// the I/O thread; `phase_` says which step the connection is in, and each
// step's completion is a member of its own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes one of the server's connection slots, and one of its client's.
  Session(tcp::socket socket, net::ip::address client, Server::State &server)
      : socket_(std::move(socket)), server_(server), client_(client),
        deadline_(socket_.get_executor(), socket_), parked_(socket_.get_executor()),
        ready_at_(Clock::now()),
        active_at_(ready_at_) {
    ++server_.open_connections;
    ++server_.client_connections[client_];
  }

  ~Session() { release_slot(); }

  void start() { next_request(); }

  // The server stops: the connection ends, and a request in progress with it.
  void shut() { lost(); }

  const net::ip::address &client() const { return client_; }

  // Since when the connection has waited for its client, when nothing of a
  // request is under way: between requests, in a head that has not come
  // whole, lingering. A full server closes the longest idle of these first.
  std::optional<Clock::time_point> idle_since() const {
    if (phase_ != Phase::head && phase_ != Phase::lingering) return std::nullopt;
    return active_at_;
  }

  // Closed to make room for another connection.
  void evict() { lost(); }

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

  // What one request holds, from its head to the end of its reply.
  struct Exchange {
    request_parser parser;
    Request request;
    unsigned version = 11;
    bool keep_alive = true;
    bool head_only = false;
    bool expects_continue = false;
    bool body_unread = false;
    bool discarding = false;         // what follows the request is dropped
    bool close_after_reply = false;  // ... so the connection ends after the reply

    BodyReader body;
    std::unique_ptr<Upload> upload;  // takes the body
    std::weak_ptr<Upload> running;   // its on_complete runs
    std::optional<Response> early;   // the upload answered before the body's end
    std::optional<Response> pending;  // came while the watching read was out
    std::optional<Outgoing> out;
    bool ended = false;
  };

  const Limits &limits() const { return server_.limits; }
  void arm(Clock::time_point at) { deadline_.arm(at, shared_from_this()); }
  template <typename F>
  auto on(F member) {
    return beast::bind_front_handler(member, shared_from_this());
  }

  // --- The head --------------------------------------------------------------

  // The whole head is due within the head time of the accept or of the last
  // reply; after a reply the first byte is due within the keep-alive time.
  void next_request() {
    phase_ = Phase::head;
    x_ = std::make_unique<Exchange>();
    x_->parser.header_limit(static_cast<std::uint32_t>(limits().max_head));
    x_->parser.body_limit(boost::none);
    if (buffer_.capacity() > 2 * HEAD_READ && buffer_.size() == 0) buffer_.shrink_to_fit();
    head_due_ = ready_at_ + limits().head_timeout;
    parse_head();
  }

  void parse_head() {
    auto &parser = x_->parser;
    // Empty lines before a request line are skipped.
    while (!parser.got_some() && buffer_.size() > 0) {
      const char c = *static_cast<const char *>(buffer_.data().data());
      if (c != '\r' && c != '\n') break;
      buffer_.consume(1);
    }
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (!ec) return on_head();
      if (ec != bhttp::error::need_more) return bad_head(ec);
    }
    auto due = head_due_;
    if (!first_request_ && !parser.got_some() && buffer_.size() == 0) {
      due = std::min(due, ready_at_ + limits().keep_alive);
    }
    arm(due);
    socket_.async_read_some(buffer_.prepare(HEAD_READ), on(&Session::on_head_bytes));
  }

  void on_head_bytes(beast::error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (n > 0) active_at_ = Clock::now();
    if (ec) return close();  // timed out, left or stopped
    parse_head();
  }

  void bad_head(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      // 414 when the request line itself did not fit.
      return refuse(reply(x_->parser.get().target().empty() ? 414 : 431, true));
    }
    refuse(reply(400, true));
  }

  void on_head() {
    first_request_ = false;
    auto &x = *x_;
    const auto &head = x.parser.get();
    x.version = head.version();
    auto &req = x.request;
    req.method = std::string(head.method_string());
    req.target = origin_form(head.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto &field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.chunked = x.parser.chunked();
    if (auto length = x.parser.content_length()) req.content_length = *length;
    x.keep_alive = head.keep_alive();
    x.head_only = head.method() == bhttp::verb::head;
    // An HTTP/1.0 client does not know "100 Continue".
    x.expects_continue = x.version >= 11 && iequals(req.header("Expect"), "100-continue");
    x.body_unread = req.has_body();
    if (auto status = framing_refusal(x.parser)) return refuse(reply(status, true));
    dispatch();
  }

  // --- Routing ---------------------------------------------------------------

  void dispatch() {
    const auto &req = x_->request;
    const auto method = x_->parser.get().method();
    if (method == bhttp::verb::options) return answer(preflight(req));

    const Route *route = nullptr;
    auto find = [&](const auto &routes) {
      auto it = routes.find(req.path);
      if (it != routes.end()) route = &it->second;
    };
    if (method == bhttp::verb::get || method == bhttp::verb::head) find(server_.get_routes);
    if (method == bhttp::verb::post) find(server_.post_routes);
    if (route == nullptr) return answer(reply(404));

    if (route->upload) return decide_upload(route->upload);
    if (route->runs == Runs::on_io_thread) {
      return answer(guarded([&] { return route->handler(req); }));
    }
    run_on_worker([handler = route->handler, req] { return handler(req); });
  }

  // A reply; a body not read yet is thrown away after it, and the connection
  // ends.
  void answer(Response res) {
    if (x_->body_unread) return refuse(std::move(res));
    send(std::move(res));
  }

  // The upload route decides on the head, on a worker thread.
  void decide_upload(const UploadHandler &handler) {
    phase_ = Phase::dispatching;
    watch_client();
    net::post(server_.workers, [self = shared_from_this(), handler, req = x_->request,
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
    x_->upload = std::move(upload);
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
    x_->pending = std::move(res);
    if (phase_ == Phase::closed) return end_request(false);
    if (x_->pending->no_reply) {
      // No answer at all: the connection just ends.
      return lost();
    }
    if (watching_) return cancel_watch();
    send_pending();
  }

  void send_pending() {
    auto res = std::move(*x_->pending);
    x_->pending.reset();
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
    auto into = x_->discarding ? net::buffer(server_.discard) : buffer_.prepare(HEAD_READ);
    socket_.async_read_some(into, on(&Session::on_watch));
  }

  void cancel_watch() {
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    auto &x = *x_;
    if (!x.discarding) buffer_.commit(n);
    if (phase_ == Phase::closed) return;
    if (ec && ec != net::error::operation_aborted) return lost();
    // A client that sends this much more while its reply is made is no
    // client to wait for: it is taken as gone.
    if (x.discarding && (lingered_ += n) > limits().linger_bytes) return lost();
    // The read may have ended with data just as it was cancelled.
    if (x.upload) return begin_body();
    if (x.pending) return send_pending();
    if (phase_ == Phase::working && !x.discarding && buffer_.size() > limits().max_head) {
      x.discarding = true;
      x.close_after_reply = true;
      buffer_.consume(buffer_.size());
    }
    watch_client();
  }

  // --- The body --------------------------------------------------------------

  void begin_body() {
    phase_ = Phase::body;
    auto &x = *x_;
    x.upload->on_begin([weak = weak_from_this(), executor = socket_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->on_resume();
      });
    });
    x.body.start(x.parser, x.request.chunked, x.request.content_length.value_or(0),
                 [this](std::string_view bytes) { return take(bytes); });
    if (!x.expects_continue || !x.body_unread) return read_body();
    static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(Clock::now() + limits().body_idle);
    net::async_write(socket_, net::buffer(continue_line), on(&Session::on_continue_sent));
  }

  void on_continue_sent(beast::error_code ec, std::size_t) {
    if (ec) return lost();
    read_body();
  }

  // Decodes what has been read, then reads on; the idle deadline starts again
  // with every read that brings bytes.
  void read_body() {
    auto &x = *x_;
    const auto result = x.body.decode(buffer_);
    if (x.early) {
      auto res = std::move(*x.early);
      x.early.reset();
      return refuse(std::move(res));
    }
    switch (result) {
      case BodyReader::Result::done:
        return body_arrived();
      case BodyReader::Result::stopped:
        // The upload is behind: nothing is read until it resumes, unless the
        // body is already whole. No operation holds the session meanwhile.
        if (x.body.done()) return body_arrived();
        paused_ = shared_from_this();
        deadline_.disarm();
        return;
      case BodyReader::Result::bad_framing:
        return refuse(reply(400, true));
      case BodyReader::Result::need_bytes:
        break;
    }
    arm(Clock::now() + limits().body_idle);
    socket_.async_read_some(buffer_.prepare(x.body.read_size()), on(&Session::on_body_bytes));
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
    auto said = x_->upload->on_data(bytes);
    if (auto *res = std::get_if<Response>(&said)) {
      x_->early = std::move(*res);
      return false;
    }
    return std::get<Upload::Flow>(said) == Upload::Flow::more;
  }

  void on_resume() {
    if (phase_ != Phase::body || !paused_) return;
    auto self = std::move(paused_);
    read_body();
  }

  void stalled() { refuse(x_->upload->on_stalled()); }

  void body_arrived() {
    x_->body_unread = false;
    std::shared_ptr<Upload> upload(std::move(x_->upload));
    x_->running = upload;
    run_on_worker([upload] { return upload->on_complete(); });
  }

  // --- The reply -------------------------------------------------------------

  // The reply, then the connection goes on to the next request or ends.
  void send(Response res) {
    // A refused POST ends its connection whatever its body: a request
    // pipelined behind it is not served.
    const bool refused_post = x_->parser.get().method() == bhttp::verb::post && res.status >= 400;
    const bool close_after = res.close || !x_->keep_alive || x_->close_after_reply || refused_post;
    write(std::move(res), close_after, false);
  }

  // A reply sent before the body was read: the connection ends after it, and
  // the body is read and thrown away for a while first, so the client sees the
  // reply instead of a reset.
  void refuse(Response res) {
    x_->upload.reset();
    write(std::move(res), true, true);
  }

  void write(Response res, bool close_after, bool linger) {
    phase_ = Phase::writing;
    x_->out.emplace(std::move(res), x_->version, close_after, linger, x_->head_only);
    window_from_ = Clock::now();
    window_sent_ = 0;
    write_next();
  }

  // Each step of a reply is due within the idle time, and within the present
  // window of the floor rate: one that has not carried its share by the
  // window's end ends the reply.
  void arm_send() {
    const auto now = Clock::now();
    arm(std::min(now + limits().body_idle, window_from_ + limits().send_window));
  }

  void write_next() {
    auto &out = *x_->out;
    if (out.file_next() && limits().system_file_send && platform::file_send_supported()) {
      return send_file_piece();
    }
    beast::error_code ec;
    auto piece = out.next(ec);
    if (ec) return lost();  // the file cannot be read: the reply cannot be whole
    if (!piece) return on_written();
    arm_send();
    net::async_write(socket_, *piece, whole_piece, on(&Session::on_piece_written));
    out.read_ahead();
  }

  void on_piece_written(beast::error_code ec, std::size_t n) {
    if (ec) return lost();
    sent(n);
    write_next();
  }

  // `n` bytes of the reply went out.
  void sent(std::size_t n) {
    window_sent_ += n;
    const auto share = limits().send_floor *
                       static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(limits().send_window).count()) /
                       1000;
    if (window_sent_ >= share) {
      window_from_ = Clock::now();
      window_sent_ = 0;
    }
    auto &out = *x_->out;
    if (out.written(n) && out.response().on_sent) out.response().on_sent(out.body_sent());
  }

  // The system sends the file's next piece straight from the file once the
  // socket can take more.
  void send_file_piece() {
    arm_send();
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return lost();
    socket_.async_wait(tcp::socket::wait_write, on(&Session::on_writable));
  }

  void on_writable(beast::error_code ec) {
    if (ec) return lost();
    auto &out = *x_->out;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.file_left(), SEND_PIECE));
    const auto result = platform::send_file(
        static_cast<platform::native_socket>(socket_.native_handle()), out.file_handle(),
        out.file_offset(), want);
    if (result.error != 0 || (result.bytes == 0 && !result.would_block)) return lost();
    if (result.bytes > 0) sent(result.bytes);
    write_next();
  }

  void on_written() {
    deadline_.disarm();
    const bool linger = x_->out->linger(), close_after = x_->out->close_after();
    end_request(true);
    if (linger) return this->linger();
    if (close_after) return graceful_close();
    active_at_ = ready_at_ = Clock::now();
    next_request();
  }

  // --- Ending ----------------------------------------------------------------

  // Every request ends here, once: whole (its reply is out) or not (the
  // client left, or cannot be served any further), and whoever works for it
  // is told. What the request holds stays until the next one, or the
  // connection's end: an operation on its way may still use it.
  void end_request(bool whole) {
    if (!x_) return;
    auto &x = *x_;
    if (!x.ended && !whole) {
      if (x.upload) x.upload->on_gone();
      if (auto running = x.running.lock()) running->on_gone();
    }
    x.ended = true;
    // A reply that comes back after the client left is told too.
    Response *res = x.out ? &x.out->response() : x.pending ? &*x.pending : nullptr;
    if (res != nullptr && res->on_done) {
      auto done = std::move(res->on_done);
      res->on_done = nullptr;
      done(whole);
    }
    x.running.reset();
  }

  void lost() {
    if (phase_ == Phase::closed) return;
    end_request(false);
    close();
  }

  // Like nginx's lingering close: the sending side ends, and what the client
  // still sends is read into the shared buffer and dropped until it stops, so
  // that the client reads the reply rather than a reset. Nothing of the
  // request is held meanwhile. The reading is bounded: in time, in bytes per
  // connection, by a few connections at once and by a rate for all of them.
  void linger() {
    x_.reset();
    buffer_ = beast::flat_buffer();
    phase_ = Phase::lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = Clock::now() + limits().linger_total;
    lingered_ = 0;
    if (server_.lingering >= limits().max_lingering) return park();
    ++server_.lingering;
    lingers_ = true;
    linger_read();
  }

  void linger_read() {
    const auto now = Clock::now();
    if (now >= linger_until_) return close();
    // Its own share read, the connection ends at once, as a single refused
    // client wants; only when many linger is the rest left unread.
    if (lingered_ >= limits().linger_bytes) return close();
    if (!server_.take_linger_budget()) return park();
    arm(std::min(linger_until_, now + limits().linger_idle));
    const auto room = std::min(server_.discard.size(), limits().linger_bytes - lingered_);
    socket_.async_read_some(net::buffer(server_.discard.data(), room), on(&Session::on_lingered));
  }

  void on_lingered(beast::error_code ec, std::size_t n) {
    if (ec) return close();
    lingered_ += n;
    server_.linger_budget -= static_cast<double>(n);
    linger_read();
  }

  // With too many lingering, or the rate for all of them spent, a lingering
  // connection is read no more until its time is up: the client's sending
  // stalls once the system's buffers are full, which costs nothing, while a
  // connection closed at once would be made again by a flooding client and
  // fill fresh buffers each time.
  void park() {
    if (lingers_) {
      lingers_ = false;
      --server_.lingering;
    }
    deadline_.disarm();
    parked_.expires_at(linger_until_);
    parked_.async_wait(on(&Session::on_parked));
  }

  void on_parked(beast::error_code) { close(); }

  void graceful_close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    deadline_.disarm();
    parked_.cancel();
    beast::error_code ec;
    socket_.close(ec);
    release_slot();
    // An upload that did not finish releases what it holds.
    if (x_) x_->upload.reset();
    paused_.reset();
  }

  // The slots are free once the socket is closed, before the last operation
  // on it has come back.
  void release_slot() {
    if (lingers_) {
      lingers_ = false;
      --server_.lingering;
    }
    if (!holds_slot_) return;
    holds_slot_ = false;
    --server_.open_connections;
    auto count = server_.client_connections.find(client_);
    if (count != server_.client_connections.end() && --count->second == 0) {
      server_.client_connections.erase(count);
    }
  }

  tcp::socket socket_;
  Server::State &server_;
  const net::ip::address client_;
  bool holds_slot_ = true;
  Deadline deadline_;
  net::steady_timer parked_;  // the end of a lingering connection read no more
  Phase phase_ = Phase::head;

  // Bytes read ahead of the parser: a head, chunk lines, what follows a body.
  beast::flat_buffer buffer_;
  Clock::time_point ready_at_, head_due_;
  Clock::time_point active_at_;  // the last reply, or the last bytes of a head
  bool first_request_ = true;
  bool watching_ = false;            // a read watches the client while a handler runs
  std::shared_ptr<Session> paused_;  // holds the session while the upload is behind
  Clock::time_point linger_until_;
  std::size_t lingered_ = 0;  // bytes dropped so
  bool lingers_ = false;      // counted among the lingering
  // The window of the floor rate: since when, and what went out in it.
  Clock::time_point window_from_;
  std::uint64_t window_sent_ = 0;

  std::unique_ptr<Exchange> x_;  // the request in progress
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
    admit(std::move(socket));
    accept();
  });
}

// A new connection takes a slot when its client has one left and the server
// too; else the longest idle connection of its client, or of all when the
// server is full, makes room. With none idle it is closed at once. So one
// client's idle sockets can neither fill the server nor keep another out.
void Server::State::admit(tcp::socket socket) {
  beast::error_code ec;
  const auto client = socket.remote_endpoint(ec).address();
  if (ec) return;  // gone already
  sessions.remove_if([](const std::weak_ptr<Session> &s) { return s.expired(); });
  const auto held = client_connections.find(client);
  const bool client_full = held != client_connections.end() && held->second >= limits.max_per_client;
  if (client_full || open_connections >= limits.max_connections) {
    std::shared_ptr<Session> idlest;
    std::optional<Clock::time_point> since;
    for (const auto &weak : sessions) {
      auto session = weak.lock();
      if (!session || (client_full && session->client() != client)) continue;
      auto idle = session->idle_since();
      if (idle && (!since || *idle < *since)) {
        since = idle;
        idlest = std::move(session);
      }
    }
    if (!idlest) {
      socket.close(ec);
      return;
    }
    idlest->evict();
  }
  auto session = std::make_shared<Session>(std::move(socket), client, *this);
  sessions.push_back(session);
  session->start();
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
