#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "converter/explain.h"
#include "converter/locator.h"
#include "converter/progress.h"
#include "converter/transcode.h"
#include "platform/process.h"
#include "platform/process_output.h"
#include "platform/tempfile.h"
#include "support/blackbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnquill::converter::build_ffmpeg_command;
using tarnquill::converter::CONVERSION_CANCELLED;
using tarnquill::converter::ConversionControl;
using tarnquill::converter::ConversionError;
using tarnquill::converter::ConversionProgress;
using tarnquill::converter::ConversionTimeout;
using tarnquill::converter::convert_video;
using tarnquill::converter::get_ffmpeg_path;
using tarnquill::converter::LocatorInputs;
using tarnquill::converter::ProcessStartError;

using Args = std::vector<std::string>;

// The lists an ordinary input gets, written out in full: `timing` is how the
// ffmpeg spells the option that keeps the input's frame timing.
Args mp4_args(const std::string &ff, const std::string &in, const std::string &out,
              const std::string &crf, const std::string &ab,
              const std::string &timing = "-vsync") {
  return {ff, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1",
          "-format_whitelist", "mov,matroska,avi,ogg,mpegts,mpeg,flv", "-protocol_whitelist", "file",
          "-i", in,
          "-c:v", "libx264", "-preset", "medium", "-crf", crf, "-pix_fmt", "yuv420p",
          "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", timing, "passthrough",
          "-c:a", "aac", "-b:a", ab, "-movflags", "+faststart", out};
}

Args webm_args(const std::string &ff, const std::string &in, const std::string &out,
               const std::string &crf, const std::string &ab,
               const std::string &timing = "-vsync") {
  return {ff, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1",
          "-format_whitelist", "mov,matroska,avi,ogg,mpegts,mpeg,flv", "-protocol_whitelist", "file",
          "-i", in,
          "-c:v", "libvpx-vp9", "-row-mt", "1", "-cpu-used", "2", "-crf", crf, "-b:v", "0",
          "-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", timing, "passthrough",
          "-c:a", "libopus", "-b:a", ab, out};
}

// A progress report in one line: "d=90 p=1.5 s=1.8 end", "-" for unknown.
std::string describe(const ConversionProgress &p) {
  auto value = [](const std::optional<double> &v) {
    if (!v) return std::string("-");
    std::ostringstream s;
    s << *v;
    return s.str();
  };
  return "d=" + value(p.duration) + " p=" + value(p.position) + " s=" + value(p.speed) +
         (p.finished ? " end" : "");
}

using tarnquill::testing::read_file;
using tarnquill::testing::split_nul;
using tarnquill::testing::without_size_limit;
using tarnquill::testing::write_file;
using tarnquill::testing::TempDir;

// PATH set for the length of a test; the process runs no children in between.
using tarnquill::testing::ScopedPath;

// The stub, copied as "ffmpeg" into a private directory, so its settings file
// ("ffmpeg.conf" beside it) is this test's own. The locator inputs find it
// there as the main module's neighbour; PATH names only that directory, for
// the forms that read the running process's inputs.
class StubFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "bin");
    fs::copy_file(TQ_FAKE_FFMPEG, dir_.path() / "bin" / "ffmpeg");
    path_.emplace((dir_.path() / "bin").string());
    input_ = dir_ / "input.webm";
    write_file(input_, "source bytes");
    locator_ = tarnquill::converter::current_locator_inputs();
    locator_.packaged = false;
    locator_.script_dir = (dir_.path() / "bin").string();
    locator_.search_path = [] { return std::nullopt; };
  }
  void TearDown() override { path_.reset(); }

  void configure(const std::map<std::string, std::string> &conf) {
    std::ostringstream text;
    for (const auto &[key, value] : conf) text << key << '=' << value << '\n';
    write_file(dir_.path() / "bin" / "ffmpeg.conf", text.str());
  }

  std::string convert(const std::string &output, const std::string &format = "mp4",
                      const ConversionControl &control = {}) {
    return convert_video(locator_, input_, output, format, "23", "128k", control);
  }

  TempDir dir_;
  std::optional<ScopedPath> path_;
  std::string input_;
  LocatorInputs locator_;
};

TEST(TranscodeCommand, ListsForEachFormat) {
  tarnquill::converter::FfmpegFeatures newer;
  newer.fps_mode = true;
  EXPECT_EQ(build_ffmpeg_command("/x/ffmpeg", "in.mov", "out.mp4", "mp4", "18", "192k"),
            mp4_args("/x/ffmpeg", "in.mov", "out.mp4", "18", "192k"));
  EXPECT_EQ(build_ffmpeg_command("/x/ffmpeg", "in.mov", "out.mp4", "mp4", "18", "192k", {}, newer),
            mp4_args("/x/ffmpeg", "in.mov", "out.mp4", "18", "192k", "-fps_mode"));
  EXPECT_EQ(tarnquill::converter::format_from_text("mp4"), tarnquill::converter::Format::mp4);
  for (const char *format : {"webm", "MP4", "", "mkv", "mp4 "}) {
    EXPECT_EQ(build_ffmpeg_command("ffmpeg", "a b.mkv", "c d.webm", format, "35", "96k"),
              webm_args("ffmpeg", "a b.mkv", "c d.webm", "35", "96k"))
        << '"' << format << '"';
    EXPECT_EQ(tarnquill::converter::format_from_text(format), tarnquill::converter::Format::webm)
        << '"' << format << '"';
  }
  EXPECT_EQ(build_ffmpeg_command("ffmpeg", "i", "o", "webm", "35", "96k", {}, newer),
            webm_args("ffmpeg", "i", "o", "35", "96k", "-fps_mode"));
  // Where the ffmpeg can choose it, the encoder counts in the input's time
  // base, right after the timing option.
  newer.enc_time_base = true;
  for (const char *format : {"mp4", "webm"}) {
    auto expected = std::string(format) == "mp4"
                        ? mp4_args("ffmpeg", "i", "o", "23", "128k", "-fps_mode")
                        : webm_args("ffmpeg", "i", "o", "23", "128k", "-fps_mode");
    const auto at = std::find(expected.begin(), expected.end(), "passthrough") + 1;
    expected.insert(at, {"-enc_time_base:v", "-1"});
    EXPECT_EQ(build_ffmpeg_command("ffmpeg", "i", "o", format, "23", "128k", {}, newer), expected)
        << format;
  }
}

TEST_F(StubFfmpeg, DefaultsAndNumericCrfReachFfmpeg) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file}});
  const std::string ff = get_ffmpeg_path();
  ASSERT_EQ(ff, (dir_.path() / "bin" / "ffmpeg").string());

  const std::string mp4 = dir_ / "out.mp4";
  EXPECT_EQ(convert_video(input_, mp4, "mp4"), mp4);
  // The output bounded by what the disk can spare: a whole number of bytes.
  const auto with_limit = split_nul(read_file(args_file));
  ASSERT_GE(with_limit.size(), 3u);
  EXPECT_EQ(with_limit[with_limit.size() - 3], "-fs");
  EXPECT_GT(std::stoull(with_limit[with_limit.size() - 2]), 0u);
  EXPECT_EQ(without_size_limit(with_limit), mp4_args(ff, input_, mp4, "23", "128k"));

  const std::string webm = dir_ / "out.webm";
  EXPECT_EQ(convert_video(input_, webm, "webm"), webm);
  EXPECT_EQ(without_size_limit(split_nul(read_file(args_file))),
            webm_args(ff, input_, webm, "23", "128k"));

  EXPECT_EQ(convert_video(input_, webm, "webm", 30), webm);
  EXPECT_EQ(without_size_limit(split_nul(read_file(args_file))),
            webm_args(ff, input_, webm, "30", "128k"));
}

TEST_F(StubFfmpeg, TheGivenLocatorInputsChooseFfmpegNotPath) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file}});
  fs::create_directory(dir_.path() / "empty");
  path_.emplace((dir_.path() / "empty").string());
  const std::string output = dir_ / "out.webm";
  EXPECT_EQ(convert_video(locator_, input_, output, "webm", "40", "96k"), output);
  EXPECT_EQ(without_size_limit(split_nul(read_file(args_file))),
            webm_args((dir_.path() / "bin" / "ffmpeg").string(), input_, output, "40", "96k"));
}

TEST_F(StubFfmpeg, AwkwardPathsArriveAsOneUnchangedArgument) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file}});
  const std::string odd = " 입력 파일 \"q\" 'a' $(touch x) `id` ;|&*?<>\\ ";
  const std::string input = dir_ / (odd + ".mkv");
  const std::string output = dir_ / ("변환 결과 " + odd + ".mp4");
  write_file(input, "영상 bytes");

  EXPECT_EQ(convert_video(locator_, input, output, "mp4", "28", "96k"), output);
  EXPECT_EQ(without_size_limit(split_nul(read_file(args_file))),
            mp4_args(get_ffmpeg_path(locator_), input, output, "28", "96k"));
  EXPECT_EQ(read_file(output), "영상 bytes");
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(StubFfmpeg, FailedRunsCarryFfmpegsText) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> conf;
    std::string expected;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"standard error wins over standard output",
       {{"exit", "1"}, {"stdout", "out text\\n"}, {"stderr", "  log line 1\\r\\nline 2\\n\\n"}},
       "  log line 1\nline 2\n\n"},
      {"CRLF line ends become LF, a lone CR stays",
       {{"exit", "1"}, {"stderr", "a\\r\\nb\\rc\\r\\n\\r"}}, "a\nb\rc\n\r"},
      {"standard output when standard error is empty",
       {{"exit", "2"}, {"stdout", "only stdout\\n"}}, "only stdout\n"},
      {"a lone line break counts as text",
       {{"exit", "1"}, {"stdout", "out"}, {"stderr", "\\n"}}, "\n"},
      {"both streams empty", {{"exit", "1"}}, "ffmpeg 변환 실패"},
      {"invalid UTF-8 replaced, the rest kept",
       {{"exit", "1"}, {"stderr", "\\xff오류\\xe2\\x82\\r\\n\\xed\\xa0\\x80"}},
       "\xEF\xBF\xBD오류\xEF\xBF\xBD\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL bytes kept, and the text after them",
       {{"exit", "1"}, {"stderr", "a\\x00b\\xff\\x00끝"}}, "a\0b\xEF\xBF\xBD\0끝"s},
      {"a status other than 0 fails even with an output",
       {{"exit", "1"}, {"stderr", "partial"}, {"output", "copy"}}, "partial"},
      {"ended by a signal", {{"signal", "9"}, {"stderr", "dying\\n"}}, "dying\n"},
  };
  for (const auto &c : cases) {
    configure(c.conf);
    const std::string output = dir_ / "never-made.mp4";
    fs::remove(output);
    try {
      convert(output);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const ConversionError &e) {
      EXPECT_EQ(e.text(), c.expected) << c.what;
    }
  }
}

// A log of any size comes back as its head and its tail, the cut marked.
TEST_F(StubFfmpeg, LargeLogsComeBackAsHeadAndTail) {
  using tarnquill::platform::CAPTURE_HEAD;
  using tarnquill::platform::CAPTURE_TAIL;
  const std::size_t flood = std::size_t{4} << 20;
  configure({{"exit", "1"}, {"flood_bytes", std::to_string(flood)}});
  try {
    convert(dir_ / "out.webm", "webm");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_TRUE(e.text() == std::string(CAPTURE_HEAD, 'x') +
                                tarnquill::platform::dropped_bytes_marker(
                                    flood - CAPTURE_HEAD - CAPTURE_TAIL) +
                                std::string(CAPTURE_TAIL, 'x'))
        << e.text().size() << " bytes";
  }
}

// The caller creates the output empty before ffmpeg starts, so an ffmpeg that
// ends with 0 without writing leaves an empty file behind: no conversion.
TEST_F(StubFfmpeg, ExitZeroWithoutAnOutputIsAFailure) {
  struct Case {
    const char *mode;
    const char *before;  // the output's content before the run, or nullptr: none
  };
  const Case cases[] = {
      {"none", ""}, {"none", nullptr}, {"empty", "old bytes"}, {"delete", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.before ? " over a file" : " with no file"));
    configure({{"output", c.mode}});
    const std::string output = dir_ / "out.webm";
    fs::remove(output);
    if (c.before) write_file(output, c.before);
    try {
      convert(output, "webm");
      ADD_FAILURE() << "no failure";
    } catch (const ConversionError &e) {
      EXPECT_EQ(e.text(), "변환된 파일이 생성되지 않았습니다.");
    }
  }
  configure({{"output", "fill"}, {"output_bytes", "1"}});
  EXPECT_NO_THROW(convert(dir_ / "one-byte.webm", "webm"));
}

TEST_F(StubFfmpeg, TimeOutKillsAndReapsTheChildFirst) {
  const std::string pid_file = dir_ / "pid";
  configure({{"pid_file", pid_file}, {"sleep_ms", "120000"}, {"stderr", "late"}});
  const std::string output = dir_ / "out.mp4";
  write_file(output, "");

  ConversionControl control;
  // Long enough for the look at the input, the questions and the start on a
  // busy machine: the stub must be running when the limit passes.
  control.limit = 5s;
  EXPECT_THROW(convert(output, "mp4", control), ConversionTimeout);

  std::istringstream pid_text(read_file(pid_file));
  pid_t pid = 0;
  ASSERT_TRUE(pid_text >> pid) << "the stub never started";
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "ffmpeg " << pid << " is still there (or unreaped)";
  EXPECT_TRUE(fs::exists(output));
  EXPECT_TRUE(fs::exists(input_));
}

// A try in segments that gives up (its segments' frames are not the plan's:
// the stub lists the whole input for each) leaves one process what is left of
// the limit from the start, not the whole limit again: the listing, the
// encodes and their listings take three of the stub's runs, the fallback
// would take a fourth.
TEST_F(StubFfmpeg, TheLimitCountsFromTheStartWhenSegmentsGiveUp) {
  std::string listing = "#tb 0: 1/30\\n";
  for (int i = 0; i < 600; ++i) {
    listing += "0, " + std::to_string(i) + ", " + std::to_string(i) + ", 1, 100, 0x1" +
               (i % 128 ? ", F=0x0" : "") + "\\n";
  }
  configure({{"look_stderr", "Input #0, matroska,webm, from 'x':\\n"
                             "  Duration: 00:00:20.00, start: 0.000000, bitrate: N/A\\n"
                             "  Stream #0:0: Video: h264, yuv420p, 320x240, 30 fps (default)\\n"},
             {"stdout", listing},
             {"sleep_ms", "1000"}});
  for (const bool enough : {true, false}) {
    SCOPED_TRACE(enough ? "a limit that holds the fallback" : "a limit spent by the try");
    ConversionControl control;
    control.webm_segments = 2;
    control.free_space = [](const std::string &) { return std::optional<std::uint64_t>(1ull << 40); };
    control.limit = enough ? 120s : 3500ms;
    const std::string output = dir_ / "out.webm";
    write_file(output, "");
    if (enough) {
      EXPECT_EQ(convert(output, "webm", control), output);
    } else {
      EXPECT_THROW(convert(output, "webm", control), ConversionTimeout);
    }
  }
}

TEST_F(StubFfmpeg, StopRequestEndsTheRunAtOnce) {
  const std::string pid_file = dir_ / "pid";
  configure({{"pid_file", pid_file}, {"sleep_ms", "30000"}, {"stderr", "never\\n"}});
  const std::string output = dir_ / "out.mp4";
  write_file(output, "");

  tarnquill::platform::StopSource stop;
  ConversionControl control;
  control.stop = stop.get_token();
  std::jthread requester([&] {
    // Once ffmpeg runs: the look at the input and the questions come before.
    tarnquill::testing::wait_for_file(pid_file);
    stop.request_stop();
  });
  const auto start = tarnquill::testing::Clock::now();
  try {
    convert(output, "mp4", control);
    ADD_FAILURE() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_EQ(e.text(), CONVERSION_CANCELLED);
  }
  EXPECT_LT(tarnquill::testing::seconds_since(start), 15.0);
  requester.join();

  std::istringstream pid_text(read_file(pid_file));
  pid_t pid = 0;
  ASSERT_TRUE(pid_text >> pid) << "the stub never started";
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "ffmpeg " << pid << " is still there (or unreaped)";
  EXPECT_TRUE(fs::exists(output));

  // Asked to stop before it began: ffmpeg is not started at all.
  fs::remove(pid_file);
  EXPECT_THROW(convert(output, "mp4", control), ConversionError);
  EXPECT_FALSE(fs::exists(pid_file));
}

// What a conversion leaves free on its disk: 2 GiB or 5 % of the disk, the
// larger, but never more than half of a small disk.
TEST(DiskRoom, TheReserveKeepsTheDiskUsable) {
  using tarnquill::converter::output_room;
  using tarnquill::platform::DiskSpace;
  constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    const char *what;
    DiskSpace space;
    std::uint64_t room;
  };
  const Case cases[] = {
      {"a 1 TB disk keeps 5 %", {400 * GiB, 1000 * GiB}, 350 * GiB},
      {"a 20 GiB disk keeps 2 GiB", {10 * GiB, 20 * GiB}, 8 * GiB},
      {"a 64 MiB temporary disk keeps half", {60 * MiB, 64 * MiB}, 28 * MiB},
      {"no more than the reserve free", {GiB, 100 * GiB}, 0},
      {"exactly the reserve free", {5 * GiB, 100 * GiB}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(output_room(c.space), c.room) << c.what;
}

// An output that would pass the room the disk can spare ends the conversion
// with a Korean explanation: none at all before ffmpeg starts; ffmpeg's own
// limit ("-fs", after which it ends as if done); and the room asked again
// while ffmpeg runs, when others fill the disk meanwhile. The ordinary case
// (room enough) converts as it always did.
TEST_F(StubFfmpeg, AnOutputPastTheDisksRoomIsRefused) {
  const std::string args_file = dir_ / "args";
  const std::string pid_file = dir_ / "pid";
  const std::string output = dir_ / "out.mp4";
  auto expect_too_large = [&](const ConversionControl &control) {
    try {
      convert(output, "mp4", control);
      ADD_FAILURE() << "converted";
    } catch (const ConversionError &e) {
      EXPECT_EQ(e.text(), tarnquill::converter::OUTPUT_TOO_LARGE);
      EXPECT_EQ(e.explanation(), tarnquill::converter::OUTPUT_TOO_LARGE_EXPLANATION);
    }
  };
  ConversionControl control;

  // No room at all: ffmpeg is not started.
  configure({{"args_file", args_file}});
  control.output_room = [](const std::string &) { return std::optional<std::uint64_t>(0); };
  expect_too_large(control);
  EXPECT_FALSE(fs::exists(args_file));

  // 100 kB of room: ffmpeg is told so, and stops there with status 0 (the
  // stand-in writes on regardless).
  configure({{"args_file", args_file}, {"output", "fill"}, {"output_bytes", "1000000"}});
  control.output_room = [](const std::string &) {
    return std::optional<std::uint64_t>(100000);
  };
  expect_too_large(control);
  const auto argv = split_nul(read_file(args_file));
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"-fs", "100000", output}));

  // Room enough: converted, bounded all the same.
  control.output_room = [](const std::string &) {
    return std::optional<std::uint64_t>(10000000);
  };
  EXPECT_EQ(convert(output, "mp4", control), output);
  EXPECT_EQ(fs::file_size(output), 1000000u);

  // Room at the start that others take while ffmpeg runs: it is stopped at
  // the next look, long before it would end by itself.
  std::string progress;
  for (int i = 0; i < 600; ++i) progress += "out_time_us=" + std::to_string(i) + "000\\nprogress=continue\\n";
  configure({{"pid_file", pid_file}, {"progress", progress}, {"progress_interval_ms", "50"}});
  std::atomic<int> asked{0};
  control.output_room = [&asked](const std::string &dir) {
    EXPECT_FALSE(dir.empty());
    return std::optional<std::uint64_t>(++asked == 1 ? 10000000 : 0);
  };
  const auto start = tarnquill::testing::Clock::now();
  expect_too_large(control);
  EXPECT_LT(tarnquill::testing::seconds_since(start), 50.0) << "ffmpeg ran to its end";
  EXPECT_GE(asked.load(), 2);
  std::istringstream pid_text(read_file(pid_file));
  pid_t pid = 0;
  ASSERT_TRUE(pid_text >> pid);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "ffmpeg " << pid << " is still there (or unreaped)";
}

TEST_F(StubFfmpeg, UnstartableFfmpegIsItsOwnFailure) {
  path_.emplace(dir_ / "empty");  // nothing named ffmpeg anywhere
  fs::create_directory(dir_.path() / "empty");
  ASSERT_EQ(get_ffmpeg_path(), "ffmpeg");
  try {
    convert_video(input_, dir_ / "out.mp4", "mp4");
    FAIL() << "no failure";
  } catch (const ProcessStartError &e) {
    EXPECT_EQ(std::string(e.what()), std::generic_category().message(ENOENT));
  } catch (const ConversionError &e) {
    FAIL() << "ConversionError: " << e.text();
  } catch (const ConversionTimeout &) {
    FAIL() << "ConversionTimeout";
  }
}

// The lines as ffmpeg writes them, read back into reports: the length once it
// is known, then one report after each block.
TEST(ProgressReader, ReportsFromTheLogAndTheBlocks) {
  struct Case {
    const char *what;
    std::vector<std::string> log, blocks;
    std::vector<std::string> expected;  // describe() of each report, in order
  };
  const Case cases[] = {
      {"every field",
       {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':", "  Metadata:",
        "    title           : Duration: 00:00:01.00", "  Duration: 00:01:30.00, start: 0.000000, bitrate: 95 kb/s",
        "  Stream #0:0(und): Video: h264", "Output #0, mp4, to 'out.mp4':",
        "  Duration: 00:00:07.00, start: 0.000000"},
       {"frame=10", "out_time_us=1500000", "out_time_ms=1500000", "out_time=00:00:01.500000",
        "speed=1.8x", "progress=continue", "out_time_ms=3000000", "speed=   12x",
        "progress=end"},
       {"d=90 p=- s=-", "d=90 p=1.5 s=1.8", "d=90 p=3 s=12 end"}},
      {"hours past a day, and an exponent speed",
       {"Input #0, matroska,webm, from 'x.mkv':", "  Duration: 27:00:00.50, start: 0.0"},
       {"out_time_us=0", "speed=1.23e+03x", "progress=continue"},
       {"d=97200.5 p=- s=-", "d=97200.5 p=0 s=1230"}},
      {"no length: N/A teaches nothing",
       {"Input #0, matroska,webm, from 'pipe.webm':", "  Duration: N/A, start: 0.000000, bitrate: N/A"},
       {"out_time_us=200000", "speed=N/A", "progress=continue", "out_time_us=400000",
        "speed=0.5x", "progress=end"},
       {"d=- p=0.2 s=-", "d=- p=0.4 s=0.5 end"}},
      {"bad values are ignored and keep what was known",
       {"Input #0, avi, from 'x.avi':", "  Duration: 00:61:00.00, start: 0.0"},
       {"out_time_us=2000000", "speed=2x", "progress=continue",
        "out_time_us=N/A", "out_time_ms=-9223372036854775807", "out_time_us=12abc",
        "out_time_us=", "out_time_us=99999999999999999999999", "out_time_us=+5",
        "speed=-1x", "speed=abcx", "speed=infx", "speed=nanx", "speed=1.5", "speed=x",
        "speed=0x1x", "garbage", "=", "progress=continue"},
       {"d=- p=2 s=2", "d=- p=2 s=2"}},
      {"only input #0 gives the length; the first Duration line counts",
       {"  Duration: 00:00:05.00, start: 0.0", "Input #1, wav, from 'b.wav':",
        "  Duration: 00:00:06.00, start: 0.0", "Input #0, ogg, from 'a.ogv':",
        "  Duration: 00:00:10.00, start: 0.0", "  Duration: 00:00:20.00, start: 0.0"},
       {"progress=end"},
       {"d=10 p=- s=-", "d=10 p=- s=- end"}},
      {"a bad length is no length",
       {"Input #0, ogg, from 'a.ogv':", "  Duration: 00:00:-1.00, start: 0.0",
        "  Duration: 00:00:10.00, start: 0.0"},
       {"progress=continue"},
       {"d=- p=- s=-"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tarnquill::converter::ProgressReader reader;
    std::vector<std::string> reports;
    for (const auto &line : c.log) {
      if (reader.log_line(line)) reports.push_back(describe(reader.progress()));
    }
    for (const auto &line : c.blocks) {
      if (reader.progress_line(line)) reports.push_back(describe(reader.progress()));
    }
    EXPECT_EQ(reports, c.expected);
  }
}

// The length from the look at the input stands where the log has none; the
// log's own line wins; and only the input's own line, at its indent, counts.
TEST(ProgressReader, TheLengthFromTheLookAndFromTheInputsOwnLine) {
  struct Case {
    const char *what;
    std::optional<double> known;
    std::vector<std::string> log;
    std::string expected;
  };
  const Case cases[] = {
      {"no length in the log", 12.5,
       {"Input #0, matroska,webm, from 'r.webm':", "  Duration: N/A, start: 0.000000, bitrate: N/A"},
       "d=12.5 p=- s=-"},
      {"the log's length wins", 12.5,
       {"Input #0, matroska,webm, from 'r.webm':", "  Duration: 00:00:03.00, start: 0.0"},
       "d=3 p=- s=-"},
      {"metadata that looks like the line", std::nullopt,
       {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':", "  Metadata:",
        "    comment         : x", "                    : Duration: 99:00:00.00,",
        "    Duration: 99:00:00.00, start: 0.0", "  Duration: 00:01:00.00, start: 0.000000"},
       "d=60 p=- s=-"},
      {"a cut that starts at 10 h: counted from its start", std::nullopt,
       {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'cut.mp4':",
        "  Duration: 10:00:03.41, start: 36001.390000, bitrate: 2 kb/s"},
       "d=2.02 p=- s=-"},
      {"Matroska the same", std::nullopt,
       {"Input #0, matroska,webm, from 'cut.mkv':", "  Duration: 01:00:02.01, start: 3600.000000, bitrate: 0 kb/s"},
       "d=2.01 p=- s=-"},
      {"a transport stream's length is its own", std::nullopt,
       {"Input #0, mpegts, from 'stream.ts':", "  Duration: 00:00:10.00, start: 1.400000, bitrate: 319 kb/s"},
       "d=10 p=- s=-"},
      {"so is a program stream's (GStreamer's mplex)", std::nullopt,
       {"Input #0, mpeg, from 'dvd.vob':", "  Duration: 00:00:01.97, start: 0.120000, bitrate: 516 kb/s"},
       "d=1.97 p=- s=-"},
      {"and FLV's", std::nullopt,
       {"Input #0, flv, from 'clip.flv':", "  Duration: 00:00:02.08, start: 0.500000, bitrate: 39 kb/s"},
       "d=2.08 p=- s=-"},
  };
  for (const auto &c : cases) {
    tarnquill::converter::ProgressReader reader;
    reader.set_known_duration(c.known);
    for (const auto &line : c.log) reader.log_line(line);
    EXPECT_EQ(describe(reader.progress()), c.expected) << c.what;
  }
}

// The look's listing reaches the progress: a Matroska file whose log says
// "N/A" but whose streams carry their length.
TEST_F(StubFfmpeg, TheLengthOfTheLookReachesTheCaller) {
  configure({{"look_stderr", "Input #0, matroska,webm, from 'x':\\n"
                             "  Duration: N/A, start: 0.000000, bitrate: N/A\\n"
                             "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps (default)\\n"
                             "    Metadata:\\n      DURATION        : 00:00:08.000000000\\n"},
             {"stderr", "Input #0, matroska,webm, from 'x':\\n  Duration: N/A, start: 0.0\\n"},
             {"progress", "out_time_us=2000000\\nspeed=2x\\nprogress=end\\n"}});
  std::vector<std::string> reports;
  ConversionControl control;
  control.on_progress = [&](const ConversionProgress &p) { reports.push_back(describe(p)); };
  EXPECT_NO_THROW(convert(dir_ / "out.mp4", "mp4", control));
  EXPECT_EQ(reports, (std::vector<std::string>{"d=8 p=- s=-", "d=8 p=2 s=2 end"}));
}

// An input the look finds neither video nor sound in fails before ffmpeg
// converts, with the listing and a Korean explanation.
TEST_F(StubFfmpeg, NeitherVideoNorSoundIsAFailure) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file},
             {"look_stderr", "Input #0, matroska,webm, from 'x.mkv':\\n"
                             "  Duration: 00:00:01.00, bitrate: 46 kb/s\\n"
                             "  Stream #0:0: Subtitle: subrip (default)\\n"
                             "At least one output file must be specified\\n"}});
  try {
    convert(dir_ / "out.webm", "webm");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_EQ(e.text(), "Input #0, matroska,webm, from 'x.mkv':\n"
                        "  Duration: 00:00:01.00, bitrate: 46 kb/s\n"
                        "  Stream #0:0: Subtitle: subrip (default)\n");
    EXPECT_EQ(e.explanation(), tarnquill::converter::NO_MEDIA_EXPLANATION);
  }
  EXPECT_FALSE(fs::exists(args_file)) << "ffmpeg converted";
}

TEST(ProgressReader, ClockTexts) {
  using tarnquill::converter::parse_clock;
  EXPECT_EQ(parse_clock("00:01:30.00"), 90.0);
  EXPECT_EQ(parse_clock(" 01:00:00.5 "), 3600.5);
  EXPECT_EQ(parse_clock("123:59:59"), 123 * 3600 + 59 * 60 + 59.0);
  for (const char *bad : {"N/A", "", "1:2", "00:60:00.00", "00:00:60.00", "-0:00:01.00",
                          "00:00:01.00x", "0x1:00:00", "00:+1:00", "a:b:c", "00:00:1e3"}) {
    EXPECT_EQ(parse_clock(bad), std::nullopt) << bad;
  }
}

// The stub's scripted streams reach the caller's callback while it runs.
TEST_F(StubFfmpeg, ProgressReachesTheCaller) {
  configure({{"stderr", "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x':\\n"
                        "  Duration: 00:00:04.00, start: 0.000000, bitrate: 1 kb/s\\n"},
             {"progress", "out_time_us=1000000\\nspeed=2x\\nprogress=continue\\n"
                          "out_time_us=N/A\\nspeed=N/A\\nprogress=continue\\n"
                          "out_time_ms=4000000\\nspeed=2.5x\\nprogress=end\\n"},
             {"progress_interval_ms", "20"}});
  std::vector<std::string> reports;
  ConversionControl control;
  control.on_progress = [&](const ConversionProgress &p) { reports.push_back(describe(p)); };
  EXPECT_NO_THROW(convert(dir_ / "out.mp4", "mp4", control));
  EXPECT_EQ(reports, (std::vector<std::string>{"d=4 p=- s=-", "d=4 p=1 s=2", "d=4 p=1 s=2",
                                               "d=4 p=4 s=2.5 end"}));
}

// Real ffmpeg from PATH on tiny clips generated here.
class RealFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tarnquill::converter::check_ffmpeg()) << "no working ffmpeg on PATH";
  }

  static std::string run(const std::vector<std::string> &argv) {
    tarnquill::platform::ProcessOptions options;
    options.timeout = 120s;
    tarnquill::platform::ProcessResult result;
    auto ec = tarnquill::platform::run_process(argv, options, result);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(result.exit_status, 0) << result.std_err;
    return result.std_out;
  }

  // A clip of `seconds` of test picture and tone, in the container of `file`'s
  // extension, with the encoders ffmpeg picks for it.
  static void make_clip(const std::string &file, int seconds = 1,
                        const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
        "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds), "-f", "lavfi",
        "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
        "-shortest"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    run(argv);
  }

  // One line per stream: type, codec, width, height.
  static std::string probe(const std::string &file) {
    auto out = run({"ffprobe", "-v", "error", "-show_entries",
                    "stream=codec_type,codec_name,width,height", "-of", "csv=p=0", file});
    // ffprobe writes its fields in its own order: codec_name, codec_type, width, height.
    std::istringstream lines(out);
    std::string line, result;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
      f.resize(4);
      result += f[1] + "," + f[0] + "," + f[2] + "," + f[3] + "\n";
    }
    return result;
  }

  static bool has_demuxer(const std::string &name) {
    const auto list = run({"ffmpeg", "-hide_banner", "-demuxers"});
    return list.find(" " + name + " ") != std::string::npos;
  }

  TempDir dir_;
};

TEST_F(RealFfmpeg, OddSizesBecomeEvenInBothFormats) {
  const std::string clip = dir_ / "입력 clip.mkv";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=322x242:rate=10:duration=1", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=1", "-vf", "scale=321:241",
       "-pix_fmt", "yuv444p", "-c:v", "ffv1", "-c:a", "pcm_s16le", "-shortest", clip});
  ASSERT_EQ(probe(clip), "video,ffv1,321,241\naudio,pcm_s16le,,\n");

  const std::string mp4 = dir_ / "결과 out.mp4";
  write_file(mp4, "");  // made empty beforehand, as the caller does
  EXPECT_EQ(convert_video(clip, mp4, "mp4", "28", "96k"), mp4);
  EXPECT_EQ(probe(mp4), "video,h264,320,240\naudio,aac,,\n");

  const std::string webm = dir_ / "결과 out.webm";
  write_file(webm, "");
  EXPECT_EQ(convert_video(clip, webm, "webm", 40, "96k"), webm);
  EXPECT_EQ(probe(webm), "video,vp9,320,240\naudio,opus,,\n");
}

// The size choice limits the shorter side of the picture as it is shown:
// after the container's rotation and with the pixel aspect, both sides by one
// factor, even, never enlarged.
TEST_F(RealFfmpeg, SizeChoiceLimitsTheShorterSideOfThePictureAsShown) {
  const std::string wide = dir_ / "wide.mp4";
  make_clip(wide, 1, {"-vf", "scale=1280:720,setsar=1", "-c:v", "libx264", "-preset", "ultrafast"});
  // A phone's portrait video: a landscape picture the container turns upright.
  const std::string upright = dir_ / "portrait.mp4";
  run({"ffmpeg", "-v", "error", "-y", "-i", wide, "-c", "copy", "-metadata:s:v:0", "rotate=90",
       upright});
  // PAL 16:9, stored 720x576 with wide pixels: shown 1024x576. (A scale keeps
  // the picture's shape by its pixel aspect, hence setsar after each.)
  const std::string anamorphic = dir_ / "pal.mkv";
  make_clip(anamorphic, 1,
            {"-vf", "scale=720:576,setsar=64/45", "-c:v", "libx264", "-preset", "ultrafast"});
  const std::string small = dir_ / "small.mkv";
  make_clip(small, 1, {"-vf", "scale=320:240,setsar=1", "-c:v", "libx264", "-preset", "ultrafast"});

  struct Case {
    std::string input;
    std::string format;
    unsigned max_size;
    std::string size;  // width,height of the output's picture
  };
  const Case cases[] = {
      {wide, "mp4", 480, "852,480"},       {wide, "webm", 720, "1280,720"},
      {wide, "mp4", 0, "1280,720"},        {upright, "mp4", 480, "480,852"},
      {upright, "webm", 480, "480,852"},   {anamorphic, "mp4", 480, "600,480"},
      {small, "mp4", 480, "320,240"},      {small, "webm", 1080, "320,240"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + " " + c.format + " " + std::to_string(c.max_size));
    const std::string output = dir_ / ("out" + std::to_string(n++) + "." + c.format);
    write_file(output, "");
    try {
      convert_video(tarnquill::converter::current_locator_inputs(),
                    tarnquill::converter::ConversionRequest{
                        c.input, output, tarnquill::converter::format_from_text(c.format),
                        c.format == "mp4" ? "28" : "40", "96k", c.max_size});
    } catch (const ConversionError &e) {
      ADD_FAILURE() << e.text();
      continue;
    }
    const auto shown = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,display_aspect_ratio", "-of", "csv=p=0",
                            output});
    EXPECT_EQ(shown.substr(0, shown.find(',', shown.find(',') + 1)), c.size) << shown;
    // The picture keeps the shape it was shown in.
    if (c.input == anamorphic) {
      EXPECT_NE(shown.find("16:9"), std::string::npos) << shown;
    }
  }
}

TEST_F(RealFfmpeg, EveryAcceptedContainerConverts) {
  for (const char *ext : {"mp4", "mov", "m4v", "mkv", "webm", "avi", "ogv"}) {
    SCOPED_TRACE(ext);
    const std::string clip = dir_ / (std::string("clip.") + ext);
    make_clip(clip);
    const std::string output = dir_ / (std::string(ext) + "-out.mp4");
    write_file(output, "");
    try {
      EXPECT_EQ(convert_video(clip, output, "mp4", "28", "96k"), output);
      EXPECT_EQ(probe(output), "video,h264,160,120\naudio,aac,,\n");
    } catch (const ConversionError &e) {
      ADD_FAILURE() << e.text();
    }
  }
}

// ffmpeg guesses the input's format from its bytes. An upload that holds a
// playlist, a concatenation list or a manifest under a video's name would make
// it read whatever files the list names: refused before anything is read.
TEST_F(RealFfmpeg, ListsThatNameOtherFilesAreRefused) {
  const std::string secret = dir_ / "holiday.ts";
  make_clip(secret, 2, {"-c:v", "libx264", "-c:a", "aac"});
  const std::string secret_mp4 = dir_ / "holiday.mp4";
  make_clip(secret_mp4, 1, {"-c:v", "libx264", "-an"});

  auto playlist = [](const std::string &entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    std::string what, name, content;
  };
  std::vector<Case> cases;
  for (const char *name : {"clip.mp4", "clip.mkv", "clip.mov"}) {
    cases.push_back({"HLS playlist", name, playlist(secret)});
    cases.push_back({"HLS playlist with a file: URL", name, playlist("file:" + secret)});
  }
  // The concatenation demuxer itself takes only plain names beside the list.
  cases.push_back({"ffconcat list", "clip.avi", "ffconcat version 1.0\nfile holiday.ts\n"});
  if (has_demuxer("dash")) {
    cases.push_back(
        {"DASH manifest", "clip.webm",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\">\n<Period><AdaptationSet "
         "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"100000\" "
         "mimeType=\"video/mp4\" codecs=\"avc1.64000d\"><BaseURL>" +
             secret_mp4 + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"});
  }

  for (const auto &c : cases) {
    SCOPED_TRACE(c.what + " as " + c.name);
    const std::string upload = dir_ / c.name;
    write_file(upload, c.content);
    // The fixture is sound: ffmpeg left to guess reads the named file.
    const std::string guessed = dir_ / "guessed.mp4";
    run({"ffmpeg", "-v", "error", "-y", "-i", upload, "-c:v", "libx264", guessed});
    EXPECT_GT(fs::file_size(guessed), 0u);

    const std::string output = dir_ / "out.mp4";
    write_file(output, "");
    try {
      convert_video(upload, output, "mp4");
      ADD_FAILURE() << "converted";
    } catch (const ConversionError &e) {
      EXPECT_NE(e.text().find("whitelist"), std::string::npos) << e.text();
      EXPECT_NE(e.text().find(upload), std::string::npos) << e.text();
      EXPECT_NE(e.explanation().find("다른 파일을 가리키는 재생 목록"), std::string::npos)
          << e.explanation();
      EXPECT_FALSE(e.retry());
    }
    EXPECT_EQ(fs::file_size(output), 0u);
  }
}

// Files that are no video under a video's name: said for what they really are,
// as the one reading ffmpeg names tells; the same file cannot convert again.
// The program stream of DVDs and camcorders and FLV, each under another
// video's name, do convert.
TEST_F(RealFfmpeg, WhatAFileReallyIsDecidesAndIsSaid) {
  struct Refused {
    std::string made, name, says;
  };
  const Refused refused[] = {
      {"picture.png", "holiday.mp4", "이름은 .mp4지만 실제로는 사진(PNG) 파일입니다."},
      {"picture.jpg", "holiday.mkv", "이름은 .mkv지만 실제로는 사진(JPEG) 파일입니다."},
      {"song.mp3", "song.mp4", "이름은 .mp4지만 실제로는 음악(MP3) 파일입니다."},
      {"song.wav", "song.avi", "이름은 .avi지만 실제로는 음악(WAV) 파일입니다."},
      {"", "empty.mp4", "빈 파일"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.name);
    const std::string upload = dir_ / r.name;
    if (r.made.empty()) {
      write_file(upload, "");
    } else {
      const bool picture = r.made.starts_with("picture");
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
           picture ? "testsrc=size=64x48" : "sine=duration=1", "-frames:" + std::string(picture ? "v" : "a"),
           picture ? "1" : "48", dir_ / r.made});
      fs::rename(dir_ / r.made, upload);
    }
    try {
      convert_video(upload, dir_ / "out.mp4", "mp4");
      ADD_FAILURE() << "converted";
    } catch (const ConversionError &e) {
      EXPECT_EQ(e.explanation().substr(0, r.says.size()), r.says) << e.explanation();
      EXPECT_FALSE(e.retry());
    }
  }

  for (const char *format : {"vob", "flv"}) {
    SCOPED_TRACE(format);
    const std::string made = dir_ / (std::string("made.") + format);
    make_clip(made, 1, {"-f", format});
    const std::string upload = dir_ / (std::string(format) == "vob" ? "dvd.mkv" : "flash.mp4");
    fs::rename(made, upload);
    const std::string output = dir_ / "out.mp4";
    write_file(output, "");
    try {
      EXPECT_EQ(convert_video(upload, output, "mp4", "28", "96k"), output);
      EXPECT_EQ(probe(output), "video,h264,160,120\naudio,aac,,\n");
    } catch (const ConversionError &e) {
      ADD_FAILURE() << e.text();
    }
  }
}

// A text subtitle reaches both formats as their own text subtitle, with its
// language and every cue, by one process and by WebM in segments.
TEST_F(RealFfmpeg, TextSubtitlesSurviveBothFormats) {
  const std::string srt = dir_ / "film.srt";
  write_file(srt,
             "1\n00:00:01,000 --> 00:00:02,000\n하나\n\n2\n00:00:25,000 --> 00:00:27,000\n둘\n");
  const std::string film = dir_ / "film.mkv";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=160x120:rate=10:duration=30", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:duration=30", "-i", srt, "-map", "0", "-map", "1",
       "-map", "2", "-c:v", "libx264", "-c:a", "aac", "-c:s", "srt", "-metadata:s:s:0",
       "language=kor", film});
  struct Case {
    std::string format, codec;
    unsigned segments;
  };
  const Case cases[] = {{"mp4", "mov_text", 1}, {"webm", "webvtt", 1}, {"webm", "webvtt", 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format + " in " + std::to_string(c.segments));
    const std::string output = dir_ / ("out." + c.format);
    write_file(output, "");
    ConversionControl control;
    control.webm_segments = c.segments;
    int segment_files = 0;
    control.on_temp_file = [&](const std::string &) { ++segment_files; };
    try {
      convert_video(tarnquill::converter::current_locator_inputs(), film, output, c.format, "35",
                    "96k", control);
    } catch (const ConversionError &e) {
      ADD_FAILURE() << e.text();
      continue;
    }
    EXPECT_EQ(segment_files > 0, c.segments > 1) << "the segments were not made";
    EXPECT_EQ(run({"ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                   "stream=codec_name:stream_tags=language", "-of", "csv=p=0", output}),
              c.codec + ",kor\n");
    const auto cues = run({"ffmpeg", "-v", "error", "-i", output, "-map", "0:s:0", "-f", "srt", "-"});
    // Within the audio's start (an encoder's priming) of their times: ffmpeg
    // itself shifted them a little writing the input.
    EXPECT_NE(cues.find("00:00:01,0"), std::string::npos) << cues;
    EXPECT_NE(cues.find("00:00:25,0"), std::string::npos) << cues;
    EXPECT_LT(cues.find("하나"), cues.find("둘")) << cues;
  }
}

// A Matroska file cut off at half its size converts, and the note says how
// much of it: by one process, and by WebM whose split fails on the cut and
// leaves it to one process. A whole file in segments says nothing.
TEST_F(RealFfmpeg, ACutFileConvertsWithANote) {
  const std::string whole = dir_ / "whole.mkv";
  make_clip(whole, 30, {"-c:v", "libx264", "-c:a", "aac"});
  const std::string cut = dir_ / "cut.mkv";
  write_file(cut, tarnquill::testing::read_file(whole).substr(0, fs::file_size(whole) / 2));
  struct Case {
    std::string input, format;
    unsigned segments;
    bool noted;
  };
  const Case cases[] = {{cut, "mp4", 1, true}, {cut, "webm", 2, true}, {whole, "webm", 2, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + " to " + c.format + " in " + std::to_string(c.segments));
    const std::string output = dir_ / ("out." + c.format);
    write_file(output, "");
    ConversionControl control;
    control.webm_segments = c.segments;
    int segment_files = 0;
    control.on_temp_file = [&](const std::string &) { ++segment_files; };
    std::vector<std::string> notes;
    control.on_note = [&](const std::string &note) { notes.push_back(note); };
    try {
      convert_video(tarnquill::converter::current_locator_inputs(), c.input, output, c.format,
                    "35", "96k", control);
    } catch (const ConversionError &e) {
      ADD_FAILURE() << e.text();
      continue;
    }
    EXPECT_EQ(segment_files > 0, c.segments > 1) << "the segments were not made";
    ASSERT_EQ(notes.size(), c.noted ? 1u : 0u) << ::testing::PrintToString(notes);
    if (c.noted) {
      EXPECT_EQ(notes[0].rfind("원본 파일이 손상되어 앞부분 1", 0), 0u) << notes[0];
      EXPECT_NE(notes[0].find("(원본 길이 30초)"), std::string::npos) << notes[0];
    }
  }
}

TEST_F(RealFfmpeg, MissingInputFailsWithFfmpegsLog) {
  const std::string missing = dir_ / "없는 파일.mov";
  try {
    convert_video(missing, dir_ / "out.mp4", "mp4");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_NE(e.text().find(missing), std::string::npos) << e.text();
  }
}

// A tiny upload that asks for a lot of memory: one black 2048x2048 VP9 frame
// (a few KB) takes ffmpeg past 600 MB to convert. Under a bound it fails, and
// the failure says why beside ffmpeg's log.
TEST_F(RealFfmpeg, AVideoNeedingMoreMemoryThanAllowedIsExplained) {
  const std::string crafted = dir_ / "huge.webm";
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=2048x2048:r=25",
       "-frames:v", "1", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
       crafted});
  ASSERT_LT(fs::file_size(crafted), 64u * 1024);
  ConversionControl control;
  control.memory_limit = 256ull * 1024 * 1024;
  try {
    convert_video(tarnquill::converter::current_locator_inputs(), crafted, dir_ / "out.webm",
                  "webm", "35", "128k", control);
    FAIL() << "converted within the bound";
  } catch (const ConversionError &e) {
    EXPECT_EQ(e.explanation(), tarnquill::converter::MEMORY_LIMIT_EXPLANATION) << e.text();
    EXPECT_NE(e.text().find("Memory allocation error"), std::string::npos) << e.text();
  }
  // The default share of this machine's memory converts it.
  control.memory_limit =
      tarnquill::converter::conversion_memory_limit(tarnquill::platform::physical_memory());
  EXPECT_NO_THROW(convert_video(tarnquill::converter::current_locator_inputs(), crafted,
                                dir_ / "out.webm", "webm", "35", "128k", control));
}

TEST(MemoryLimit, FailedAllocationsInTheLog) {
  const std::pair<const char *, bool> cases[] = {
      {"[libvpx-vp9 @ 0x5] Failed to initialize encoder: Memory allocation error\n", true},
      {"x264 [error]: malloc of size 87809600 failed\n", true},
      {"Error while decoding stream #0:0: Cannot allocate memory\n", true},
      {"terminate called after throwing an instance of 'std::bad_alloc'\n", true},
      {"[vost#0:0] Out of memory\n", true},
      {"Invalid data found when processing input\n", false},
      {"Error while opening encoder for output stream #0:0\n", false},
  };
  for (const auto &[log, expected] : cases) {
    EXPECT_EQ(tarnquill::converter::log_tells_of_failed_allocation(log), expected) << log;
  }
  EXPECT_EQ(tarnquill::converter::conversion_memory_limit(16ull << 30), 8ull << 30);
  EXPECT_EQ(tarnquill::converter::conversion_memory_limit(0), 0u);
}

// A run that fails for any other reason under a bound keeps the plain failure.
TEST_F(StubFfmpeg, OtherFailuresUnderAMemoryBoundAreNotExplainedAsMemory) {
  configure({{"exit", "1"}, {"stderr", "Invalid data found when processing input\n"}});
  ConversionControl control;
  control.memory_limit = 256ull * 1024 * 1024;
  try {
    convert(dir_ / "out.mp4", "mp4", control);
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_NE(e.explanation(), tarnquill::converter::MEMORY_LIMIT_EXPLANATION);
    EXPECT_EQ(e.explanation(), tarnquill::converter::explain_failure(e.text()));
  }
}

struct Reports {
  std::vector<ConversionProgress> all;
  ConversionControl control() {
    ConversionControl c;
    c.on_progress = [this](const ConversionProgress &p) { all.push_back(p); };
    return c;
  }
  // Positions known, never going back, and more than one distinct.
  void expect_growing_position(double at_least) const {
    std::vector<double> positions;
    for (const auto &p : all) {
      if (p.position) positions.push_back(*p.position);
    }
    ASSERT_FALSE(positions.empty());
    for (std::size_t i = 1; i < positions.size(); ++i) {
      EXPECT_GE(positions[i], positions[i - 1]);
    }
    EXPECT_LT(positions.front(), positions.back());
    EXPECT_GE(positions.back(), at_least);
  }
};

TEST_F(RealFfmpeg, ProgressOfALongClip) {
  const std::string clip = dir_ / "long.mkv";
  make_clip(clip, 60, {"-c:v", "ffv1", "-c:a", "pcm_s16le"});
  Reports reports;
  const std::string output = dir_ / "out.mp4";
  convert_video(tarnquill::converter::current_locator_inputs(), clip, output, "mp4", "28",
                "96k", reports.control());
  ASSERT_GE(reports.all.size(), 2u);
  const auto &last = reports.all.back();
  EXPECT_TRUE(last.finished);
  ASSERT_TRUE(last.duration);
  EXPECT_NEAR(*last.duration, 60.0, 0.5);
  ASSERT_TRUE(reports.all.front().duration) << "the length comes before the first block";
  EXPECT_FALSE(reports.all.front().position);
  EXPECT_TRUE(last.speed);
  EXPECT_GT(last.speed.value_or(0), 0);
  reports.expect_growing_position(59.0);
  for (std::size_t i = 0; i + 1 < reports.all.size(); ++i) EXPECT_FALSE(reports.all[i].finished);
}

TEST_F(RealFfmpeg, ProgressWithoutALength) {
  // Written to a pipe, a WebM file carries no length.
  const std::string clip = dir_ / "piped.webm";
  run({"sh", "-c",
       "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=40 -c:v libvpx "
       "-deadline realtime -cpu-used 8 -f webm pipe:1 > '" + clip + "'"});
  Reports reports;
  convert_video(tarnquill::converter::current_locator_inputs(), clip, dir_ / "out.mp4", "mp4",
                "28", "96k", reports.control());
  ASSERT_FALSE(reports.all.empty());
  for (const auto &p : reports.all) EXPECT_FALSE(p.duration);
  EXPECT_TRUE(reports.all.back().finished);
  reports.expect_growing_position(39.0);
}

}  // namespace

// What an ffmpeg says of itself, as the stub's settings.
const std::map<std::string, std::string> FFMPEG_9 = {
    {"version_stdout", "ffmpeg version 9.0.2 Copyright\\nlibavcodec     63.  1.102 / 63.  1.102\\n"},
    {"help_stdout", "-enc_time_base[:<stream_spec>] <ratio>  set the desired time base\\n"
                    "-fps_mode[:<stream_spec>]  set framerate mode\\n"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> conf,
                                        const std::map<std::string, std::string> &more) {
  for (const auto &[key, value] : more) conf[key] = value;
  return conf;
}

std::string after(const std::vector<std::string> &args, const std::string &option) {
  const auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "(none)" : *(it + 1);
}

// A run that fails at once on a spelling of the program's is run once more with
// the other, which the next conversion with the same ffmpeg file starts with;
// a failure of the input is not run again.
TEST_F(StubFfmpeg, ARefusedSpellingIsTriedOnceTheOtherWayAndKept) {
  const std::string args_file = dir_ / "args";
  const std::string output = dir_ / "out.mp4";
  // As a build would that names itself 9.0 and yet takes only "-1".
  configure(with(FFMPEG_9, {{"args_file", args_file},
                            {"stderr", "[Eval @ 0x7ffe] Undefined constant or missing '(' in "
                                       "'demux'\\nInvalid time base: demux\\n"},
                            {"exit", "1"}}));
  EXPECT_THROW(convert(output), ConversionError) << "it refuses both";
  EXPECT_EQ(after(split_nul(read_file(args_file)), "-enc_time_base:v"), "-1")
      << "the second run took the other spelling";

  configure(with(FFMPEG_9, {{"args_file", args_file}}));
  EXPECT_EQ(convert(output), output);
  EXPECT_EQ(after(split_nul(read_file(args_file)), "-enc_time_base:v"), "-1")
      << "the spelling learned is kept for the file";
}

TEST_F(StubFfmpeg, AFailureOfTheInputIsNotRunAgain) {
  const std::string args_file = dir_ / "args";
  configure(with(FFMPEG_9, {{"args_file", args_file},
                            {"stderr", "[mov,mp4 @ 0x55] moov atom not found\\n"
                                       "in.mp4: Invalid data found when processing input\\n"},
                            {"exit", "1"}}));
  try {
    convert(dir_ / "out.mp4");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_NE(e.explanation().find("완성되지 않은 파일"), std::string::npos) << e.explanation();
    // The same unfinished file fails the same way on the user's next try too.
    EXPECT_FALSE(e.retry());
  }
  const auto args = split_nul(read_file(args_file));
  EXPECT_EQ(after(args, "-enc_time_base:v"), "demux") << "run once, as 9.0 takes it";
  EXPECT_EQ(after(args, "-fps_mode"), "passthrough");
}

// An ffmpeg without the encoders of a format is not run for it: the reply
// names what it lacks and its version, and a retry cannot help.
TEST_F(StubFfmpeg, AnFfmpegWithoutTheEncodersSaysWhatItLacks) {
  const std::string args_file = dir_ / "args";
  configure(with(FFMPEG_9, {{"args_file", args_file},
                            {"encoders_stdout", " V....D libx264   libx264 H.264\\n"
                                                " A....D aac       AAC (Advanced Audio Coding)\\n"}}));
  try {
    convert(dir_ / "out.webm", "webm");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_FALSE(e.retry());
    for (const char *part : {"9.0.2", "libvpx-vp9", "libopus", "WebM"}) {
      EXPECT_NE(e.explanation().find(part), std::string::npos) << part << ": " << e.explanation();
      EXPECT_NE(e.text().find(part == std::string("WebM") ? "lacks" : part), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(args_file)) << "ffmpeg was run to convert";
  EXPECT_EQ(convert(dir_ / "out.mp4"), dir_ / "out.mp4") << "MP4 it can do";
}

// One whose lists could not be read says so when it fails.
TEST_F(StubFfmpeg, AnEncoderFoundMissingOnlyByTheRunIsExplainedToo) {
  configure({{"stderr", "Unknown encoder 'libvpx-vp9'\n"}, {"exit", "1"}});
  try {
    convert(dir_ / "out.webm", "webm");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_FALSE(e.retry());
    EXPECT_NE(e.explanation().find("libvpx-vp9(VP9"), std::string::npos) << e.explanation();
    EXPECT_NE(e.text().find("Unknown encoder 'libvpx-vp9'"), std::string::npos)
        << "the log is kept";
  }
}

// A build without yadif or the HDR filters converts interlaced or HDR video
// uncorrected and says which correction it left out.
TEST_F(StubFfmpeg, ACorrectionLeftOutIsANote) {
  const std::string listing =
      "Input #0, matroska,webm, from 'in.mkv':\\n  Duration: 00:00:01.00, start: 0.000000, "
      "bitrate: 500 kb/s\\n  Stream #0:0: Video: h264 (High), yuv420p(top first), 320x240, "
      "25 fps, 25 tbr, 1k tbn (default)\\nAt least one output file must be specified\\n";
  const std::string hdr =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mov':\\n  Duration: 00:00:01.00, start: "
      "0.000000, bitrate: 300 kb/s\\n  Stream #0:0: Video: hevc (Main 10) (hvc1 / 0x31637668), "
      "yuv420p10le(tv, bt2020nc/bt2020/arib-std-b67, progressive), 320x240, 30 fps, 30 tbr, "
      "15360 tbn (default)\\nAt least one output file must be specified\\n";
  const std::string filters = " TS. yadif   V->V   Deinterlace the input image.\\n"
                              " .S. tonemap V->V   Conversion to/from different dynamic ranges.\\n"
                              " .SC zscale  V->V   Apply resizing.\\n";
  struct Case {
    const char *what;
    std::string look, filters, note;
  };
  const std::vector<Case> cases = {
      {"interlaced, no yadif", listing, " .S. scale V->V Scale the input video size.\\n", "yadif"},
      {"HDR, no zscale", hdr, " TS. yadif   V->V   Deinterlace the input image.\\n", "HDR"},
      {"interlaced, with yadif", listing, filters, ""},
      {"HDR, with the filters", hdr, filters, ""},
  };
  for (const auto &c : cases) {
    // A new file each time: the features are kept per file.
    fs::remove(dir_.path() / "bin" / "ffmpeg");
    fs::copy_file(TQ_FAKE_FFMPEG, dir_.path() / "bin" / "ffmpeg");
    fs::last_write_time(dir_.path() / "bin" / "ffmpeg",
                        fs::file_time_type::clock::now() + std::chrono::hours(&c - cases.data() + 1));
    configure(with(FFMPEG_9, {{"look_stderr", c.look}, {"filters_stdout", c.filters}}));
    std::vector<std::string> notes;
    ConversionControl control;
    control.on_note = [&](const std::string &note) { notes.push_back(note); };
    convert(dir_ / "out.mp4", "mp4", control);
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty()) << c.what;
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.what;
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << c.what << ": " << notes[0];
    }
  }
}

// The questions about the features heed the conversion's stop: an ffmpeg that
// hangs over its option list holds nothing up.
TEST_F(StubFfmpeg, AStopEndsTheQuestionsAboutTheFeatures) {
  const std::string asked = dir_ / "asked";
  configure({{"help_started_file", asked}, {"help_sleep_ms", "60000"}});
  tarnquill::platform::StopSource stop;
  ConversionControl control;
  control.stop = stop.get_token();
  std::jthread requester([&] {
    while (!fs::exists(asked)) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto start = tarnquill::testing::Clock::now();
  try {
    convert(dir_ / "out.mp4", "mp4", control);
    ADD_FAILURE() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_EQ(e.text(), CONVERSION_CANCELLED);
  }
  // Far below the question's own minute.
  EXPECT_LT(tarnquill::testing::seconds_since(start), 30.0);
}
