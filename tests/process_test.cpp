#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "stubs/flood_pattern.h"
#include "platform/process.h"
#include "platform/process_output.h"
#include "support/blackbox.h"
#include "support/eventually.h"

namespace {

using tarnquill::platform::CAPTURE_HEAD;
using tarnquill::platform::CAPTURE_TAIL;
using tarnquill::platform::dropped_bytes_marker;
using tarnquill::platform::LINE_LIMIT;
using tarnquill::platform::ProcessOptions;
using tarnquill::platform::ProcessResult;
using tarnquill::platform::run_process;
using namespace std::chrono_literals;
using tarnquill::testing::Clock;

const std::string STUB = TQ_CHILD_STUB;

ProcessResult run_stub(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
  args.insert(args.begin(), STUB);
  ProcessOptions options;
  options.timeout = timeout;
  ProcessResult result;
  auto ec = run_process(args, options, result);
  EXPECT_FALSE(ec) << ec.message();
  return result;
}

using tarnquill::testing::split_nul;

pid_t read_pid(const std::filesystem::path &file) {
  EXPECT_TRUE(tarnquill::testing::wait_for_file(file, 10s));
  return static_cast<pid_t>(std::stol(tarnquill::testing::read_file(file)));
}

TEST(Process, EachArgumentReachesTheChildUnchanged) {
  tarnquill::testing::TempDir dir;
  const std::vector<std::string> hard = {
      "two words",
      "\"double\" and 'single' quotes",
      "한국어 파일 이름.mp4",
      "$(touch pwned) `id` ; | & > < * ? ~ # \\ !",
      "",
      "-version",
      "trailing backslash\\",
      "\ttab\nnewline",
      "",
  };
  std::vector<std::string> args = {"args", (dir / "argv").string()};
  args.insert(args.end(), hard.begin(), hard.end());
  auto result = run_stub(args);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(split_nul(tarnquill::testing::read_file(dir / "argv")), hard);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Process, ExitStatusAndBothStreamsApart) {
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    bool signaled;
    std::string out, err;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0, false, "", ""},
      {{"exit", "3"}, 3, false, "", ""},
      {{"exit", "255"}, 255, false, "", ""},
      {{"out", "to stdout", "err", "to stderr", "exit", "1"}, 1, false, "to stdout", "to stderr"},
      {{"err", "\n", "exit", "0"}, 0, false, "", "\n"},
      {{"out", "partial", "raise", "9"}, 128 + 9, true, "partial", ""},
  };
  for (const auto &c : cases) {
    auto result = run_stub(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.signaled, c.signaled);
    EXPECT_EQ(result.std_out, c.out);
    EXPECT_EQ(result.std_err, c.err);
  }
}

// Far more than a pipe holds on both streams at once: both are read to their
// end while the child runs (reading one first would stall the child on the
// other), and each keeps only its head and tail, the exact bytes of both ends.
TEST(Process, FloodOnBothStreamsKeepsHeadAndTail) {
  const std::uint64_t total = 200'000'000;
  auto result = run_stub({"pattern", std::to_string(total), "exit", "0"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  const auto expected = stub::pattern(0, CAPTURE_HEAD) +
                        dropped_bytes_marker(total - CAPTURE_HEAD - CAPTURE_TAIL) +
                        stub::pattern(total - CAPTURE_TAIL, total);
  EXPECT_TRUE(result.std_out == expected) << result.std_out.size() << " bytes";
  EXPECT_TRUE(result.std_err == expected) << result.std_err.size() << " bytes";
}

TEST(Process, EveryByteValueArrivesUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  auto result = run_stub({"bytes"});
  EXPECT_EQ(result.std_out, all);
  EXPECT_EQ(result.std_err, all);
}

struct Lines {
  std::vector<std::string> out, err;
};

ProcessResult run_with_lines(std::vector<std::string> args, Lines &lines,
                             std::function<void(std::string_view)> also = {}) {
  args.insert(args.begin(), STUB);
  ProcessOptions options;
  options.timeout = 60s;
  options.on_stdout_line = [&lines, also](std::string_view line) {
    lines.out.emplace_back(line);
    if (also) also(line);
  };
  options.on_stderr_line = [&lines](std::string_view line) { lines.err.emplace_back(line); };
  ProcessResult result;
  auto ec = run_process(args, options, result);
  EXPECT_FALSE(ec) << ec.message();
  return result;
}

// Lines cut by the child's separate writes, and "\r\n" torn between two of
// them, come out whole; the captured text stays as written.
TEST(Process, LineCallbacksSeeEachLineWhole) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> out, err;
  };
  const Case cases[] = {
      {{"out", "frame=1\nfps=2", "sleep", "20", "out", "5\r\nprogress=continue\r", "sleep", "20", "out",
        "\nprogress=end\n"},
       {"frame=1", "fps=25", "progress=continue", "progress=end"},
       {}},
      {{"err", "  Duration: 00:00:02.00, start", "sleep", "20", "err", ": 0.000000\r\n",
        "err", "tail without end"},
       {},
       {"  Duration: 00:00:02.00, start: 0.000000", "tail without end"}},
      {{"out", "a\r\rb\n\n", "err", "c\rd"}, {"a", "", "b", ""}, {"c", "d"}},
      {{"exit", "0"}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Lines lines;
    auto result = run_with_lines(c.args, lines);
    EXPECT_EQ(lines.out, c.out);
    EXPECT_EQ(lines.err, c.err);
  }
}

// One endless line costs no more than the limit: it is cut, and the capture
// stays bounded too.
TEST(Process, OverlongLineIsCut) {
  Lines lines;
  auto result = run_with_lines({"fill", "50000000", "x", "out", "\nnext"}, lines);
  ASSERT_EQ(lines.out.size(), 2u);
  EXPECT_EQ(lines.out[0], std::string(LINE_LIMIT, 'x'));
  EXPECT_EQ(lines.out[1], "next");
  EXPECT_EQ(result.std_out.size(), CAPTURE_HEAD + CAPTURE_TAIL +
                                       dropped_bytes_marker(50000005 - CAPTURE_HEAD - CAPTURE_TAIL).size());
}

// A line reaches the callback while the child still runs: the child goes on
// only once the callback has seen its first line.
TEST(Process, LinesArriveWhileTheChildRuns) {
  tarnquill::testing::TempDir dir;
  const auto mark = dir / "seen";
  Lines lines;
  auto result = run_with_lines({"out", "first\n", "await", mark.string(), "30000"}, lines,
                               [&](std::string_view line) {
                                 if (line == "first") tarnquill::testing::write_file(mark, "");
                               });
  EXPECT_EQ(lines.out, (std::vector<std::string>{"first", "seen"}));
}

TEST(Process, LimitKillsChildAndItsGroup) {
  tarnquill::testing::TempDir dir;
  const auto start = Clock::now();
  auto result = run_stub({"spawn", (dir / "grandchild").string(), "out", "early", "sleep", "60000"},
                         500ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_LT(tarnquill::testing::seconds_since(start), 20.0);
  // The child has been reaped: this process has no child left.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(tarnquill::testing::wait_gone(read_pid(dir / "grandchild"), 5s));
}

// A child that keeps its pipes readable all the time must still meet its limit.
TEST(Process, LimitHoldsAgainstAChildThatNeverStopsWriting) {
  auto result = run_stub({"flood", "100000000000"}, 100ms);
  EXPECT_TRUE(result.timed_out);
}

// The wait ends with the child, not with the last holder of its pipes.
TEST(Process, GrandchildHoldingThePipesDoesNotHoldTheWait) {
  tarnquill::testing::TempDir dir;
  auto result = run_stub({"spawn", (dir / "grandchild").string(), "out", "done", "exit", "4"},
                         30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.std_out, "done");
  auto grandchild = read_pid(dir / "grandchild");
  ::kill(grandchild, SIGKILL);
}

// A stop from another thread kills the child and the grandchild it started at
// once, though the limit is far off, and the call returns cancelled with
// nothing left behind.
TEST(Process, StopKillsTheWholeTree) {
  tarnquill::testing::TempDir dir;
  tarnquill::platform::StopSource stop;
  Clock::time_point asked;
  std::thread stopper([&] {
    (void)read_pid(dir / "grandchild");  // both run by now
    asked = Clock::now();
    stop.request_stop();
  });
  ProcessOptions options;
  options.timeout = 120s;
  options.stop = stop.get_token();
  ProcessResult result;
  auto ec = run_process({STUB, "spawn", (dir / "grandchild").string(), "out", "early", "sleep",
                         "60000"},
                        options, result);
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.std_out, "");
  EXPECT_LT(returned - asked, 5s);
  EXPECT_TRUE(tarnquill::testing::wait_gone(read_pid(dir / "grandchild"), 5s));
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A line callback may ask for the stop itself, on the waiting thread.
TEST(Process, StopFromALineCallback) {
  tarnquill::platform::StopSource stop;
  ProcessOptions options;
  options.stop = stop.get_token();
  int calls = 0;
  options.on_stdout_line = [&](std::string_view) {
    ++calls;
    stop.request_stop();
  };
  ProcessResult result;
  const auto start = Clock::now();
  auto ec = run_process({STUB, "out", "frame=1\n", "sleep", "60000"}, options, result);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(tarnquill::testing::seconds_since(start), 30.0);
}

TEST(Process, StopBeforeTheStartStartsNothing) {
  tarnquill::testing::TempDir dir;
  tarnquill::platform::StopSource stop;
  stop.request_stop();
  ProcessOptions options;
  options.stop = stop.get_token();
  ProcessResult result;
  auto ec = run_process({STUB, "args", (dir / "ran").string()}, options, result);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// Stops at any moment, before, during or after the child's end, from a thread
// of their own: each run ends either cancelled or whole, and no child is left.
TEST(Process, StopAtAnyMomentLeavesNothingBehind) {
  for (int run = 0; run < 60; ++run) {
    tarnquill::platform::StopSource stop;
    ProcessOptions options;
    options.timeout = 60s;
    options.stop = stop.get_token();
    std::thread stopper([&stop, run] {
      std::this_thread::sleep_for(std::chrono::microseconds(run * 97 % 3000));
      stop.request_stop();
    });
    ProcessResult result;
    auto ec = run_process({STUB, "out", "whole", "exit", "3"}, options, result);
    stopper.join();
    ASSERT_FALSE(ec) << ec.message();
    if (!result.cancelled) {
      EXPECT_EQ(result.exit_status, 3);
      EXPECT_EQ(result.std_out, "whole");
    } else {
      EXPECT_EQ(result.std_out, "");
    }
  }
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ProgramThatCannotStartGivesAnErrorCode) {
  tarnquill::testing::TempDir dir;
  tarnquill::testing::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  tarnquill::testing::write_file(dir / "no-format", "echo ran > ran.txt; exit 0\n",
                                 std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir / "a-directory");
  const std::vector<std::vector<std::string>> cases = {
      {(dir / "missing").string()},
      {"tq-no-such-program-anywhere"},
      {(dir / "not-executable").string()},
      {(dir / "no-format").string()},  // never handed to a shell instead
      {(dir / "a-directory").string()},
      {},
      {""},
      {STUB, std::string("cut\0short", 9)},
  };
  for (const auto &argv : cases) {
    SCOPED_TRACE(argv.empty() ? "(empty)" : argv[0]);
    ProcessResult result;
    result.exit_status = 12345;
    auto ec = run_process(argv, {}, result);
    EXPECT_TRUE(ec);
    EXPECT_EQ(result.exit_status, 12345) << "result touched";
  }
  EXPECT_FALSE(std::filesystem::exists("ran.txt"));
}

// Standard input is the null device, not whatever this process has there.
TEST(Process, StandardInputIsEmpty) {
  int saved = ::dup(STDIN_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "not for the child", 17), 17);
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto result = run_stub({"stdin"}, 10s);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.std_out, "0");
}

// A descriptor opened without close-on-exec elsewhere in the process (as the
// HTTP layer's connection sockets are) does not reach the child.
TEST(Process, NoOtherDescriptorReachesTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto result = run_stub({"fds"});
  ::close(leaky);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.std_out, "");
}

TEST(Process, UncapturedOutputGoesNowhere) {
  ProcessOptions options;
  options.capture_output = false;
  options.timeout = 10s;
  ProcessResult result;
  auto ec = run_process({STUB, "flood", "1000000", "out", "x", "exit", "5"}, options, result);
  ASSERT_FALSE(ec);
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.std_out, "");
  EXPECT_EQ(result.std_err, "");
}

// Children started from several threads at once keep their own streams and
// statuses.
TEST(Process, ConcurrentRunsStayApart) {
  constexpr int THREADS = 8, RUNS = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int r = 0; r < RUNS; ++r) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(r);
        ProcessOptions options;
        options.timeout = 60s;
        ProcessResult result;
        auto ec = run_process({STUB, "out", "o" + tag, "err", "e" + tag, "exit",
                               std::to_string(t + r)},
                              options, result);
        if (ec || result.timed_out || result.exit_status != t + r ||
            result.std_out != "o" + tag || result.std_err != "e" + tag) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
}

}  // namespace
