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

  // `keep` holds the deadline's owner until the wait ends. A wait under way
  // that ends no later than `at` is kept, and waits again for the rest when
  // it ends: an upload or a download arms the deadline on each of its many
  // steps, and setting a timer takes system calls (under Wine, several round
  // trips to its server), while a step that merely moves the deadline later
  // costs nothing.
  void arm(clock::time_point at, std::shared_ptr<void> keep) {
    expired_ = false;
    at_ = at;
    if (waiting_ && timer_.expiry() <= at) return;
    wait(std::move(keep));
  }

  void disarm() {
    expired_ = false;
    if (!waiting_) return;
    // Ended now, not at its time: the wait holds the owner.
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }

  // True when the deadline armed last has passed.
  bool expired() const { return expired_; }

 private:
  void wait(std::shared_ptr<void> keep) {
    const auto generation = ++generation_;
    waiting_ = true;
    // Replaces a wait under way, whose end then finds itself outdated.
    timer_.expires_at(at_);
    timer_.async_wait([this, generation, keep = std::move(keep)](const boost::system::error_code &ec) mutable {
      if (generation != generation_) return;
      waiting_ = false;
      if (ec) return;
      if (clock::now() < at_) return wait(std::move(keep));
      expired_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket &socket_;
  clock::time_point at_{};
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool expired_ = false;
};

}  // namespace tarnquill::http
