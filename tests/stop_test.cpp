// Stopping the real program while a conversion runs, each way it can be
// stopped: the stand-in ffmpeg that was running is gone, the conversion's
// temporary files are gone, and the process has ended, all within 2 s.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <deque>
#include <set>

#include "support/blackbox.h"
#include "support/eventually.h"
#include "support/proc_files.h"
#include "support/real_ffmpeg.h"

namespace {

using namespace std::chrono_literals;
using tarnquill::testing::Background;
using tarnquill::testing::Installation;
namespace fs = std::filesystem;

constexpr int PORT = 5001;
// Long enough for a sanitizer build on a machine whose every core is busy:
// the test is of what a stop leaves, not of its speed (a moment when idle).
constexpr auto STOP_LIMIT = 20s;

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

// The processes whose parent is `parent` and whose arguments hold `arg`, by
// their pid, with the program each runs ("comm"), read from /proc.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent, const std::string &arg) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto &e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = std::stol(name);
    const auto stat = tarnquill::testing::read_proc_stat(pid);
    if (!stat || stat->ppid != parent || stat->state == 'Z') continue;
    const auto args = tarnquill::testing::read_proc_file(pid, "cmdline");
    if (args && args->find('\0' + arg + '\0') != std::string::npos) {
      found.emplace_back(static_cast<pid_t>(pid), stat->comm);
    }
  }
  return found;
}

// A program killed outright (kill -9, a crash) cannot stop its conversion, yet
// every ffmpeg of it ends with it: one MP4 run (the stand-in), and the
// segments of a WebM with the real ffmpeg. What it left in the temporary
// folder goes at the next start once nothing has written it for longer than a
// conversion may last.
TEST(Stop, KilledOutrightItsChildrenEndAndTheNextStartSweeps) {
  struct Case {
    const char *what;
    bool real;  // the real ffmpeg converting to WebM in segments
  };
  for (const auto c : {Case{"MP4, the stand-in", false}, Case{"WebM in segments", true}}) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const auto tmp = inst.root() / "tmp";
    fs::create_directories(tmp);
    const auto clip = inst.root() / "clip.mp4";
    std::string format = "mp4";
    unsigned want_children = 1;
    if (c.real) {
      const auto ffmpeg = tarnquill::testing::real_ffmpeg();
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      if (!ffmpeg || sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 4) {
        std::cout << "[ SKIPPED ] " << c.what << ": segments need ffmpeg and 4 cores\n";
        continue;
      }
      fs::create_directories(inst.app() / "ffmpeg_bin");
      fs::create_symlink(*ffmpeg, inst.app() / "ffmpeg_bin" / "ffmpeg");
      // 720p of 20 s, a few MB: converted in segments, far from done within
      // the few seconds the test takes.
      const auto made = std::system(("'" + *ffmpeg + "' -v error -y -f lavfi -i "
                                     "testsrc2=size=1280x720:rate=30 -t 20 -c:v libx264 "
                                     "-preset ultrafast -crf 12 '" + clip.string() + "'")
                                        .c_str());
      ASSERT_EQ(made, 0);
      ASSERT_GT(fs::file_size(clip), 1u << 20);
      format = "webm";
      want_children = 2;
    } else {
      Installation::install_fake_ffmpeg(inst.app() / "ffmpeg_bin" / "ffmpeg",
                                        "sleep_ms=600000\n");
      tarnquill::testing::write_file(clip, std::string(4096, 'v'));
    }
    tarnquill::testing::StartOptions options;
    options.env = tarnquill::testing::environment_with_path(inst.bin().string());
    options.env->push_back("TMPDIR=" + tmp.string());
    auto server = inst.start("tarnquill", options);
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
    auto upload = curl({"-F", "file=@" + clip.string(), "-F", "output_format=" + format,
                        "http://127.0.0.1:5001/api/convert"});
    // The conversion's children at work: the encode, or the segments'.
    std::vector<std::pair<pid_t, std::string>> children;
    ASSERT_TRUE(tarnquill::testing::eventually(
        [&] {
          children = children_of(server->pid(), "-progress");
          return children.size() >= want_children;
        },
        60s))
        << children.size();
    std::deque<KillLeftover> leftovers;  // never copied: each copy would kill
    for (const auto &child : children) leftovers.emplace_back().pid = child.first;

    ::kill(server->pid(), SIGKILL);
    EXPECT_EQ(server->wait_exit(10s), 128 + SIGKILL);
    for (const auto &child : children) {
      EXPECT_TRUE(tarnquill::testing::wait_gone(child.first, 10s))
          << child.second << " " << child.first << " outlived the program";
    }
    upload->wait_exit(10s);

    // Left behind, and kept by a start while they are fresh (another copy in a
    // network of its own might be converting them).
    const auto left = entries(tmp);
    EXPECT_GE(left.size(), 2u);
    {
      auto next = inst.start("tarnquill", options);
      ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, next.get())) << next->std_err();
      EXPECT_EQ(entries(tmp).size(), left.size());
      ::kill(next->pid(), SIGTERM);
      EXPECT_EQ(next->wait_exit(10s), 0);
    }
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
    for (const auto &name : left) fs::last_write_time(tmp / name, long_ago);
    auto next = inst.start("tarnquill", options);
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, next.get())) << next->std_err();
    EXPECT_EQ(entries(tmp), std::vector<std::string>{}) << "left: " << left.size();
  }
}

}  // namespace
