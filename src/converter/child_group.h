#pragma once
// ffmpeg runs of one conversion at once, with one stop, one deadline and one
// outcome for them all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/stop.h"

namespace tarnquill::converter {

// One child of a group and what became of it.
struct ChildRun {
  using LineHandler = std::function<void(std::string_view)>;

  std::vector<std::string> argv;
  LineHandler on_stdout, on_stderr;  // called with the group's lock held
  platform::ProcessResult result;
  std::error_code start_error;
  std::exception_ptr failure;  // what a line handler threw
  bool done = false;

  bool succeeded() const;
};

// Children running at once, each waited for on a thread of its own, with one
// stop for them all: the caller's stop, the deadline or any child that fails
// ends every one of them. The destructor stops and reaps whatever still runs.
class ChildGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // Each child may take `memory_limit` bytes (zero for no bound). Under
  // `budget`, the conversion's one bound, the group's `parallel` children
  // share it instead (on Windows one job holds them all).
  ChildGroup(const platform::StopToken &outer, Clock::time_point deadline,
             std::uint64_t memory_limit, platform::MemoryBudget *budget = nullptr,
             unsigned parallel = 1);
  ~ChildGroup();
  ChildGroup(const ChildGroup &) = delete;
  ChildGroup &operator=(const ChildGroup &) = delete;

  // Starts `argv`; the returned run lives as long as the group.
  ChildRun &start(std::vector<std::string> argv, ChildRun::LineHandler on_stdout = {},
                  ChildRun::LineHandler on_stderr = {});

  // Waits until every child has ended. `report` runs on this thread, with the
  // lock held, after each change a child's lines made and once at the end.
  void wait(const std::function<void()> &report = {});
  // Waits until `run` has ended (or the group is stopped and every child has).
  void wait_for(const ChildRun &run);

  // Ends every child now.
  void stop() { stop_.request_stop(); }

  // Whether the group's stop has come: a child failed, the caller stopped,
  // or an outer group stopped.
  bool stopped() const { return stop_.stop_requested(); }
  // A token that a group of children depending on these can follow.
  platform::StopToken stop_token() const { return stop_.get_token(); }
  // Whether a child failed for want of memory under the group's bound.
  bool ran_out_of_memory() const;

  // The outcome of the whole group, in the order that tells the user most:
  // their own stop, a line handler's failure, then the children's ends by
  // RunEnd's order. Throws as convert_video does; nothing when every child
  // succeeded.
  void judge(const platform::StopToken &outer) const;

 private:
  void run_child(ChildRun &run);

  Clock::time_point deadline_;
  std::uint64_t memory_limit_;
  platform::MemoryBudget *budget_;
  platform::StopSource stop_;
  // After stop_, so that it goes first.
  platform::StopCallback forward_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool changed_ = false;
  int running_ = 0;
  std::deque<ChildRun> runs_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnquill::converter
