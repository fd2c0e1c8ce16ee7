// The raw-socket client against a scripted peer on a loopback port: what the
// abuse tests rely on (replies read while a request is still being sent, resets,
// closes seen) on every platform the tests run on.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/raw_http.h"

namespace {

using namespace tarnquill::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts one connection on a free loopback port and runs `script` on it in a
// thread of its own; what the script returns is the test's to check.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<std::string(tcp::socket &)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    result_ = std::async(std::launch::async, [this, script = std::move(script)] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      return script(socket);
    });
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string result() { return result_.get(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::future<std::string> result_;
};

std::string read_head(tcp::socket &socket) {
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  return head;
}

// Reads until the connection ends and tells how it ended.
std::string read_to_end(tcp::socket &socket) {
  boost::system::error_code ec;
  std::string rest;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  if (ec == asio::error::eof) return "end";
  if (ec == asio::error::connection_reset) return "reset";
  return ec.message();
}

const std::string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Answer: yes\r\n\r\nhello";

TEST(RawHttp, RequestAndReply) {
  ScriptedPeer peer([](tcp::socket &socket) {
    auto head = read_head(socket);
    asio::write(socket, asio::buffer(OK_REPLY));
    return head;
  });
  auto reply = raw_request(peer.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-answer"), "yes");
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(peer.result(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

// A peer that answers after the head and reads no more: the reply is read
// while the body cannot be sent.
TEST(RawHttp, ReplyBeforeTheBodyIsRead) {
  std::promise<void> client_done;
  ScriptedPeer peer([&](tcp::socket &socket) {
    read_head(socket);
    asio::write(socket, asio::buffer("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n", 45));
    client_done.get_future().wait_for(30s);
    return std::string();
  });
  RawConnection conn(peer.port());
  ASSERT_TRUE(conn.connected());
  std::string request = "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n";
  request += std::string(64 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto reply = parse_response(conn.exchange(request, 60s));
  client_done.set_value();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited past the reply";
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, 413);
}

// How the peer's connection ended: read as a reset, or an end after which the
// first write still goes out (the state after an orderly close), or an end
// after which writing fails. Wine's server now and then takes a reset's error
// for itself and its sockets read an end; the write tells the two apart there
// as well.
std::string how_it_ended(tcp::socket &socket) {
  auto how = read_to_end(socket);
  if (how != "end") return how;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer("x", 1), ec);
  return ec ? "reset" : "end";
}

TEST(RawHttp, CloseEndsOrResets) {
  for (bool reset : {false, true}) {
    ScriptedPeer peer([](tcp::socket &socket) {
      read_head(socket);
      return how_it_ended(socket);
    });
    RawConnection conn(peer.port());
    ASSERT_TRUE(conn.send_all("GET / HTTP/1.1\r\n\r\n"));
    conn.close(reset);
    EXPECT_FALSE(conn.connected());
    EXPECT_EQ(peer.result(), reset ? "reset" : "end");
  }
}

TEST(RawHttp, ShutdownWriteThenReadTheReply) {
  ScriptedPeer peer([](tcp::socket &socket) {
    auto how = read_to_end(socket);
    asio::write(socket, asio::buffer(OK_REPLY));
    return how;
  });
  RawConnection conn(peer.port());
  ASSERT_TRUE(conn.send_all("partial request"));
  conn.shutdown_write();
  EXPECT_EQ(parse_response(conn.read_reply()).body, "hello");
  EXPECT_EQ(peer.result(), "end");
}

TEST(RawHttp, WaitClosed) {
  std::promise<void> release;
  ScriptedPeer idle([&](tcp::socket &) {
    release.get_future().wait_for(30s);
    return std::string();
  });
  RawConnection waiting(idle.port());
  EXPECT_FALSE(waiting.wait_closed(200ms));
  release.set_value();
  EXPECT_TRUE(waiting.wait_closed(10s));

  ScriptedPeer says_bye([](tcp::socket &socket) {
    asio::write(socket, asio::buffer("bye", 3));
    return std::string();
  });
  RawConnection told(says_bye.port());
  EXPECT_TRUE(told.wait_closed(10s));
  EXPECT_EQ(told.received(), "bye");
}

TEST(RawHttp, NoListener) {
  int port;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
  }
  RawConnection conn(port);
  EXPECT_FALSE(conn.connected());
  EXPECT_FALSE(conn.send_all("x"));
  EXPECT_EQ(conn.exchange("x", 100ms), "");
  EXPECT_TRUE(conn.wait_closed(100ms));
  EXPECT_EQ(get_status(port, "/", 1s), 0);
}

TEST(RawHttp, ParseResponse) {
  struct Case {
    std::string raw;
    bool complete;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {OK_REPLY, true, 200, "hello"},
      {OK_REPLY + "extra", true, 200, "hello"},
      {OK_REPLY.substr(0, OK_REPLY.size() - 1), false, 200, "hell"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", false, 200, "5\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, 0, ""},
      {"garbage\r\n\r\n", false, 0, ""},
  };
  for (const auto &c : cases) {
    auto res = parse_response(c.raw);
    EXPECT_EQ(res.complete, c.complete) << c.raw;
    EXPECT_EQ(res.status, c.status) << c.raw;
    EXPECT_EQ(res.body, c.body) << c.raw;
  }
}

}  // namespace
