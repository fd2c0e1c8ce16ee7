#pragma once
// Child processes: start a program from an argument vector (no shell), capture
// both output streams, and wait for it under a time limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/stop.h"

namespace tarnquill::platform {

struct ProcessResult {
  // Exit status of a child that ended by itself. A child ended by a signal
  // reports 128 + the signal number, as shells do; on POSIX, `signaled` is set.
  int exit_status = -1;
  bool signaled = false;
  // The limit passed: the child was killed and reaped; its output is dropped.
  bool timed_out = false;
  // A stop was requested: the child's whole tree was killed and reaped; its
  // output is dropped.
  bool cancelled = false;
  // The child ran into ProcessOptions::memory_limit, as far as the system
  // tells: Windows reports it for the job; POSIX does not (the child just sees
  // its allocations fail).
  bool memory_limit_reached = false;
  // What the child wrote, bounded: the first CAPTURE_HEAD and the last
  // CAPTURE_TAIL bytes of each stream, with one marker line between them
  // saying how many bytes were dropped (dropped_bytes_marker in
  // process_output.h: "\n[... N바이트 생략 ...]\n"). The streams are still read
  // to their end, so the child never stalls. NUL bytes are kept.
  std::string std_out;
  std::string std_err;
};

inline constexpr std::size_t CAPTURE_HEAD = 64 * 1024;
inline constexpr std::size_t CAPTURE_TAIL = 1024 * 1024;
// The longest line handed to a line callback: a longer line is cut to its first
// LINE_LIMIT bytes, the rest of it dropped.
inline constexpr std::size_t LINE_LIMIT = 64 * 1024;

// One memory bound for all the children of one piece of work (a
// conversion's runs, several at once or one after another). Windows: one job
// object that each child joins (in a job of its own nested inside, so that
// its own tree can still be ended alone), whose limit holds for all of them
// together; closing it ends any still running. POSIX, which cannot bound
// processes together: each child started gets an equal share, the bound
// divided by how many run at once (set_parallel). Either way the children
// together never take more than the bound. Outlives its children.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes);  // zero: no bound
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;

  std::uint64_t bytes() const noexcept { return bytes_; }
  // How many of its children run at once from now on (at least 1).
  void set_parallel(unsigned children) noexcept;
  // What a child started now may take by itself: POSIX its share, Windows
  // the whole bound (which the others take from too).
  std::uint64_t child_limit() const noexcept;
  // Whether the bound refused any child an allocation so far, as far as the
  // system tells (Windows; POSIX never does).
  bool limit_reached() const noexcept;

  struct Impl;
  Impl *impl() const noexcept { return impl_.get(); }

 private:
  std::uint64_t bytes_;
  std::atomic<unsigned> parallel_{1};
  std::unique_ptr<Impl> impl_;
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};  // zero: no limit
  bool capture_output = true;            // false: both streams go to the null device
  // Called on the waiting thread with each line of the stream as it arrives,
  // without its line ending ("\n" or "\r\n"; a lone "\r" also ends a line);
  // a last line without an ending is handed over when the stream ends (or
  // when the rest of it is left unread, see run_process). Lines split across
  // reads are joined; a line longer than LINE_LIMIT is cut to LINE_LIMIT
  // bytes. The lines are seen whole, whatever the capture bound keeps. Not called for a run that timed
  // out or was cancelled once that is known. Only with capture_output. An
  // exception from a callback ends the call: the child is killed and reaped,
  // and the exception goes on to the caller.
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  // Once a stop is requested, before the start or during the run, the child's
  // whole tree is killed at once from the requesting thread (POSIX: its
  // process group; Windows: its job). The request itself never waits for the
  // child: it only kills and wakes the waiting thread (POSIX: kill and a write
  // to a pipe; Windows: terminate and set an event). The call then reaps the
  // child and returns with `cancelled` set and the output dropped; a stop
  // requested before the start starts nothing. A stop that comes while the
  // call is finishing may find the child's own result taken already; one
  // after the call has returned does nothing.
  StopToken stop;
  // Bytes of memory the child may take, zero for no limit. POSIX: its data
  // segment and private mappings (RLIMIT_DATA), set as it starts; Windows: the
  // memory committed by its whole job, set before it runs.
  std::uint64_t memory_limit = 0;
  // When set, the child is one of the budget's, under its bound, and
  // memory_limit is not used.
  MemoryBudget *budget = nullptr;
  // The child ends with this program however it ends (a kill -9, a crash),
  // as a converting ffmpeg must. Linux: it is killed when the thread that
  // started it ends (which waits for it to the end anyway); Windows: its job
  // closes with the program. False where the system allows (Linux) for a
  // child whose own work is to go on (the browser an opener starts, which
  // may be that same process).
  bool ends_with_program = true;
};

// The machine's physical memory in bytes; zero when the system does not say.
std::uint64_t physical_memory();

// Runs argv[0] with the remaining elements as its arguments, each passed as one
// argument, unchanged (no shell; an argument holding a NUL is refused). argv[0]
// is looked up on PATH when it holds no directory separator. Standard input is
// the null device; no other descriptor of this process reaches the child. Both
// streams are read while the child runs, so neither can stall it. The call
// returns when the child ends, even if a grandchild still holds its streams:
// what is in the streams by then is read, the rest is left. On POSIX the child
// leads its own process group, on Windows it is in a job of its own, and the
// whole group or job is killed at the limit or a stop. On Windows the job is
// also ended when the child ends.
//
// Returns an error code when the child could not be started at all (for
// example, no such program); the result is then untouched. Should waiting on a
// started child fail, the child is killed and reaped and an error code is
// returned as well.
std::error_code run_process(const std::vector<std::string> &argv,
                            const ProcessOptions &options, ProcessResult &result);

}  // namespace tarnquill::platform
