#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include "platform/socket.h"
#include "text/ascii.h"

namespace tarnquill::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using text::iequals;

// Body bytes are read straight from the socket into a buffer of this size once
// the head is parsed.
constexpr std::size_t BODY_BUFFER = 1024 * 1024;
// Bytes read ahead while a handler runs, so a client that leaves is noticed.
constexpr std::size_t WATCH_BUFFER = 4096;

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
  explicit State(Limits l) : limits(l), workers(l.worker_threads), acceptor(io) {}

  Limits limits;
  net::io_context io{1};
  net::thread_pool workers;
  tcp::acceptor acceptor;
  std::map<std::string, Route, std::less<>> get_routes, post_routes;
  // Only touched on the I/O thread.
  std::list<std::weak_ptr<Session>> sessions;
  std::size_t open_connections = 0;
  bool stopped = false;
  // Keeps run() going until stop().
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;

  void accept();
};

namespace {

// The cross-origin headers of every reply.
void add_cors(bhttp::fields &fields) {
  fields.set(bhttp::field::access_control_allow_origin, "*");
  fields.set(bhttp::field::access_control_expose_headers, "Content-Disposition");
}

Response preflight(const Request &req) {
  Response res;
  res.status = 204;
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

Response status_only(unsigned status) {
  Response res;
  res.status = status;
  return res;
}

// A handler that fails answers its one request with a server error; serving
// goes on.
template <typename F>
auto guarded(F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    Response res;
    res.status = 500;
    return res;
  }
}

Response failure(unsigned status) {
  Response res;
  res.status = status;
  res.close = true;
  return res;
}

}  // namespace

// One connection: its socket, buffers and deadlines, and the request in
// progress. Every step runs on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::State> server)
      : stream_(std::move(socket)), body_timer_(stream_.get_executor()),
        server_(std::move(server)) {}

  ~Session() { --server_->open_connections; }

  void start() { wait_for_request(); }

  // The server stops: the connection ends, and a request in progress with it.
  void shut() {
    client_gone();
    body_timer_.cancel();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  using request_parser = bhttp::request_parser<bhttp::buffer_body>;

  const Limits &limits() const { return server_->limits; }

  // --- The head --------------------------------------------------------------

  // Between requests the connection may idle for the keep-alive time; the first
  // byte of a head starts the head's own deadline.
  void wait_for_request() {
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(first_request_ ? limits().head_timeout : limits().keep_alive);
    stream_.async_read_some(buffer_.prepare(WATCH_BUFFER),
                            beast::bind_front_handler(&Session::on_first_bytes,
                                                      shared_from_this()));
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    if (ec) return close();
    buffer_.commit(n);
    read_head();
  }

  void read_head() {
    first_request_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().max_head));
    parser_->body_limit(boost::none);
    stream_.expires_after(limits().head_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_head, shared_from_this()));
  }

  void on_head(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      // 414 when the request line itself did not fit.
      const bool line_read = !parser_->get().target().empty();
      return refuse(failure(line_read ? 431 : 414));
    }
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream ||
        ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) return refuse(failure(400));

    const auto &head = parser_->get();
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
    head_request_ = head.method() == bhttp::verb::head;
    expects_continue_ = iequals(request_.header("Expect"), "100-continue");
    dispatch();
  }

  // --- Routing ---------------------------------------------------------------

  void dispatch() {
    const auto method = parser_->get().method();
    if (method == bhttp::verb::options) return answer_plain(preflight(request_));

    const Route *route = nullptr;
    auto find = [&](const auto &routes) {
      auto it = routes.find(request_.path);
      if (it != routes.end()) route = &it->second;
    };
    if (method == bhttp::verb::get || method == bhttp::verb::head) find(server_->get_routes);
    if (method == bhttp::verb::post) find(server_->post_routes);
    if (route == nullptr) return answer_plain(status_only(404));

    if (route->upload) return start_upload(route->upload);
    if (route->runs == Runs::on_io_thread) {
      return answer_plain(guarded([&] { return route->handler(request_); }));
    }
    run_on_worker([handler = route->handler, req = request_] { return handler(req); });
  }

  // A plain route reads no body; one that came anyway is thrown away after the
  // reply, and the connection ends.
  void answer_plain(Response res) {
    if (request_.has_body()) return refuse(std::move(res));
    send(std::move(res));
  }

  // A handler on a worker thread, with the connection watched meanwhile.
  void run_on_worker(std::function<Response()> work) {
    watch_client();
    // The work guard keeps the I/O thread running until the reply is back; the
    // session is handed back to it, so it always ends on the I/O thread.
    net::post(server_->workers, [self = shared_from_this(), work = std::move(work),
                                 guard = net::make_work_guard(server_->io)]() mutable {
      auto res = guarded(work);
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
        self->on_worker_reply(std::move(res));
      });
    });
  }

  void on_worker_reply(Response res) {
    if (gone_ || res.no_reply) {
      if (res.on_done) res.on_done(false);
      if (!gone_) shut();
      return;
    }
    pending_ = std::move(res);
    if (watching_) {
      // The read that watches the connection ends first; its handler sends.
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    send_pending();
  }

  // A reply before the body was read whole ends the connection after it.
  void send_pending() {
    auto res = std::move(*pending_);
    pending_.reset();
    if (request_.has_body() && !body_done_) return refuse(std::move(res));
    send(std::move(res));
  }

  // While a handler runs, nothing is expected from the client; a read notices
  // when it leaves. Bytes of a next request are kept for it.
  void watch_client() {
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(WATCH_BUFFER),
                            beast::bind_front_handler(&Session::on_watch, shared_from_this()));
  }

  void on_watch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    buffer_.commit(n);
    if (!gone_ && (!ec || ec == net::error::operation_aborted)) {
      // The read may have ended with data just as it was cancelled.
      if (resume_body_) {
        resume_body_ = false;
        return begin_body();
      }
      if (pending_) return send_pending();
    }
    if (ec) {
      client_gone();
      return close();
    }
    if (buffer_.size() < limits().max_head) watch_client();
  }

  // --- Upload routes ---------------------------------------------------------

  void start_upload(const UploadHandler &handler) {
    watch_client();
    net::post(server_->workers, [self = shared_from_this(), handler, req = request_,
                                 guard = net::make_work_guard(server_->io)]() mutable {
      std::variant<Response, std::unique_ptr<Upload>> decision;
      try {
        decision = handler(req);
      } catch (...) {
        decision = failure(500);
      }
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), decision = std::move(decision)]() mutable {
        self->on_upload_decision(std::move(decision));
      });
    });
  }

  void on_upload_decision(std::variant<Response, std::unique_ptr<Upload>> decision) {
    if (gone_) {
      if (auto *upload = std::get_if<std::unique_ptr<Upload>>(&decision)) (*upload)->on_gone();
      return;
    }
    if (auto *refusal = std::get_if<Response>(&decision)) {
      return on_worker_reply(std::move(*refusal));
    }
    upload_ = std::move(std::get<std::unique_ptr<Upload>>(decision));
    if (watching_) {
      // Resumes in on_watch_before_body once the watching read has ended.
      resume_body_ = true;
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    begin_body();
  }

  void begin_body() {
    if (!request_.has_body()) {
      body_done_ = true;
      return complete_upload();
    }
    if (expects_continue_) {
      continue_.emplace(bhttp::status::continue_, parser_->get().version());
      stream_.expires_after(limits().body_idle);
      bhttp::async_write(stream_, *continue_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           if (ec) {
                             self->client_gone();
                             return self->close();
                           }
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    if (!body_buffer_) body_buffer_ = std::make_unique<char[]>(BODY_BUFFER);
    if (request_.chunked) return read_chunked();
    remaining_ = *request_.content_length;
    // What came with the head goes first.
    auto ahead = static_cast<std::uint64_t>(buffer_.size());
    if (ahead > 0) {
      auto take = static_cast<std::size_t>(std::min(ahead, remaining_));
      auto bytes = beast::buffers_to_string(beast::buffers_prefix(take, buffer_.data()));
      buffer_.consume(take);
      remaining_ -= take;
      if (!deliver(bytes)) return;
    }
    read_length_body();
  }

  // The body's own deadline: unlike the stream's, it leaves the socket open,
  // so the reply can still go out.
  void arm_body_timer() {
    stream_.expires_never();
    body_timer_.expires_after(limits().body_idle);
    body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->body_stalled_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // True when the read ended because the body stalled.
  bool body_read_done(beast::error_code ec) {
    body_timer_.cancel();
    if (body_stalled_ && ec == net::error::operation_aborted) {
      body_stalled_ = false;
      stalled();
      return true;
    }
    body_stalled_ = false;
    return false;
  }

  void read_length_body() {
    if (remaining_ == 0) return body_arrived();
    arm_body_timer();
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, BODY_BUFFER));
    stream_.async_read_some(net::buffer(body_buffer_.get(), want),
                            beast::bind_front_handler(&Session::on_length_body,
                                                      shared_from_this()));
  }

  void on_length_body(beast::error_code ec, std::size_t n) {
    if (body_read_done(ec)) return;
    if (ec) {
      client_gone();
      return close();
    }
    remaining_ -= n;
    if (!deliver(std::string_view(body_buffer_.get(), n))) return;
    read_length_body();
  }

  void read_chunked() {
    auto &body = parser_->get().body();
    body.data = body_buffer_.get();
    body.size = BODY_BUFFER;
    arm_body_timer();
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::on_chunked, shared_from_this()));
  }

  void on_chunked(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (body_read_done(ec)) return;
    if (ec == net::error::eof || ec == bhttp::error::partial_message ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      client_gone();
      return close();
    }
    if (ec) {
      client_gone();
      return refuse(failure(400));
    }
    auto &body = parser_->get().body();
    const auto got = BODY_BUFFER - body.size;
    if (!deliver(std::string_view(body_buffer_.get(), got))) return;
    if (parser_->is_done()) return body_arrived();
    read_chunked();
  }

  // Hands bytes to the upload; false when it answered early.
  bool deliver(std::string_view bytes) {
    if (bytes.empty()) return true;
    auto early = upload_->on_data(bytes);
    if (!early) return true;
    refuse(std::move(*early));
    return false;
  }

  void stalled() {
    auto res = upload_->on_stalled();
    upload_.reset();
    refuse(std::move(res));
  }

  void body_arrived() {
    body_done_ = true;
    complete_upload();
  }

  void complete_upload() {
    std::shared_ptr<Upload> upload(std::move(upload_));
    running_upload_ = upload;
    run_on_worker([upload] { return upload->on_complete(); });
  }

  void client_gone() {
    if (gone_) return;
    gone_ = true;
    if (upload_) upload_->on_gone();
    if (auto running = running_upload_.lock()) running->on_gone();
    if (sending_ && sending_->on_done) {
      auto done = std::move(sending_->on_done);
      sending_->on_done = nullptr;
      done(false);
    }
  }

  // --- Replies ---------------------------------------------------------------

  bhttp::response_header<> make_header(const Response &res, bool close_after) {
    bhttp::response_header<> head;
    head.version(parser_ ? parser_->get().version() : 11);
    head.result(res.status);
    add_cors(head);
    for (const auto &[name, value] : res.headers) head.insert(name, value);
    if (close_after) {
      head.set(bhttp::field::connection, "close");
    } else if (head.version() < 11) {
      head.set(bhttp::field::connection, "keep-alive");
    }
    return head;
  }

  // The reply, then the connection goes on to the next request or ends.
  void send(Response res) {
    const bool close_after = res.close || !keep_alive_;
    write(std::move(res), close_after, false);
  }

  // A reply sent before the body was read: the connection ends after it, and
  // the body is read and thrown away for a while first, so the client sees the
  // reply instead of a reset.
  void refuse(Response res) {
    if (upload_) {
      upload_->on_gone();
      upload_.reset();
    }
    write(std::move(res), true, true);
  }

  void write(Response res, bool close_after, bool linger) {
    close_after_ = close_after;
    linger_ = linger;
    sending_ = std::make_unique<Response>(std::move(res));
    auto &r = *sending_;
    auto head = make_header(r, close_after);
    stream_.expires_after(limits().body_idle);
    if (r.file) {
      bhttp::response<bhttp::file_body> msg(std::move(head));
      native_file file;
      beast::error_code ec;
      const auto size = r.file->size();
      file.native_handle(to_native_file(r.file->release()));
      msg.body().reset(std::move(file), ec);
      msg.content_length(size);
      if (head_request_) msg.content_length(size);
      write_message(std::move(msg));
    } else if (head_request_) {
      bhttp::response<bhttp::empty_body> msg(std::move(head));
      if (r.status != 204 && r.status != 304) msg.content_length(r.body.size());
      write_message(std::move(msg));
    } else {
      bhttp::response<bhttp::string_body> msg(std::move(head), std::move(r.body));
      if (r.status == 204 || r.status == 304) {
        msg.body().clear();
      } else {
        msg.prepare_payload();
      }
      write_message(std::move(msg));
    }
  }

  template <class Body>
  void write_message(bhttp::response<Body> msg) {
    auto message = std::make_shared<bhttp::response<Body>>(std::move(msg));
    auto serializer = std::make_shared<bhttp::response_serializer<Body>>(*message);
    // The head goes out on its own, so what is counted afterwards is the body.
    serializer->split(true);
    write_head(message, serializer);
  }

  template <class Body>
  void write_head(std::shared_ptr<bhttp::response<Body>> message,
                  std::shared_ptr<bhttp::response_serializer<Body>> serializer) {
    stream_.expires_after(limits().body_idle);
    bhttp::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t) {
          if (ec || self->head_request_ || serializer->is_done()) return self->on_written(ec);
          self->write_some(message, serializer);
        });
  }

  template <class Body>
  void write_some(std::shared_ptr<bhttp::response<Body>> message,
                  std::shared_ptr<bhttp::response_serializer<Body>> serializer) {
    stream_.expires_after(limits().body_idle);
    bhttp::async_write_some(
        stream_, *serializer,
        [self = shared_from_this(), message, serializer](beast::error_code ec, std::size_t n) {
          if (ec) return self->on_written(ec);
          self->sent_ += n;
          if (self->sending_ && self->sending_->on_sent) self->sending_->on_sent(self->sent_);
          if (!serializer->is_done()) return self->write_some(message, serializer);
          self->on_written(ec);
        });
  }

  void on_written(beast::error_code ec) {
    sent_ = 0;
    if (ec) {
      client_gone();
      return close();
    }
    if (sending_ && sending_->on_done) {
      auto done = std::move(sending_->on_done);
      done(true);
    }
    sending_.reset();
    running_upload_.reset();
    if (linger_) return linger();
    if (close_after_) return graceful_close();
    reset_request();
    wait_for_request();
  }

  void reset_request() {
    parser_.reset();
    upload_.reset();
    pending_.reset();
    continue_.reset();
    body_done_ = false;
    resume_body_ = false;
    remaining_ = 0;
  }

  // --- Closing ---------------------------------------------------------------

  // Like nginx's lingering close: the sending side ends, and what the client
  // still sends is read and dropped until it stops, for a bounded time.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = std::chrono::steady_clock::now() + limits().linger_total;
    if (!body_buffer_) body_buffer_ = std::make_unique<char[]>(BODY_BUFFER);
    linger_read();
  }

  void linger_read() {
    const auto left = linger_until_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return close();
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(left, limits().linger_idle));
    stream_.async_read_some(net::buffer(body_buffer_.get(), BODY_BUFFER),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger_read();
                            });
  }

  void graceful_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  void close() {
    body_timer_.cancel();
    beast::error_code ec;
    stream_.socket().close(ec);
    if (upload_) {
      client_gone();
    }
  }

  beast::tcp_stream stream_;
  net::steady_timer body_timer_;
  bool body_stalled_ = false;
  std::shared_ptr<Server::State> server_;
  beast::flat_buffer buffer_;
  std::optional<request_parser> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  Request request_;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool expects_continue_ = false;

  std::unique_ptr<Upload> upload_;        // receiving the body
  std::weak_ptr<Upload> running_upload_;  // its on_complete runs
  std::unique_ptr<char[]> body_buffer_;
  std::uint64_t remaining_ = 0;
  bool body_done_ = false;
  bool resume_body_ = false;

  bool watching_ = false;
  bool gone_ = false;
  std::optional<Response> pending_;

  std::unique_ptr<Response> sending_;
  std::uint64_t sent_ = 0;
  bool close_after_ = false;
  bool linger_ = false;
  std::chrono::steady_clock::time_point linger_until_;
};

void Server::State::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      if (open_connections >= limits.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        ++open_connections;
        // The state outlives every session: run() returns only after they end.
        std::shared_ptr<State> self(this, [](State *) {});
        auto session = std::make_shared<Session>(std::move(socket), self);
        sessions.remove_if([](const std::weak_ptr<Session> &s) { return s.expired(); });
        sessions.push_back(session);
        session->start();
      }
    }
    accept();
  });
}

Server::Server(Limits limits) : state_(std::make_shared<State>(limits)) {}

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
    for (auto &weak : state->sessions) {
      if (auto session = weak.lock()) session->shut();
    }
    state->sessions.clear();
    state->guard.reset();
  });
}

}  // namespace tarnquill::http
