// What run_process promises, as one table run on every platform (natively and
// under Wine): the algorithm is written once over each platform's primitives,
// so the same cases must come out the same everywhere. The platform's own
// matters (signals and descriptors, job objects and handles) have suites of
// their own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/stop.h"

namespace {

using namespace std::chrono_literals;
namespace platform = tarnquill::platform;
using Clock = std::chrono::steady_clock;

enum class Stop { never, before_start, during_run };

struct Case {
  const char *what;
  std::vector<std::string> args;  // after the stub's path
  std::chrono::milliseconds timeout{0};
  bool capture = true;
  Stop stop = Stop::never;
  // What comes out.
  int exit_status = 0;
  std::string out, err;
  bool timed_out = false, cancelled = false;
};

std::string grandchild_file() {
  std::random_device random;
  return (std::filesystem::temp_directory_path() /
          ("tq-grandchild-" + std::to_string(random())))
      .string();
}

TEST(ProcessContract, OutcomesOfARun) {
  const Case cases[] = {
      {"exit status and both streams apart", {"out", "to out", "err", "to err", "exit", "3"},
       0ms, true, Stop::never, 3, "to out", "to err"},
      {"a silent success", {"exit", "0"}, 0ms, true, Stop::never, 0, "", ""},
      {"uncaptured streams go nowhere", {"out", "x", "err", "y", "exit", "4"}, 0ms, false,
       Stop::never, 4, "", ""},
      {"the limit kills and drops the output", {"out", "early", "sleep", "20000"}, 400ms, true,
       Stop::never, -1, "", "", true, false},
      {"a stop before the start starts nothing", {"out", "never", "exit", "0"}, 0ms, true,
       Stop::before_start, -1, "", "", false, true},
      {"a stop during the run kills and drops the output", {"out", "early", "sleep", "20000"},
       0ms, true, Stop::during_run, -1, "", "", false, true},
      {"a grandchild holding the pipes does not hold the call",
       {"spawn", grandchild_file(), "out", "done"}, 0ms, true, Stop::never, 0, "done", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {TQ_CHILD_STUB};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::ProcessOptions options;
    options.timeout = c.timeout;
    options.capture_output = c.capture;
    platform::StopSource stop;
    options.stop = stop.get_token();
    if (c.stop == Stop::before_start) stop.request_stop();
    std::thread requester;
    if (c.stop == Stop::during_run) {
      requester = std::thread([&] {
        std::this_thread::sleep_for(400ms);
        stop.request_stop();
      });
    }
    platform::ProcessResult result;
    const auto started = Clock::now();
    const auto ec = platform::run_process(argv, options, result);
    const auto took = Clock::now() - started;
    if (requester.joinable()) requester.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(result.timed_out, c.timed_out);
    EXPECT_EQ(result.cancelled, c.cancelled);
    if (!c.timed_out && !c.cancelled) {
      EXPECT_EQ(result.exit_status, c.exit_status);
    }
    EXPECT_EQ(result.std_out, c.out);
    EXPECT_EQ(result.std_err, c.err);
    EXPECT_LT(took, 15s);
  }
}

TEST(ProcessContract, RefusedBeforeAnythingStarts) {
  struct Refusal {
    const char *what;
    std::vector<std::string> argv;
  };
  const Refusal cases[] = {
      {"no program", {}},
      {"an empty program name", {""}},
      {"an argument holding a NUL", {TQ_CHILD_STUB, std::string("a\0b", 3)}},
      {"a program that does not exist",
       {(std::filesystem::temp_directory_path() / "tq-no-such-program.exe").string()}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    platform::ProcessResult result;
    result.exit_status = 77;  // untouched by a refusal
    EXPECT_TRUE(platform::run_process(c.argv, {}, result));
    EXPECT_EQ(result.exit_status, 77);
  }
}

// A flood on both streams keeps each stream's head and tail, with the marker
// between, and the call still returns when the child ends.
TEST(ProcessContract, FloodKeepsHeadAndTail) {
  platform::ProcessResult result;
  const auto bytes = 8u * 1024 * 1024;
  ASSERT_FALSE(platform::run_process({TQ_CHILD_STUB, "flood", std::to_string(bytes)}, {}, result));
  EXPECT_EQ(result.exit_status, 0);
  for (const auto *stream : {&result.std_out, &result.std_err}) {
    EXPECT_LT(stream->size(), platform::CAPTURE_HEAD + platform::CAPTURE_TAIL + 100);
    EXPECT_NE(stream->find("바이트 생략"), std::string::npos);
  }
}

}  // namespace
