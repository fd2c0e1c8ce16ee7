#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "converter/locator.h"
#include "converter/transcode.h"
#include "platform/process.h"
#include "platform/tempfile.h"
#include "support/blackbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnquill::converter::build_ffmpeg_command;
using tarnquill::converter::ConversionError;
using tarnquill::converter::ConversionTimeout;
using tarnquill::converter::convert_video;
using tarnquill::converter::get_ffmpeg_path;
using tarnquill::converter::ProcessStartError;

using Args = std::vector<std::string>;

Args mp4_args(const std::string &ff, const std::string &in, const std::string &out,
              const std::string &crf, const std::string &ab) {
  return {ff,     "-y",      "-i",       in,        "-c:v", "libx264",
          "-preset", "medium", "-crf",   crf,       "-pix_fmt", "yuv420p",
          "-vf",  "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac",
          "-b:a", ab,        "-movflags", "+faststart", out};
}

Args webm_args(const std::string &ff, const std::string &in, const std::string &out,
               const std::string &crf, const std::string &ab) {
  return {ff,     "-y",   "-i",       in,        "-c:v",   "libvpx-vp9", "-crf",
          crf,    "-b:v", "0",        "-pix_fmt", "yuv420p", "-vf",
          "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "libopus", "-b:a", ab, out};
}

using tq_test::read_file;
using tq_test::split_nul;
using tq_test::write_file;
using tqtest::TempDir;

// PATH set for the length of a test; the process runs no children in between.
using tqtest::ScopedPath;

// The stub, copied as "ffmpeg" into a private directory that alone makes up
// PATH, so its settings file ("ffmpeg.conf" beside it) is this test's own.
class StubFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "bin");
    fs::copy_file(TQ_FAKE_FFMPEG, dir_.path() / "bin" / "ffmpeg");
    path_.emplace((dir_.path() / "bin").string());
    input_ = dir_ / "input.webm";
    write_file(input_, "source bytes");
  }
  void TearDown() override { path_.reset(); }

  void configure(const std::map<std::string, std::string> &conf) {
    std::ostringstream text;
    for (const auto &[key, value] : conf) text << key << '=' << value << '\n';
    write_file(dir_.path() / "bin" / "ffmpeg.conf", text.str());
  }

  TempDir dir_;
  std::optional<ScopedPath> path_;
  std::string input_;
};

TEST(TranscodeCommand, ListsForEachFormat) {
  EXPECT_EQ(build_ffmpeg_command("/x/ffmpeg", "in.mov", "out.mp4", "mp4", "18", "192k"),
            mp4_args("/x/ffmpeg", "in.mov", "out.mp4", "18", "192k"));
  EXPECT_EQ(mp4_args("f", "i", "o", "c", "a").size(), 21u);
  EXPECT_EQ(webm_args("f", "i", "o", "c", "a").size(), 19u);
  for (const char *format : {"webm", "MP4", "", "mkv", "mp4 "}) {
    EXPECT_EQ(build_ffmpeg_command("ffmpeg", "a b.mkv", "c d.webm", format, "35", "96k"),
              webm_args("ffmpeg", "a b.mkv", "c d.webm", "35", "96k"))
        << '"' << format << '"';
  }
}

TEST_F(StubFfmpeg, DefaultsAndNumericCrfReachFfmpeg) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file}});
  const std::string ff = get_ffmpeg_path();
  ASSERT_EQ(ff, (dir_.path() / "bin" / "ffmpeg").string());

  const std::string mp4 = dir_ / "out.mp4";
  EXPECT_EQ(convert_video(input_, mp4, "mp4"), mp4);
  EXPECT_EQ(split_nul(read_file(args_file)), mp4_args(ff, input_, mp4, "23", "128k"));

  const std::string webm = dir_ / "out.webm";
  EXPECT_EQ(convert_video(input_, webm, "webm"), webm);
  EXPECT_EQ(split_nul(read_file(args_file)), webm_args(ff, input_, webm, "23", "128k"));

  EXPECT_EQ(convert_video(input_, webm, "webm", 30), webm);
  EXPECT_EQ(split_nul(read_file(args_file)), webm_args(ff, input_, webm, "30", "128k"));
}

TEST_F(StubFfmpeg, AwkwardPathsArriveAsOneUnchangedArgument) {
  const std::string args_file = dir_ / "args";
  configure({{"args_file", args_file}});
  const std::string odd = " 입력 파일 \"q\" 'a' $(touch x) `id` ;|&*?<>\\ ";
  const std::string input = dir_ / (odd + ".mkv");
  const std::string output = dir_ / ("변환 결과 " + odd + ".mp4");
  write_file(input, "영상 bytes");

  EXPECT_EQ(convert_video(input, output, "mp4", "28", "96k"), output);
  EXPECT_EQ(split_nul(read_file(args_file)),
            mp4_args(get_ffmpeg_path(), input, output, "28", "96k"));
  EXPECT_EQ(read_file(output), "영상 bytes");
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(StubFfmpeg, FailedRunsCarryFfmpegsText) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> conf;
    std::string expected;
  };
  const Case cases[] = {
      {"standard error wins over standard output",
       {{"exit", "1"}, {"stdout", "out text\\n"}, {"stderr", "  log line 1\\r\\nline 2\\n\\n"}},
       "  log line 1\r\nline 2\n\n"},
      {"standard output when standard error is empty",
       {{"exit", "2"}, {"stdout", "only stdout\\n"}}, "only stdout\n"},
      {"a lone line break counts as text",
       {{"exit", "1"}, {"stdout", "out"}, {"stderr", "\\n"}}, "\n"},
      {"both streams empty", {{"exit", "1"}}, "ffmpeg 변환 실패"},
      {"invalid UTF-8 replaced, the rest kept",
       {{"exit", "1"}, {"stderr", "\\xff오류\\xe2\\x82\\r\\n\\xed\\xa0\\x80"}},
       "\xEF\xBF\xBD오류\xEF\xBF\xBD\r\n\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a status other than 0 fails even with an output",
       {{"exit", "1"}, {"stderr", "partial"}, {"output", "copy"}}, "partial"},
      {"ended by a signal", {{"signal", "9"}, {"stderr", "dying\\n"}}, "dying\n"},
      {"exit 0 without an output file", {{"output", "none"}},
       "변환된 파일이 생성되지 않았습니다."},
  };
  for (const auto &c : cases) {
    configure(c.conf);
    const std::string output = dir_ / "never-made.mp4";
    fs::remove(output);
    try {
      convert_video(input_, output, "mp4");
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const ConversionError &e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.what;
    }
  }
}

TEST_F(StubFfmpeg, LargeLogsComeBackWhole) {
  configure({{"exit", "1"}, {"flood_bytes", std::to_string(4 << 20)}});
  try {
    convert_video(input_, dir_ / "out.webm", "webm");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    const std::string text = e.what();
    EXPECT_EQ(text.size(), std::size_t{4} << 20);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  }
}

TEST_F(StubFfmpeg, ExistingEmptyOutputThatStaysIsSuccess) {
  configure({{"output", "none"}});
  const std::string output = dir_ / "made-before.webm";
  write_file(output, "");
  EXPECT_EQ(convert_video(input_, output, "webm", "40", "192k"), output);
  EXPECT_TRUE(fs::exists(output));
}

TEST_F(StubFfmpeg, OutputDeletedByFfmpegIsNotCreated) {
  configure({{"output", "delete"}});
  const std::string output = dir_ / "made-before.mp4";
  write_file(output, "");
  try {
    convert_video(input_, output, "mp4");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_STREQ(e.what(), "변환된 파일이 생성되지 않았습니다.");
  }
}

TEST_F(StubFfmpeg, TimeOutKillsAndReapsTheChildFirst) {
  const std::string pid_file = dir_ / "pid";
  configure({{"pid_file", pid_file}, {"sleep_ms", "120000"}, {"stderr", "late"}});
  const std::string output = dir_ / "out.mp4";
  write_file(output, "");

  EXPECT_THROW(convert_video(input_, output, "mp4", "23", "128k", 1500ms), ConversionTimeout);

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
    FAIL() << "ConversionError: " << e.what();
  } catch (const ConversionTimeout &) {
    FAIL() << "ConversionTimeout";
  }
}

// Real ffmpeg from PATH on a tiny generated clip with odd dimensions.
class RealFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tarnquill::converter::check_ffmpeg()) << "no working ffmpeg on PATH";
  }

  void SetUp() override {
    clip_ = dir_ / "입력 clip.mkv";
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=322x242:rate=10:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=1", "-vf", "scale=321:241",
         "-pix_fmt", "yuv444p", "-c:v", "ffv1", "-c:a", "pcm_s16le", "-shortest", clip_});
    ASSERT_EQ(probe(clip_), "video,ffv1,321,241\naudio,pcm_s16le,,\n");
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

  TempDir dir_;
  std::string clip_;
};

TEST_F(RealFfmpeg, Mp4IsH264AndAacAtEvenSize) {
  const std::string output = dir_ / "결과 out.mp4";
  write_file(output, "");  // made empty beforehand, as the caller does
  EXPECT_EQ(convert_video(clip_, output, "mp4", "28", "96k"), output);
  EXPECT_EQ(probe(output), "video,h264,320,240\naudio,aac,,\n");
}

TEST_F(RealFfmpeg, WebmIsVp9AndOpusAtEvenSize) {
  const std::string output = dir_ / "결과 out.webm";
  write_file(output, "");
  EXPECT_EQ(convert_video(clip_, output, "webm", 40, "96k"), output);
  EXPECT_EQ(probe(output), "video,vp9,320,240\naudio,opus,,\n");
}

TEST_F(RealFfmpeg, MissingInputFailsWithFfmpegsLog) {
  const std::string missing = dir_ / "없는 파일.mov";
  try {
    convert_video(missing, dir_ / "out.mp4", "mp4");
    FAIL() << "no failure";
  } catch (const ConversionError &e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

}  // namespace
