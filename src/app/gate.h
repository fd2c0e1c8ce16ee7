#pragma once
// The conversion gate: one conversion at a time in the whole process, tried
// without waiting. It holds the running conversion's shared state, so that the
// progress route can read it and the stop path can end it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/conversion.h"

namespace tarnquill::app {

// The one conversion at a time. A request that finds the gate held is refused
// at once, unless the holder may be about to let go: it has not begun to read
// its body yet (its client may have left while it was being admitted), or its
// client has left and its clean-up is under way. Then one request waits until
// the holder reads its body (refused) or lets go (entered), so that a client
// that saw its own request end (its files gone, its connection closed, the
// progress free) is not refused because of it.
class Gate {
 public:
  // How long a request waits for a holder to settle, at most.
  static constexpr std::chrono::seconds SETTLE_LIMIT{15};

  // `max_downloads`: how many conversions' downloads may go out at once.
  explicit Gate(std::size_t max_downloads = 4) : max_downloads_(max_downloads) {}

  // The new conversion's state, or nothing when another one holds the gate,
  // or the downloads on their way are as many as may be.
  std::shared_ptr<Conversion> try_enter(std::optional<std::uint64_t> upload_size);
  // The holder's request reads its body: its client is there.
  void receiving(const std::shared_ptr<Conversion> &conversion);
  // The holder's client has left: the gate is freed as soon as its request
  // has cleaned up.
  void ending(const std::shared_ptr<Conversion> &conversion);
  // Frees the gate. With `download`, the conversion's download goes out: it
  // counts, and progress reports it while no conversion runs, until
  // `finished` is called (its last byte handed over, or its client gone).
  void leave(const std::shared_ptr<Conversion> &conversion, bool download);
  void finished(const std::shared_ptr<Conversion> &conversion);

  // The conversion that holds the gate, if any.
  std::shared_ptr<Conversion> running() const;
  // The conversion to report: the running one, or one whose download goes out.
  std::shared_ptr<Conversion> reported() const;

 private:
  enum class Hold { admitted, receiving, ending };

  const std::size_t max_downloads_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::shared_ptr<Conversion> running_;
  Hold hold_ = Hold::admitted;
  bool waiting_ = false;  // one request waits at a time; others are refused
  std::vector<std::shared_ptr<Conversion>> sending_;  // the latest last
};

}  // namespace tarnquill::app
