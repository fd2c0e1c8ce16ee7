// The stop primitive the process layer waits with, on every platform (and
// under Wine, where the standard library's std::stop_callback can hang).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "support/eventually.h"

#include "platform/stop.h"

namespace {

using namespace std::chrono_literals;
using tarnquill::platform::StopCallback;
using tarnquill::platform::StopSource;

// A flag one thread raises and another waits for.
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The process layer's pattern: another thread requests the stop, the callback
// only signals, and the waiting thread destroys the callback as soon as the
// signal arrives, often while the requesting thread is still inside the call.
// A hang here is for good, so a watchdog ends the test program with a failure.
TEST(StopSignal, CallbackDestroyedRightAfterItSignalsNeverHangs) {
  constexpr int ROUNDS = 3000;
  std::atomic<int> done{0};
  std::thread rounds([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      StopSource source;
      Event signalled;
      std::optional<StopCallback> callback;
      callback.emplace(source.get_token(), [&] { signalled.set(); });
      std::thread requester([&] { source.request_stop(); });
      signalled.wait();
      callback.reset();
      requester.join();
      done.store(i + 1);
    }
  });
  if (!tarnquill::testing::eventually([&] { return done.load() >= ROUNDS; }, 120s)) {
    std::fprintf(stderr, "stuck in round %d of %d: a callback's destruction never returned\n",
                 done.load() + 1, ROUNDS);
    std::fflush(stderr);
    std::_Exit(1);
  }
  rounds.join();
}

TEST(StopSignal, DestructionWaitsForACallRunningOnAnotherThread) {
  StopSource source;
  std::atomic<bool> entered{false}, finished{false};
  std::optional<StopCallback> callback;
  callback.emplace(source.get_token(), [&] {
    entered.store(true);
    std::this_thread::sleep_for(200ms);
    finished.store(true);
  });
  std::thread requester([&] { source.request_stop(); });
  while (!entered.load()) std::this_thread::yield();
  callback.reset();
  EXPECT_TRUE(finished.load());
  requester.join();
}

TEST(StopSignal, StopBeforeRegistrationCallsAtOnceAndOnlyTheFirstRequestCounts) {
  StopSource source;
  int calls = 0;
  StopCallback before(source.get_token(), [&] { ++calls; });
  EXPECT_FALSE(source.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(source.get_token().stop_requested());

  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  StopCallback after(source.get_token(), [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);

  tarnquill::platform::StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
  StopCallback never(none, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
