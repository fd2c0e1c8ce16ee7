/*
 * Runs several processes side by side and folds their ends into one outcome. start() records a run
 * and gives it a thread; run_child() blocks there until the process ends, stores the result under
 * the mutex and, unless it succeeded, stops its siblings. wait() and wait_for() sleep on the
 * condition variable those threads signal, and judge() turns the stored runs into one exception or
 * none.
 */
#include "converter/child_group.h"

#include <utility>

#include "converter/run_outcome.h"
#include "converter/transcode.h"

namespace tarnquill::converter {

bool ChildRun::succeeded() const {
  return done && !failure && run_end(start_error, result) == RunEnd::succeeded;
}

ChildGroup::ChildGroup(const platform::StopToken &outer, Clock::time_point deadline,
                       std::uint64_t memory_limit, platform::MemoryBudget *budget,
                       unsigned parallel)
    : deadline_(deadline),
      memory_limit_(memory_limit),
      budget_(budget),
      forward_(outer, [this] { stop_.request_stop(); }) {
  if (budget_) budget_->set_parallel(parallel);
}

ChildGroup::~ChildGroup() {
  stop_.request_stop();
  // The threads use the mutex and the runs, so they must end before any member is destroyed.
  for (auto &t : threads_) t.join();
}

ChildRun &ChildGroup::start(std::vector<std::string> argv, ChildRun::LineHandler on_stdout,
                            ChildRun::LineHandler on_stderr) {
  ChildRun *run = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A deque keeps references to its elements valid as it grows at the end, so the thread's
    // pointer and the caller's reference outlast later starts.
    run = &runs_.emplace_back();
    run->argv = std::move(argv);
    run->on_stdout = std::move(on_stdout);
    run->on_stderr = std::move(on_stderr);
    // Counted before the thread exists, so a wait() right after start() cannot find zero and
    // return early.
    ++running_;
  }
  threads_.emplace_back([this, run] { run_child(*run); });
  return *run;
}

void ChildGroup::wait(const std::function<void()> &report) {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return changed_ || running_ == 0; });
    changed_ = false;
    // Lines that arrive before this thread wakes share one report. `report` must not call a member
    // that takes the mutex, which is not recursive.
    if (report) report();
    if (running_ == 0) return;
  }
}

void ChildGroup::wait_for(const ChildRun &run) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return run.done; });
}

void ChildGroup::judge(const platform::StopToken &outer) const {
  if (outer.stop_requested()) throw ConversionError(CONVERSION_CANCELLED);
  std::lock_guard lock(mutex_);
  for (const auto &run : runs_) {
    if (run.failure) std::rethrow_exception(run.failure);
  }
  // A child still running counts as stopped: the group is being left.
  auto end_of = [](const ChildRun &run) {
    return run.done ? run_end(run.start_error, run.result) : RunEnd::stopped;
  };
  const ChildRun *telling = nullptr;
  for (const auto &run : runs_) {
    // The strict comparison keeps the earliest started run among equal ends.
    if (!telling || end_of(run) < end_of(*telling)) telling = &run;
  }
  if (!telling) return;
  if (!telling->done) throw ConversionError(CONVERSION_CANCELLED);
  auto result = telling->result;
  throw_unless_succeeded(telling->start_error, result, memory_limit_);
}

bool ChildGroup::ran_out_of_memory() const {
  std::lock_guard lock(mutex_);
  for (const auto &run : runs_) {
    if (run.done && !run.start_error &&
        run_end(run.start_error, run.result) == RunEnd::failed &&
        converter::ran_out_of_memory(run.result, memory_limit_)) {
      return true;
    }
  }
  return false;
}

void ChildGroup::run_child(ChildRun &run) {
  platform::ProcessOptions options;
  options.capture_output = true;
  options.stop = stop_.get_token();
  options.memory_limit = memory_limit_;
  options.budget = budget_;
  auto line = [this](const ChildRun::LineHandler &handler) {
    return [this, &handler](std::string_view text) {
      std::lock_guard lock(mutex_);
      if (handler) handler(text);
      changed_ = true;
      cv_.notify_all();
    };
  };
  options.on_stdout_line = line(run.on_stdout);
  options.on_stderr_line = line(run.on_stderr);
  std::error_code ec;
  std::exception_ptr failure;
  platform::ProcessResult result;
  bool late = false;
  if (deadline_ != Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // The cast drops fractions: with 0.4 ms left the count is 0, and the child is recorded as
    // timed out without being started.
    late = left.count() <= 0;
    options.timeout = left;
  }
  if (late) {
    result.timed_out = true;
  } else {
    try {
      ec = platform::run_process(run.argv, options, result);
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is kept for judge()
      // to rethrow.
      failure = std::current_exception();
    }
  }
  std::lock_guard lock(mutex_);
  run.result = std::move(result);
  run.start_error = ec;
  run.failure = failure;
  run.done = true;
  // succeeded() reads `done`, so this has to follow the assignments above.
  if (!run.succeeded()) stop_.request_stop();
  --running_;
  changed_ = true;
  cv_.notify_all();
}

}  // namespace tarnquill::converter
