// What run_process promises, run on every platform (natively and under Wine)
// through the stub child: the algorithm is written once over each platform's
// primitives, so the same cases must come out the same everywhere. The
// platform's own matters (signals and descriptors, job objects, handles and
// batch files) have suites of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_output.h"
#include "platform/stop.h"
#include "platform/tempfile.h"
#include "stubs/flood_pattern.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/processes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = tarnquill::platform;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
using tarnquill::testing::eventually;
using tarnquill::testing::no_child_left;
using tarnquill::testing::process_alive;

const std::string STUB = TQ_CHILD_STUB;

// A fresh directory with a Korean name and a blank in it, removed afterwards;
// its paths are UTF-8 text, as the process layer takes them.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = platform::join_path(platform::temp_directory(), "tq 한글 " + std::to_string(random()));
    fs::create_directory(platform::to_fs_path(path_));
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(platform::to_fs_path(path_), ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string operator/(const std::string &name) const { return platform::join_path(path_, name); }

 private:
  std::string path_;
};

bool exists(const std::string &path) { return fs::exists(platform::to_fs_path(path)); }
std::string read_file(const std::string &path) {
  return tarnquill::testing::read_file(platform::to_fs_path(path));
}
void write_file(const std::string &path, const std::string &bytes) {
  tarnquill::testing::write_file(platform::to_fs_path(path), bytes);
}
bool wait_for_file(const std::string &path) {
  return tarnquill::testing::wait_for_file(platform::to_fs_path(path));
}
int read_pid(const std::string &path) {
  EXPECT_TRUE(wait_for_file(path)) << path;
  try {
    return std::stoi(read_file(path));
  } catch (const std::exception &) {
    return -1;
  }
}

// The stub with `args`, under a limit far off unless one is given.
platform::ProcessResult run_stub(const Args &args, platform::ProcessOptions options = {}) {
  Args argv = {STUB};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.timeout.count() == 0) options.timeout = 60s;
  platform::ProcessResult result;
  const auto ec = platform::run_process(argv, options, result);
  EXPECT_FALSE(ec) << ec.message();
  return result;
}

std::string every_byte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// Each argument arrives as one, unchanged: blanks, quotes of both kinds,
// backslashes before quotes and at the end, what a shell or cmd.exe would
// read, empty ones, text beyond the ANSI code page.
TEST(ProcessContract, EachArgumentArrivesUnchanged) {
  ScratchDir dir;
  const std::string record = dir / "인자 기록.bin";
  const Args hard = {
      "",
      "two words",
      "\"double\" and 'single' quotes",
      "say \"hi\" now",
      "\"",
      "한국어 파일 이름.mp4",
      "입력 파일 \"따옴표\".mkv",
      "$(touch pwned) `id` ; | & > < * ? ~ # \\ !",
      "%PATH% & | > < ^ !",
      "-version",
      "trailing backslash\\",
      "C:\\trailing\\",
      "C:\\with space\\",
      "\\\\server\\share\\x y\\\\",
      "\ttab\nnewline",
      "\t",
      "🎬 clip",
      "",
  };
  Args args = {"args", record};
  args.insert(args.end(), hard.begin(), hard.end());
  const auto result = run_stub(args);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(tarnquill::testing::split_nul(read_file(record)), hard);
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(ProcessContract, OutcomesOfARun) {
  struct Case {
    const char *what;
    Args args;  // after the stub's path; "{dir}" stands for a fresh directory
    std::chrono::milliseconds timeout{0};
    bool capture = true;
    bool stop_before_start = false;
    // What comes out.
    int exit_status = 0;
    std::string out{}, err{};
    bool timed_out = false, cancelled = false;
    const char *never_made = nullptr;  // in "{dir}": the child never ran
  };
  const Case cases[] = {
      {"a silent success", {"exit", "0"}},
      {"exit status and both streams apart",
       {"out", "to stdout", "err", "to stderr", "exit", "1"}, 0ms, true, false, 1, "to stdout",
       "to stderr"},
      {"another status", {"out", "to out", "err", "to err", "exit", "3"}, 0ms, true, false, 3,
       "to out", "to err"},
      {"the highest status", {"exit", "255"}, 0ms, true, false, 255},
      {"a line end alone on one stream", {"err", "\n", "exit", "0"}, 0ms, true, false, 0, "", "\n"},
      {"text and line ends as written; standard input empty",
       {"out", "출력 ", "err", "오류\r\n", "stdin", "exit", "7"}, 0ms, true, false, 7, "출력 0",
       "오류\r\n"},
      {"every byte value on both streams", {"bytes"}, 0ms, true, false, 0, every_byte(),
       every_byte()},
      {"uncaptured streams go nowhere, and a flood there cannot stall the child",
       {"flood", "1000000", "out", "x", "err", "y", "exit", "5"}, 0ms, false, false, 5},
      {"the limit kills and drops the output",
       {"out", "early", "err", "early", "sleep", "20000"}, 400ms, true, false, -1, "", "", true},
      {"the limit holds against a child that never stops writing",
       {"flood", "100000000000"}, 100ms, true, false, -1, "", "", true},
      {"a stop before the start starts nothing", {"args", "{dir}/ran", "out", "never"}, 0ms, true,
       true, -1, "", "", false, true, "ran"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Args argv = {STUB};
    for (auto arg : c.args) {
      if (arg.rfind("{dir}/", 0) == 0) arg = dir / arg.substr(6);
      argv.push_back(arg);
    }
    platform::ProcessOptions options;
    options.timeout = c.timeout.count() > 0 ? c.timeout : 60s;
    options.capture_output = c.capture;
    platform::StopSource stop;
    options.stop = stop.get_token();
    if (c.stop_before_start) stop.request_stop();
    platform::ProcessResult result;
    const auto started = Clock::now();
    const auto ec = platform::run_process(argv, options, result);
    const auto took = Clock::now() - started;
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_EQ(result.cancelled, c.cancelled);
    if (!c.timed_out && !c.cancelled) {
      EXPECT_EQ(result.exit_status, c.exit_status);
      EXPECT_FALSE(result.signaled);
    }
    EXPECT_EQ(result.std_out, c.out);
    EXPECT_EQ(result.std_err, c.err);
    EXPECT_LT(took, 15s);
    if (c.never_made != nullptr) {
      EXPECT_FALSE(exists(dir / c.never_made));
    }
    EXPECT_TRUE(no_child_left());
  }
}

// Refused with an error code, and a message, before anything runs; the result
// is left untouched.
TEST(ProcessContract, UnstartableProgramIsAnErrorCode) {
  ScratchDir dir;
  // Executable text that a shell would run, beginning like a Windows program:
  // the system refuses it, and it is never handed to a shell instead.
  const std::string not_a_program = dir / "not a program.exe";
  write_file(not_a_program, "MZ? no\necho ran > ran.txt; exit 0\n");
  fs::permissions(platform::to_fs_path(not_a_program), fs::perms::owner_all);
  const std::string a_directory = dir / "폴더";
  fs::create_directory(platform::to_fs_path(a_directory));
  struct Refusal {
    const char *what;
    Args argv;
  };
  const Refusal cases[] = {
      {"no program", {}},
      {"an empty program name", {""}},
      {"an argument holding a NUL", {STUB, std::string("cut\0short", 9)}},
      {"a program that does not exist", {dir / "없는 프로그램.exe"}},
      {"a bare name found nowhere on PATH", {"tq-no-such-program-anywhere"}},
      {"a file that is not a program", {not_a_program}},
      {"a directory", {a_directory}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    platform::ProcessResult result;
    result.exit_status = 12345;
    const auto ec = platform::run_process(c.argv, {}, result);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
    EXPECT_EQ(result.exit_status, 12345) << "result touched";
  }
  EXPECT_FALSE(fs::exists("ran.txt"));
}

// Standard input is the null device, not whatever this process has there.
TEST(ProcessContract, StandardInputIsTheNullDevice) {
  platform::ProcessResult result;
  {
    tarnquill::testing::ScopedStandardInput input("not for the child");
    result = run_stub({"stdin"});
  }
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.std_out, "0");
}

// Far more than a pipe holds on both streams at once: both are read to their
// end while the child runs (reading one first would stall the child on the
// other), and each keeps only its head and tail, the exact bytes of both ends
// with the marker between.
TEST(ProcessContract, FloodOnBothStreamsKeepsHeadAndTail) {
  const std::uint64_t total = 200'000'000;
  const auto result = run_stub({"pattern", std::to_string(total), "exit", "0"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 0);
  const auto expected =
      stub::pattern(0, platform::CAPTURE_HEAD) +
      platform::dropped_bytes_marker(total - platform::CAPTURE_HEAD - platform::CAPTURE_TAIL) +
      stub::pattern(total - platform::CAPTURE_TAIL, total);
  EXPECT_TRUE(result.std_out == expected) << result.std_out.size() << " bytes";
  EXPECT_TRUE(result.std_err == expected) << result.std_err.size() << " bytes";
}

// Lines cut by the child's separate writes, and "\r\n" torn between two of
// them, come out whole, while the child still runs: where a row has a mark,
// the child goes on only once the callback has seen that line. The captured
// text stays as written.
TEST(ProcessContract, LineCallbacksSeeEachLineWhole) {
  struct Case {
    const char *what;
    Args args;  // "{mark}" stands for a file made once `mark_after` is seen
    std::vector<std::string> out{}, err{};
    std::optional<std::string> captured_out{};
    const char *mark_after = nullptr;
  };
  const Case cases[] = {
      {"lines and a CRLF torn between writes",
       {"out", "frame=1\nfps=2", "sleep", "20", "out", "5\r\nprogress=continue\r", "sleep", "20",
        "out", "\nprogress=end\n"},
       {"frame=1", "fps=25", "progress=continue", "progress=end"},
       {},
       "frame=1\nfps=25\r\nprogress=continue\r\nprogress=end\n"},
      {"a torn line and a last one without an end",
       {"err", "  Duration: 00:00:02.00, start", "sleep", "20", "err", ": 0.000000\r\n", "err",
        "tail without end"},
       {},
       {"  Duration: 00:00:02.00, start: 0.000000", "tail without end"}},
      {"lone CRs and empty lines", {"out", "a\r\rb\n\n", "err", "c\rd"}, {"a", "", "b", ""},
       {"c", "d"}, "a\r\rb\n\n"},
      {"no output, no lines", {"exit", "0"}, {}, {}, ""},
      {"a line seen while the child runs", {"out", "first\n", "await", "{mark}", "30000"},
       {"first", "seen"}, {}, "first\nseen", "first"},
      {"a line seen while the child runs, a line torn around the wait, a lone CR last",
       {"out", "frame=1\r\nfps=2", "await", "{mark}", "30000", "out", "5\r", "err",
        "  Duration: 00:00:02.00,", "sleep", "20", "err", " start\r\n오류 끝"},
       {"frame=1", "fps=2seen5"},
       {"  Duration: 00:00:02.00, start", "오류 끝"},
       "frame=1\r\nfps=2seen5\r",
       "frame=1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string mark = dir / "본 줄";
    Args args;
    for (const auto &arg : c.args) args.push_back(arg == "{mark}" ? mark : arg);
    std::vector<std::string> out, err;
    platform::ProcessOptions options;
    options.on_stdout_line = [&](std::string_view line) {
      out.emplace_back(line);
      if (c.mark_after != nullptr && line == c.mark_after) write_file(mark, "");
    };
    options.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
    const auto result = run_stub(args, options);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    if (c.captured_out) {
      EXPECT_EQ(result.std_out, *c.captured_out);
    }
  }
}

// One endless line costs no more than the limit: it is cut, and the capture
// stays bounded too.
TEST(ProcessContract, OverlongLineIsCut) {
  std::vector<std::string> lines;
  platform::ProcessOptions options;
  options.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  const auto result = run_stub({"fill", "50000000", "x", "out", "\nnext"}, options);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(platform::LINE_LIMIT, 'x'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(result.std_out.size(),
            platform::CAPTURE_HEAD + platform::CAPTURE_TAIL +
                platform::dropped_bytes_marker(50000005 - platform::CAPTURE_HEAD -
                                               platform::CAPTURE_TAIL)
                    .size());
}

// The limit kills the child (run from a directory with a hard name) and the
// grandchild it started, and the child is reaped before the call reports.
TEST(ProcessContract, LimitKillsTheWholeTree) {
  ScratchDir dir;
  const std::string program = dir / "느린 프로그램.exe";
  fs::copy_file(platform::to_fs_path(STUB), platform::to_fs_path(program));
  const std::string grandchild = dir / "손자";
  platform::ProcessOptions options;
  // Long enough for the grandchild to be started and to say so.
  options.timeout = 1500ms;
  platform::ProcessResult result;
  const auto start = Clock::now();
  const auto ec = platform::run_process(
      {program, "spawn", grandchild, "out", "early", "err", "late", "sleep", "60000"}, options,
      result);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.std_out, "");
  EXPECT_EQ(result.std_err, "");
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(no_child_left());
  const int pid = read_pid(grandchild);
  EXPECT_TRUE(eventually([&] { return tarnquill::testing::process_ended(pid); }, 5s)) << pid;
}

// The call ends with the child, not with the last holder of its pipes.
TEST(ProcessContract, GrandchildHoldingThePipesDoesNotHoldTheCall) {
  ScratchDir dir;
  const std::string grandchild = dir / "손자";
  const auto start = Clock::now();
  const auto result =
      run_stub({"out", "부모 ", "spawn", grandchild, "out", "done", "exit", "4"});
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 4);
  EXPECT_EQ(result.std_out, "부모 done");
  // Where the system leaves it running (POSIX), it is ended here.
  const int pid = read_pid(grandchild);
  if (process_alive(pid)) tarnquill::testing::kill_process(pid);
}

// A stop from another thread kills the child and the grandchild it started at
// once, though the limit is far off, and the call returns cancelled with the
// output dropped and nothing left behind.
TEST(ProcessContract, StopKillsTheWholeTree) {
  ScratchDir dir;
  const std::string grandchild = dir / "손자";
  platform::StopSource stop;
  Clock::time_point asked;
  std::thread stopper([&] {
    (void)read_pid(grandchild);  // both run by now
    asked = Clock::now();
    stop.request_stop();
  });
  platform::ProcessOptions options;
  options.timeout = 120s;
  options.stop = stop.get_token();
  const auto result =
      run_stub({"spawn", grandchild, "out", "early", "err", "early", "sleep", "60000"}, options);
  const auto returned = Clock::now();
  stopper.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.std_out, "");
  EXPECT_EQ(result.std_err, "");
  EXPECT_LT(returned - asked, 5s);
  EXPECT_TRUE(no_child_left());
  const int pid = read_pid(grandchild);
  EXPECT_TRUE(eventually([&] { return tarnquill::testing::process_ended(pid); }, 5s)) << pid;
}

// A line callback may ask for the stop itself, on the waiting thread.
TEST(ProcessContract, StopFromALineCallback) {
  platform::StopSource stop;
  platform::ProcessOptions options;
  options.timeout = 120s;
  options.stop = stop.get_token();
  int calls = 0;
  options.on_stdout_line = [&](std::string_view) {
    ++calls;
    stop.request_stop();
  };
  const auto start = Clock::now();
  const auto result = run_stub({"out", "frame=1\n", "sleep", "60000"}, options);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(no_child_left());
}

// Stops at any moment, before, during or after the child's end, from a thread
// of their own: each run ends either cancelled or whole, and no child is left.
TEST(ProcessContract, StopAtAnyMomentLeavesNothingBehind) {
  for (int run = 0; run < 60; ++run) {
    platform::StopSource stop;
    platform::ProcessOptions options;
    options.stop = stop.get_token();
    std::thread stopper([&stop, run] {
      std::this_thread::sleep_for(std::chrono::microseconds(run * 97 % 3000));
      stop.request_stop();
    });
    const auto result = run_stub({"out", "whole", "exit", "3"}, options);
    stopper.join();
    if (!result.cancelled) {
      EXPECT_EQ(result.exit_status, 3);
      EXPECT_EQ(result.std_out, "whole");
    } else {
      EXPECT_EQ(result.std_out, "");
    }
  }
  EXPECT_TRUE(no_child_left());
}

// The children of one budget together stay under its bound, however many run
// at once, and one child alone may take most of it: on Windows one job holds
// them all, on POSIX each gets its share of those running at once.
TEST(ProcessContract, ChildrenOfABudgetShareItsBound) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  platform::MemoryBudget budget(256 * MiB);
  platform::ProcessOptions options;
  options.budget = &budget;
  const auto over = run_stub({"alloc", "400"}, options).std_out;
#ifdef _WIN32
  // Wine keeps no account of a job's memory: there is nothing to show.
  if (over != "refused\n") GTEST_SKIP() << "the system does not bound a job's memory";
#endif
  EXPECT_EQ(over, "refused\n");
  EXPECT_EQ(run_stub({"alloc", "200"}, options).std_out, "allocated\n") << "one alone";

  ScratchDir dir;
  budget.set_parallel(2);
  platform::ProcessResult first;
  std::thread holder([&] {
    first = run_stub({"alloc", "100", "mark", dir / "taken", "await", dir / "go", "60000"},
                     options);
  });
  EXPECT_TRUE(wait_for_file(dir / "taken"));
  const auto second = run_stub({"alloc", "200"}, options);
  write_file(dir / "go", "1");
  holder.join();
  EXPECT_EQ(first.std_out, "allocated\nseen");
  EXPECT_EQ(second.std_out, "refused\n") << "the two together passed the bound";
}

// A stop of one child of a budget ends its own tree alone: the others go on.
TEST(ProcessContract, AStopEndsOneChildOfABudgetAlone) {
  platform::MemoryBudget budget(0);
  ScratchDir dir;
  platform::ProcessOptions others;
  others.budget = &budget;
  platform::ProcessResult other;
  std::thread runner([&] {
    other = run_stub({"mark", dir / "started", "await", dir / "go", "60000", "exit", "4"}, others);
  });
  EXPECT_TRUE(wait_for_file(dir / "started"));
  platform::StopSource stop;
  platform::ProcessOptions stopped = others;
  stopped.stop = stop.get_token();
  std::thread stopper([&] {
    (void)read_pid(dir / "grandchild");
    stop.request_stop();
  });
  const auto result = run_stub({"spawn", dir / "grandchild", "sleep", "60000"}, stopped);
  stopper.join();
  EXPECT_TRUE(result.cancelled);
  write_file(dir / "go", "1");
  runner.join();
  EXPECT_EQ(other.exit_status, 4);
  EXPECT_EQ(other.std_out, "seen");
  EXPECT_TRUE(no_child_left());
  const int pid = read_pid(dir / "grandchild");
  EXPECT_TRUE(eventually([&] { return tarnquill::testing::process_ended(pid); }, 5s)) << pid;
}

// Children started from several threads at once keep their own streams and
// statuses.
TEST(ProcessContract, ConcurrentRunsStayApart) {
  constexpr int THREADS = 8, RUNS = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int r = 0; r < RUNS; ++r) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(r);
        platform::ProcessOptions options;
        options.timeout = 60s;
        platform::ProcessResult result;
        const auto ec = platform::run_process(
            {STUB, "out", "o" + tag, "err", "e" + tag, "exit", std::to_string(t + r)}, options,
            result);
        if (ec || result.timed_out || result.exit_status != t + r ||
            result.std_out != "o" + tag || result.std_err != "e" + tag) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
}

}  // namespace
