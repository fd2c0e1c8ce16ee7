// What only POSIX has of the child-process layer: signals, permissions to run,
// and descriptors. What run_process promises everywhere is in
// process_contract_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/stop.h"
#include "support/blackbox.h"
#include "support/proc_files.h"

namespace {

using tarnquill::platform::ProcessOptions;
using tarnquill::platform::ProcessResult;
using tarnquill::platform::run_process;
using namespace std::chrono_literals;

const std::string STUB = TQ_CHILD_STUB;

ProcessResult run_stub(std::vector<std::string> args) {
  args.insert(args.begin(), STUB);
  ProcessOptions options;
  options.timeout = 60s;
  ProcessResult result;
  auto ec = run_process(args, options, result);
  EXPECT_FALSE(ec) << ec.message();
  return result;
}

// A child ended by a signal reports 128 + its number, as shells do, and what
// it wrote before.
TEST(PosixProcess, SignalEndsTheChild) {
  auto result = run_stub({"out", "partial", "raise", "9"});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 128 + 9);
  EXPECT_TRUE(result.signaled);
  EXPECT_EQ(result.std_out, "partial");
  EXPECT_EQ(result.std_err, "");
}

// A file without the permission to run is refused, not read by a shell.
TEST(PosixProcess, FileWithoutPermissionToRunIsAnErrorCode) {
  tarnquill::testing::TempDir dir;
  tarnquill::testing::write_file(dir / "not-executable", "#!/bin/sh\necho ran > ran.txt\n");
  ProcessResult result;
  result.exit_status = 12345;
  auto ec = run_process({(dir / "not-executable").string()}, {}, result);
  EXPECT_TRUE(ec);
  EXPECT_EQ(result.exit_status, 12345) << "result touched";
  EXPECT_FALSE(std::filesystem::exists("ran.txt"));
}

// A descriptor opened without close-on-exec elsewhere in the process (as the
// HTTP layer's connection sockets are) does not reach the child.
TEST(PosixProcess, NoOtherDescriptorReachesTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto result = run_stub({"fds"});
  ::close(leaky);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.std_out, "");
}

// Whether `pid` has been sent its SIGKILL: ended, ending, or the signal
// pending. Linux marks every thread of the target with it before kill()
// returns, so this tells what a kill did without waiting for the target to
// die. A target that has taken the signal since is exiting (PF_EXITING in the
// flags of /proc/PID/stat) until it is a zombie.
bool kill_sent(pid_t pid) {
  const auto stat = tarnquill::testing::read_proc_stat(pid);
  if (!stat) return true;  // gone
  constexpr unsigned long PF_EXITING = 0x4;
  if (stat->flags & PF_EXITING) return true;
  const auto status_text = tarnquill::testing::read_proc_file(pid, "status");
  if (!status_text) return true;  // gone
  std::istringstream status(*status_text);
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "State:" && (value == "Z" || value == "X")) return true;
    if (key == "SigPnd:" || key == "ShdPnd:") {
      if ((std::stoull(value, nullptr, 16) >> (SIGKILL - 1)) & 1) return true;
    }
  }
  return false;
}

std::atomic<int> g_started{0};

// Holds the moment right after the child's start open until a stop has been
// asked for: the moment a stop used to miss.
void hold_start_until_stopped(const std::vector<std::string> &, int id,
                              const tarnquill::platform::StopToken &stop) {
  g_started = id;
  while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
}

// A stop that lands while a child is being started has killed it by the time
// request_stop() returns, so a program that ends right after asking (every
// way it is stopped) leaves no child running.
TEST(PosixProcess, StopDuringTheStartHasKilledTheChildWhenItReturns) {
  namespace detail = tarnquill::platform::detail;
  struct Hook {
    Hook() { detail::started_hook = hold_start_until_stopped; }
    ~Hook() { detail::started_hook = nullptr; }
  } hook;
  g_started = 0;
  tarnquill::platform::StopSource stop;
  ProcessResult result;
  std::error_code ec;
  std::thread runner([&] {
    ProcessOptions options;
    options.timeout = 120s;
    options.stop = stop.get_token();
    ec = run_process({STUB, "sleep", "60000"}, options, result);
  });
  ASSERT_TRUE(tarnquill::testing::eventually([] { return g_started != 0; }));
  const auto pid = static_cast<pid_t>(g_started.load());
  stop.request_stop();
  EXPECT_TRUE(kill_sent(pid)) << "the stop returned, the child unharmed";
  runner.join();
  EXPECT_FALSE(ec);
  EXPECT_TRUE(result.cancelled);
}

}  // namespace
