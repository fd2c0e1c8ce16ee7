#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/blackbox.h"

namespace {

using tarnquill::platform::ProcessOptions;
using tarnquill::platform::ProcessResult;
using tarnquill::platform::run_process;
using namespace std::chrono_literals;
using tqtest::Clock;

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

using tq_test::split_nul;

pid_t read_pid(const tqtest::fs::path &file) {
  EXPECT_TRUE(tqtest::wait_for_file(file, 10s));
  return static_cast<pid_t>(std::stol(tqtest::read_file(file)));
}

TEST(Process, EachArgumentReachesTheChildUnchanged) {
  tqtest::TempDir dir;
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
  EXPECT_EQ(split_nul(tqtest::read_file(dir / "argv")), hard);
  EXPECT_FALSE(tqtest::fs::exists("pwned"));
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

// Several MB on both streams: reading one stream to its end before the other
// would leave the child blocked on the full pipe of the other.
TEST(Process, FloodOnBothStreamsIsReadWhole) {
  const long bytes = 8'000'000;
  auto result = run_stub({"flood", std::to_string(bytes), "exit", "0"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.std_out.size(), static_cast<std::size_t>(bytes));
  EXPECT_EQ(result.std_err.size(), static_cast<std::size_t>(bytes));
  EXPECT_EQ(result.std_out.find_first_not_of('y'), std::string::npos);
}

TEST(Process, LimitKillsChildAndItsGroup) {
  tqtest::TempDir dir;
  const auto start = Clock::now();
  auto result = run_stub({"spawn", (dir / "grandchild").string(), "out", "early", "sleep", "60000"},
                         500ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_LT(tqtest::seconds_since(start), 20.0);
  // The child has been reaped: this process has no child left.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(tqtest::wait_gone(read_pid(dir / "grandchild"), 5s));
}

// A child that keeps its pipes readable all the time must still meet its limit.
TEST(Process, LimitHoldsAgainstAChildThatNeverStopsWriting) {
  auto result = run_stub({"flood", "100000000000"}, 100ms);
  EXPECT_TRUE(result.timed_out);
}

// The wait ends with the child, not with the last holder of its pipes.
TEST(Process, GrandchildHoldingThePipesDoesNotHoldTheWait) {
  tqtest::TempDir dir;
  auto result = run_stub({"spawn", (dir / "grandchild").string(), "out", "done", "exit", "4"},
                         30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.std_out, "done");
  auto grandchild = read_pid(dir / "grandchild");
  ::kill(grandchild, SIGKILL);
}

TEST(Process, ProgramThatCannotStartGivesAnErrorCode) {
  tqtest::TempDir dir;
  tqtest::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  tqtest::write_file(dir / "no-format", "echo ran > ran.txt; exit 0\n",
                     tqtest::fs::perms::owner_all);
  tqtest::fs::create_directory(dir / "a-directory");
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
  EXPECT_FALSE(tqtest::fs::exists("ran.txt"));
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
