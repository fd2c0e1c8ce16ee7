// run_process, once for every platform, over the primitives of process_child.h.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_output.h"
#include "platform/stop.h"

namespace tarnquill::platform {

using detail::Clock;
using detail::RunningChild;

std::atomic<detail::StartedHook> detail::started_hook{nullptr};

std::error_code run_process(const std::vector<std::string> &argv,
                            const ProcessOptions &options, ProcessResult &result) {
  if (argv.empty() || argv.front().empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // An argument with a NUL in it could only reach the child cut short.
  for (const auto &arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return std::make_error_code(std::errc::invalid_argument);
    }
  }
  if (options.stop.stop_requested()) {
    result = ProcessResult{};
    result.cancelled = true;
    return {};
  }

  // The sinks outlive the child, which reads into them.
  StreamSink out(CAPTURE_HEAD, CAPTURE_TAIL, options.on_stdout_line, LINE_LIMIT);
  StreamSink err(CAPTURE_HEAD, CAPTURE_TAIL, options.on_stderr_line, LINE_LIMIT);
  const auto start = Clock::now();
  std::unique_ptr<RunningChild> child;

  // The start and the stop's registration are one step: the stop is
  // registered first, and the child is started under the lock its callback
  // takes. A stop requested before the start starts nothing; one requested
  // while the child is being started waits for the start and then kills it;
  // either way the child that exists, or is about to, is killed before
  // request_stop() returns, so a program that ends right after its stop
  // request leaves no child running. Neither step waits for the child.
  // Declared after the child and the lock, so destroyed before either, on
  // every way out: the child is reaped only once no stop can reach it.
  std::mutex starting;
  bool stopped = false;
  RunningChild *started = nullptr;
  std::optional<StopCallback> stopper;
  stopper.emplace(options.stop, [&] {
    std::lock_guard lock(starting);
    stopped = true;
    if (started) {
      started->kill_tree();
      started->wake();
    }
  });
  {
    std::lock_guard lock(starting);
    if (stopped) {
      result = ProcessResult{};
      result.cancelled = true;
      return {};
    }
    if (auto ec = RunningChild::start(argv, options, out, err, child)) {
      return ec;
    }
    started = child.get();
    if (auto hook = detail::started_hook.load()) hook(argv, child->id(), options.stop);
  }
  // A stop since the start has killed the child already, where the system
  // holds it before it runs (Windows: suspended) too.
  if (auto ec = child->resume(); ec && !options.stop.stop_requested()) {
    return ec;  // the child is killed and reaped on the way out
  }

  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) {
    deadline = start + options.timeout;
  }

  // Read both streams as they fill until the child ends, so neither pipe can
  // stall it. The end of the child, not of its pipes, ends the wait: a
  // grandchild that keeps a pipe open cannot hold it.
  enum class Outcome { ended, timed_out, cancelled } outcome = Outcome::ended;
  for (bool ended = false; !ended;) {
    // Checked before every wait: a child that writes without pause keeps the
    // pipes readable, and must still meet its limit or a stop.
    if (options.stop.stop_requested()) {
      outcome = Outcome::cancelled;
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      outcome = Outcome::timed_out;
      break;
    }
    if (auto ec = child->wait(deadline, ended)) {
      return ec;  // the child is killed and reaped on the way out
    }
  }

  // No kill from another thread after this: the child may now be reaped. A
  // stop that came before this point counts even if the child ended first.
  stopper.reset();
  if (outcome == Outcome::ended && options.stop.stop_requested()) {
    outcome = Outcome::cancelled;
  }
  if (outcome != Outcome::ended) {
    child->kill_tree();
    child->reap();
    result = ProcessResult{};
    result.timed_out = outcome == Outcome::timed_out;
    result.cancelled = outcome == Outcome::cancelled;
    return {};
  }

  child->finish(result);
  result.timed_out = false;
  result.cancelled = false;
  result.std_out = out.finish();
  result.std_err = err.finish();
  return {};
}

}  // namespace tarnquill::platform
