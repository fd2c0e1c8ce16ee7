// A connection's deadline on a real socket pair: an expiry already queued when
// data arrived must not cut short the step that follows.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "http/deadline.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  net::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  tcp::socket server{io}, client{io};
  Pair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// The data and the deadline become due together: the I/O thread was busy past
// the deadline while the bytes came. The read's handler runs first and arms
// the next step's deadline; the old expiry, queued already, then runs too.
TEST(Deadline, AnExpiryQueuedBeforeTheDataIsHarmless) {
  Pair p;
  tarnquill::http::Deadline deadline(p.io.get_executor(), p.server);
  auto keep = std::make_shared<int>(0);
  char buffer[16];
  bool first = false, second = false;
  boost::system::error_code first_ec, second_ec;
  const auto due = Clock::now() + 20ms;
  deadline.arm(due, keep);
  p.server.async_read_some(net::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
    first = true;
    first_ec = ec;
    deadline.arm(Clock::now() + 10s, keep);
    p.server.async_read_some(net::buffer(buffer), [&](boost::system::error_code ec2, std::size_t) {
      second = true;
      second_ec = ec2;
    });
  });
  // Loopback data is in the server's socket once written; the deadline is
  // past once its time is: both are due at the next poll.
  net::write(p.client, net::buffer("x", 1));
  std::this_thread::sleep_until(due + 1ms);
  p.io.poll();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first_ec) << first_ec.message();
  EXPECT_FALSE(second) << "the next read was cut short: " << second_ec.message();
  EXPECT_FALSE(deadline.expired());

  net::write(p.client, net::buffer("y", 1));
  p.io.run_for(1s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second_ec) << second_ec.message();
}

// A deadline that passes with nothing arriving ends the read, and says so.
TEST(Deadline, ExpiryEndsTheStepInProgress) {
  Pair p;
  tarnquill::http::Deadline deadline(p.io.get_executor(), p.server);
  char buffer[16];
  boost::system::error_code ec;
  bool done = false;
  deadline.arm(Clock::now() + 50ms, std::make_shared<int>(0));
  p.server.async_read_some(net::buffer(buffer), [&](boost::system::error_code e, std::size_t) {
    done = true;
    ec = e;
  });
  p.io.run_for(2s);
  ASSERT_TRUE(done);
  EXPECT_EQ(ec, net::error::operation_aborted);
  EXPECT_TRUE(deadline.expired());
}

}  // namespace
