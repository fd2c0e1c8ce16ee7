#include "platform/stop.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tarnquill::platform {

namespace detail {

struct StopState {
  std::mutex mutex;
  std::atomic<bool> stopped{false};
  std::vector<StopCallback *> callbacks;  // registered and not yet called
};

}  // namespace detail

bool StopToken::stop_requested() const noexcept {
  return state_ && state_->stopped.load();
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::request_stop() noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped.exchange(true)) return false;
  // Called with the mutex held: a callback being destroyed meanwhile waits for
  // its call here to finish.
  for (auto *callback : state_->callbacks) callback->callback_();
  state_->callbacks.clear();
  return true;
}

bool StopSource::stop_requested() const noexcept { return state_->stopped.load(); }

StopToken StopSource::get_token() const noexcept {
  StopToken token;
  token.state_ = state_;
  return token;
}

StopCallback::StopCallback(const StopToken &token, std::function<void()> callback)
    : state_(token.state_), callback_(std::move(callback)) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped.load()) {
      state_->callbacks.push_back(this);
      return;
    }
  }
  state_.reset();  // nothing to remove later
  callback_();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto &list = state_->callbacks;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

}  // namespace tarnquill::platform
