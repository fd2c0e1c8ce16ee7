#pragma once
// The per-platform primitives beneath run_process (process.cpp): start a
// child, wait for the first of its end, its output, a wake-up and a deadline
// (reading what arrived), and kill its whole tree. One implementation per
// platform, in process_posix.cpp and process_windows.cpp; no system header
// here.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/process_output.h"

namespace tarnquill::platform::detail {

using Clock = std::chrono::steady_clock;

class RunningChild {
 public:
  // Starts `argv` (not empty, no NUL: checked by the caller) as `options`
  // say: standard input the null device, the two streams to pipes read into
  // `out` and `err` (which outlive the child) or to the null device, inheriting
  // nothing else, leading its own process group (POSIX) or in a job of its own
  // (Windows), with the memory limit. Where the system allows, it is held
  // before it runs (Windows: suspended) until resume(). Returns an error code
  // when it cannot be started; `child` is then empty.
  static std::error_code start(const std::vector<std::string> &argv,
                               const ProcessOptions &options, StreamSink &out, StreamSink &err,
                               std::unique_ptr<RunningChild> &child);
  // Kills the tree and reaps the child unless it has been reaped.
  ~RunningChild();
  RunningChild(const RunningChild &) = delete;
  RunningChild &operator=(const RunningChild &) = delete;

  std::error_code resume();

  // The child's process id (POSIX: its pid; Windows: its Win32 process id).
  int id() const noexcept;

  // From any thread, without waiting for anything: kill the whole tree, and
  // wake a wait() in progress (or the next one).
  void kill_tree() noexcept;
  void wake() noexcept;

  // Waits for the first of: the child's end, output (read into the sinks), a
  // wake(), the deadline. Sets `ended` once the child has ended.
  std::error_code wait(std::optional<Clock::time_point> deadline, bool &ended);

  // After kill_tree(): waits for the child's end and drops its output.
  void reap() noexcept;

  // After the child's end: reads what its pipes hold by now (a grandchild
  // still holding them cannot hold the call), ends what it left running where
  // the system keeps it together (Windows: the job), reaps it, and fills the
  // exit status and the memory report.
  void finish(ProcessResult &result);

  struct Impl;

 private:
  explicit RunningChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A test's way into the moment a stop used to miss: called, when set, on the
// starting thread right after a child has started and before run_process
// goes on with it, with the child's argument list, its id and the run's stop
// token. A stop requested meanwhile waits for it to return.
using StartedHook = void (*)(const std::vector<std::string> &argv, int id,
                             const StopToken &stop);
extern std::atomic<StartedHook> started_hook;

}  // namespace tarnquill::platform::detail
