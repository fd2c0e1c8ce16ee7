/*
 * Admits, tracks and releases conversions under one mutex, with running_ as the single slot and
 * hold_ as its stage. try_enter fills the slot, and receiving and ending move the stage. leave
 * empties the slot, moving the conversion to sending_ when its download goes out, where finished
 * removes it.
 */
#include "app/gate.h"

namespace tarnquill::app {

std::shared_ptr<Conversion> Gate::try_enter(std::optional<std::uint64_t> upload_size) {
  std::unique_lock lock(mutex_);
  const auto unsettled = [this] { return running_ && hold_ != Hold::receiving; };
  if (unsettled() && !waiting_) {
    waiting_ = true;
    settled_.wait_for(lock, SETTLE_LIMIT, [&] { return !unsettled(); });
    waiting_ = false;
  }
  // Tested again because the wait also ends at SETTLE_LIMIT or once the holder is receiving;
  // running_ is then still set and the request is refused.
  if (running_ || sending_.size() >= max_downloads_) return nullptr;
  running_ = std::make_shared<Conversion>(upload_size);
  hold_ = Hold::admitted;
  return running_;
}

void Gate::receiving(const std::shared_ptr<Conversion> &conversion) {
  std::lock_guard lock(mutex_);
  if (running_ != conversion || hold_ != Hold::admitted) return;
  hold_ = Hold::receiving;
  settled_.notify_all();
}

void Gate::ending(const std::shared_ptr<Conversion> &conversion) {
  std::lock_guard lock(mutex_);
  if (running_ == conversion) hold_ = Hold::ending;
}

void Gate::leave(const std::shared_ptr<Conversion> &conversion, bool download) {
  std::lock_guard lock(mutex_);
  // A late call for a conversion that has already left must not free its successor's slot.
  if (running_ == conversion) {
    running_.reset();
    if (download) sending_.push_back(conversion);
    settled_.notify_all();
  }
}

void Gate::finished(const std::shared_ptr<Conversion> &conversion) {
  std::lock_guard lock(mutex_);
  std::erase(sending_, conversion);
}

std::shared_ptr<Conversion> Gate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::shared_ptr<Conversion> Gate::reported() const {
  std::lock_guard lock(mutex_);
  if (running_) return running_;
  return sending_.empty() ? nullptr : sending_.back();
}

}  // namespace tarnquill::app
