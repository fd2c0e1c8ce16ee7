#pragma once
// Stop requests for a running child or conversion: a source that requests the
// stop once, tokens that see it, and callbacks that run when it comes.
//
// Built on a plain mutex rather than std::stop_callback: destroying a
// std::stop_callback whose callback runs on another thread waits in the
// standard library's atomic wait, which mingw-w64's library implements with a
// fallback that can lose the wake-up, and the waiting thread then hangs for
// good. Here a callback runs with the state's mutex held, so its destruction
// waits for it by taking that mutex.

#include <functional>
#include <memory>

namespace tarnquill::platform {

namespace detail {
struct StopState;
}

// Whether a stop was requested. A default token never sees one.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const noexcept;
  bool stop_possible() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class StopSource;
  friend class StopCallback;
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();
  // The first call runs every registered callback, on the calling thread, and
  // returns true; later calls do nothing and return false.
  bool request_stop() noexcept;
  bool stop_requested() const noexcept;
  StopToken get_token() const noexcept;

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Calls `callback` once when a stop is requested: on the requesting thread, or
// at once on this thread when the stop came before. The destructor returns
// only once a call running on another thread has finished, so the callback's
// captures may die with it. A callback must be short, must not throw, and must
// neither request the same stop nor make or destroy a callback of it.
class StopCallback {
 public:
  StopCallback(const StopToken &token, std::function<void()> callback);
  ~StopCallback();
  StopCallback(const StopCallback &) = delete;
  StopCallback &operator=(const StopCallback &) = delete;

 private:
  friend class StopSource;
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> callback_;
};

}  // namespace tarnquill::platform
