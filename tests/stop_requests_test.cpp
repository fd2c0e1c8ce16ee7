// Stop requests on POSIX, sent as signals to a stub program that only watches
// for them: which signals stop it, on which thread the stop runs, how often,
// and what the starter's ignored signals do.

#include <gtest/gtest.h>

#include "support/blackbox.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int STOP_STATUS = 42;  // what the stub's stop ends the process with

class StopStub {
 public:
  // `ignored`: signals the starter ignores before starting the stub, as a
  // script does for a background job or nohup for its command.
  explicit StopStub(long hold_ms, const std::string &ignored = "", bool main_blocks = false) {
    const std::string stub = TQ_STOP_STUB;
    tarnquill::testing::StartOptions options;
    options.args = {marker().string(), std::to_string(hold_ms)};
    if (main_blocks) options.args.push_back("main-blocks");
    if (ignored.empty()) {
      process_ = std::make_unique<tarnquill::testing::Background>(stub, options);
    } else {
      options.args.insert(options.args.begin(),
                          {"-c", "trap '' " + ignored + "; exec \"$0\" \"$@\"", stub});
      process_ = std::make_unique<tarnquill::testing::Background>("/bin/sh", options);
    }
    ready_ = tarnquill::testing::wait_for_file(marker().string() + ".ready", 10s);
  }

  bool ready() const { return ready_; }
  void send(int sig) { ::kill(process_->pid(), sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_->wait_exit(limit); }
  bool running() { return process_->running(); }
  fs::path marker() const { return dir_ / "stopped"; }
  std::string stops() const { return tarnquill::testing::read_file(marker()); }
  std::string std_err() const { return process_->std_err(); }

 private:
  tarnquill::testing::TempDir dir_;
  std::unique_ptr<tarnquill::testing::Background> process_;
  bool ready_ = false;
};

TEST(StopRequests, EachSignalStopsOnceOnAnOrdinaryThread) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    StopStub stub(0);
    ASSERT_TRUE(stub.ready()) << stub.std_err();
    stub.send(sig);
    EXPECT_EQ(stub.wait_exit(30s), STOP_STATUS);
    EXPECT_EQ(stub.stops(), "stop on another thread\n");
  }
}

// With the main thread blocking the stop signals, the system hands them to the
// next thread that takes them; the one waiting for the handler's byte must not
// be it.
TEST(StopRequests, ASignalTheMainThreadBlocksStopsOnAnotherThread) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    StopStub stub(0, "", true);
    ASSERT_TRUE(stub.ready()) << stub.std_err();
    stub.send(sig);
    EXPECT_EQ(stub.wait_exit(30s), STOP_STATUS);
    EXPECT_EQ(stub.stops(), "stop on another thread\n");
  }
}

// Requests that arrive while the first stop runs neither start another stop
// nor end the process before the first one is done.
TEST(StopRequests, LaterRequestsDuringTheStopDoNothing) {
  StopStub stub(1500);
  ASSERT_TRUE(stub.ready()) << stub.std_err();
  stub.send(SIGTERM);
  ASSERT_TRUE(tarnquill::testing::wait_for_file(stub.marker(), 30s));
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGINT}) stub.send(sig);
  EXPECT_TRUE(tarnquill::testing::holds_for([&] { return stub.running(); }, 300ms));
  EXPECT_EQ(stub.wait_exit(30s), STOP_STATUS);
  EXPECT_EQ(stub.stops(), "stop on another thread\n");
}

// SIGINT and SIGHUP that the starter ignores stay ignored; SIGTERM stops
// whatever the starter did.
TEST(StopRequests, SignalsIgnoredAtStartStayIgnored) {
  StopStub stub(0, "INT HUP TERM");
  ASSERT_TRUE(stub.ready()) << stub.std_err();
  stub.send(SIGINT);
  stub.send(SIGHUP);
  EXPECT_TRUE(tarnquill::testing::holds_for([&] { return stub.running(); }, 500ms));
  EXPECT_FALSE(fs::exists(stub.marker()));
  stub.send(SIGTERM);
  EXPECT_EQ(stub.wait_exit(30s), STOP_STATUS);
  EXPECT_EQ(stub.stops(), "stop on another thread\n");
}

}  // namespace
