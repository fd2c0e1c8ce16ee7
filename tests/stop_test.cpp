// Stopping the real program while a conversion runs, each way it can be
// stopped: the stand-in ffmpeg that was running is gone, the conversion's
// temporary files are gone, and the process has ended, all within 2 s.

#include <gtest/gtest.h>

#include "support/blackbox.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using tarnquill::testing::Background;
using tarnquill::testing::Installation;
namespace fs = std::filesystem;

constexpr int PORT = 5001;
constexpr auto STOP_LIMIT = 2s;

// Kills the stand-in ffmpeg should a failed test leave it running (it leads a
// process group of its own, which the program's group kill does not reach).
struct KillLeftover {
  pid_t pid = -1;
  ~KillLeftover() {
    if (pid > 0 && tarnquill::testing::process_running(pid)) ::kill(pid, SIGKILL);
  }
};

std::unique_ptr<Background> curl(const std::vector<std::string> &args) {
  tarnquill::testing::StartOptions options;
  options.args = {"-s", "--max-time", "30"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return std::make_unique<Background>("/usr/bin/curl", options);
}

std::vector<std::string> entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

pid_t read_pid(const fs::path &file) {
  try {
    return static_cast<pid_t>(std::stol(tarnquill::testing::read_file(file)));
  } catch (const std::exception &) {
    return -1;
  }
}

struct StopWay {
  const char *what;
  int signal;  // 0: GET /api/exit
};
constexpr StopWay STOP_WAYS[] = {
    {"GET /api/exit", 0},
    {"SIGINT (Ctrl+C)", SIGINT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP (the terminal closed)", SIGHUP},
};

// Starts `program` (the plain program, or one built beside it) in a fresh
// installation, a conversion on it with the stand-in ffmpeg, and stops it
// `way` once ffmpeg runs (and, with `held_mark`, once that file says the
// program holds ffmpeg's start): ffmpeg, the temporary files and the process
// must all be gone within STOP_LIMIT.
void stop_during_conversion(const StopWay &way, const fs::path &program, bool held_mark) {
  Installation inst;
  const auto tmp = inst.root() / "tmp";
  const auto pid_file = inst.root() / "ffmpeg.pid";
  const auto mark = inst.root() / "held";
  fs::create_directories(tmp);
  Installation::install_fake_ffmpeg(inst.app() / "ffmpeg_bin" / "ffmpeg",
                                    "pid_file=" + pid_file.string() + "\nsleep_ms=600000\n");
  tarnquill::testing::write_file(inst.root() / "clip.mp4", std::string(4096, 'v'));
  if (program.filename() != "tarnquill") {
    tarnquill::testing::copy_program(program, inst.app() / program.filename());
  }

  tarnquill::testing::StartOptions options;
  options.env = tarnquill::testing::environment_with_path(inst.bin().string());
  options.env->push_back("TMPDIR=" + tmp.string());
  options.env->push_back("TQ_SEAM_MARK=" + mark.string());
  auto server = inst.start(program.filename(), options);
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();

  auto upload = curl({"-F", "file=@" + (inst.root() / "clip.mp4").string(), "-F",
                      "output_format=mp4", "http://127.0.0.1:5001/api/convert"});
  ASSERT_TRUE(tarnquill::testing::wait_for_file(pid_file, 20s)) << server->std_err();
  if (held_mark) {
    ASSERT_TRUE(tarnquill::testing::wait_for_file(mark, 20s));
  }
  KillLeftover leftover{read_pid(pid_file)};
  const pid_t ffmpeg = leftover.pid;
  ASSERT_GT(ffmpeg, 0);
  ASSERT_TRUE(tarnquill::testing::process_running(ffmpeg));
  EXPECT_EQ(entries(tmp).size(), 2u) << "the upload and the output, while ffmpeg runs";

  // Everything within STOP_LIMIT of the request.
  const auto asked = tarnquill::testing::Clock::now();
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             asked + STOP_LIMIT - tarnquill::testing::Clock::now()));
  };
  if (way.signal == 0) {
    auto exit_request = curl({"http://127.0.0.1:5001/api/exit"});
    EXPECT_EQ(exit_request->wait_exit(left()), 0);
    EXPECT_EQ(exit_request->std_out(), R"({"ok":true})");
  } else {
    ::kill(server->pid(), way.signal);
  }
  EXPECT_EQ(server->wait_exit(left()), 0) << server->std_err();
  EXPECT_TRUE(tarnquill::testing::wait_gone(ffmpeg, left()));
  EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  // The stopped conversion's request ends without an answer.
  upload->wait_exit(5s);
  EXPECT_EQ(upload->std_out(), "");
  if (way.signal == 0) {
    // Still the exit delay: the answer first, the end about half a second later.
    EXPECT_GE(server->ended() - asked, 400ms);
  }
}

// Every stop ends the program with status 0: a stop the user asked for is the
// program's ordinary end.
TEST(Stop, EachWayEndsFfmpegAndRemovesTheTemporaryFiles) {
  for (const auto &way : STOP_WAYS) {
    SCOPED_TRACE(way.what);
    stop_during_conversion(way, fs::path(TQ_BUILD_DIR) / "tarnquill", false);
  }
}

// The same with each stop landing just as ffmpeg has been started, before the
// program has gone on with it: the program built with that moment held open
// until the stop is asked for.
TEST(Stop, EachWayEndsFfmpegStartedAtTheMomentOfTheStop) {
  for (const auto &way : STOP_WAYS) {
    SCOPED_TRACE(way.what);
    stop_during_conversion(way, TQ_HELD_START, true);
  }
}

}  // namespace
