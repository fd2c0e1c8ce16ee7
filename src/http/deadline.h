#pragma once
// The one deadline of a connection's step in progress. Its expiry cancels what
// the socket is doing, and the step's handler then asks expired(). Arming
// again, or disarming, makes an expiry that was already queued harmless: data
// that arrived just before the old deadline must not cut the next step short.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <boost/system/error_code.hpp>
#include <utility>

namespace tarnquill::http {

class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor &executor, boost::asio::ip::tcp::socket &socket)
      : timer_(executor), socket_(socket) {}

  // `keep` holds the deadline's owner until the wait ends.
  void arm(clock::time_point at, std::shared_ptr<void> keep) {
    expired_ = false;
    const auto generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, generation, keep = std::move(keep)](const boost::system::error_code &ec) {
      if (ec || generation != generation_) return;
      expired_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  void disarm() {
    expired_ = false;
    ++generation_;
    timer_.cancel();
  }

  // True when the deadline armed last has passed.
  bool expired() const { return expired_; }

 private:
  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket &socket_;
  std::uint64_t generation_ = 0;
  bool expired_ = false;
};

}  // namespace tarnquill::http
