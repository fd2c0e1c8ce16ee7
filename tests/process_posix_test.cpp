// What only POSIX has of the child-process layer: signals, permissions to run,
// and descriptors. What run_process promises everywhere is in
// process_contract_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/blackbox.h"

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

}  // namespace
