// "/api/exit" on the real executable while it is busy: several exit tasks and
// probes at once beside a running conversion. The process ends with status 0
// (a sanitizer report would end it otherwise); the running conversion ends
// with it: its ffmpeg child is killed and its two temporary files are deleted.

#include <gtest/gtest.h>

#include <future>

#include "support/blackbox.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace {

using namespace tarnquill::testing;
namespace fs = std::filesystem;

constexpr int PORT = 5001;

TEST(ExitUnderLoad, ExitEndsTheRunningConversion) {
  tarnquill::testing::Installation inst;
  const auto tmp = inst.root() / "tmp";
  const auto pid_file = inst.root() / "ffmpeg.pid";
  const auto done_file = inst.root() / "ffmpeg.done";
  fs::create_directories(tmp);
  tarnquill::testing::Installation::install_fake_ffmpeg(
      inst.bin() / "ffmpeg",
      "sleep_ms=5000\npid_file=" + pid_file.string() + "\ndone_file=" + done_file.string() + "\n");
  tarnquill::testing::StartOptions options;
  options.env = tarnquill::testing::environment_with_path(inst.bin().string());
  options.env->push_back("TMPDIR=" + tmp.string());
  auto server = inst.start("tarnquill", options);
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();

  RawConnection conversion(PORT);
  ASSERT_TRUE(conversion.send_all(convert_request(
      "b0undary", {{"name=\"file\"; filename=\"clip.mp4\"", "video bytes", ""}})));
  ASSERT_TRUE(tarnquill::testing::wait_for_file(pid_file, 10s));
  const pid_t ffmpeg = std::stoi(tarnquill::testing::read_file(pid_file));

  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i) {
    const char *path = i % 2 == 0 ? "/api/exit" : "/api/check-ffmpeg";
    calls.push_back(std::async(std::launch::async, [path] { return get_status(PORT, path); }));
  }
  for (auto &call : calls) EXPECT_EQ(call.get(), 200);

  auto status = server->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << server->std_err();
  EXPECT_TRUE(conversion.wait_closed(2s));
  EXPECT_EQ(parse_response(conversion.received()).status, 0) << "the conversion was answered";

  EXPECT_TRUE(tarnquill::testing::wait_gone(ffmpeg, 5s)) << "ffmpeg outlived the program";
  EXPECT_FALSE(fs::exists(done_file)) << "ffmpeg ran to its end";
  std::size_t left = 0;
  for (const auto &entry : fs::directory_iterator(tmp)) left += entry.is_regular_file();
  EXPECT_EQ(left, 0u) << "temporary files left behind";
}

}  // namespace
