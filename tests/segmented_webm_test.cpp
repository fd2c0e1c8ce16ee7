// WebM in time segments: the plan from a packet listing, and real conversions
// of small clips made here, the joined output against one process's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <windows.h>
#endif

#include "converter/locator.h"
#include "converter/segment_plan.h"
#include "converter/transcode.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "support/files.h"
#include "support/real_ffmpeg.h"
#ifndef _WIN32
#include "support/proc_files.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnquill::converter;
using tarnquill::platform::from_fs_path;
using tarnquill::platform::to_fs_path;

// --- The plan ---------------------------------------------------------------

PacketListing listing_of(const std::string &text) {
  FramecrcReader reader;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) reader.line(line);
  return reader.take();
}

// A listing as ffmpeg writes it for `count` frames at a fixed step, keyframes
// every `gop`, with B-frames (shown order 0 2 1 3 5 4 ...) where asked.
std::string framecrc(int count, int step, int gop, bool b_frames, int start = 0) {
  std::string text = "#software: Lavf59.27.100\n#tb 0: 1/1000\n#media_type 0: video\n";
  for (int i = 0; i < count; ++i) {
    int shown = i;
    if (b_frames && i % 3 == 1 && i + 1 < count) shown = i + 1;
    if (b_frames && i % 3 == 2) shown = i - 1;
    text += "0, " + std::to_string(start + i * step - 2 * step) + ", " +
            std::to_string(start + shown * step) + ", " + std::to_string(step) + ", 100, 0x1";
    if (shown % gop != 0) text += ", F=0x0";
    text += "\n";
  }
  return text;
}

TEST(SegmentPlan, ReadsTheListing) {
  const auto listing = listing_of(
      "#extradata 0:       42, 0x22190fa5\n"
      "#tb 0: 1/30000\n"
      "0,        -44,         23,       33,     4578, 0x230e72eb\n"
      "0,        -11,        123,       33,     1757, 0x431d57a4, F=0x0\n"
      "0,         23,         56,       33,      873, 0xe772a421, F=0x0, S=1, 8\n"
      "0,         56,         90,       33,      765, 0xbc457f5d, F=0x1\n"
      // Outside the edit list (ffmpeg 4.1 keeps such a packet): never shown.
      "0,         90,        157,       33,      765, 0xbc457f5d, F=0x4\n");
  ASSERT_TRUE(listing.readable);
  EXPECT_EQ(listing.tb_num, 1);
  EXPECT_EQ(listing.tb_den, 30000);
  ASSERT_EQ(listing.packets.size(), 4u);
  EXPECT_EQ(listing.packets[1].pts, 123);
  EXPECT_EQ(listing.packets[1].duration, 33);
  const bool keys[] = {true, false, false, true};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(listing.packets[i].keyframe, keys[i]) << i;
}

TEST(SegmentPlan, RefusesListingsItCannotRestOn) {
  const std::string tb = "#tb 0: 1/1000\n";
  const std::string packet = "0, 0, 0, 33, 100, 0x1\n";
  struct Case {
    const char *what;
    std::string text;
  };
  const Case cases[] = {
      {"a second stream", tb + "#tb 1: 1/1000\n" + packet},
      {"a packet of another stream", tb + packet + "1, 0, 0, 33, 100, 0x1\n"},
      {"no timestamp", tb + "0, -9223372036854775808, -9223372036854775808, 33, 100, 0x1\n"},
      {"no time base", packet},
      {"a zero time base", "#tb 0: 0/1000\n" + packet},
      {"no packets", tb},
      {"a line of something else", tb + packet + "frame=10\n"},
      {"a field too few", tb + "0, 0, 0, 33, 100\n"},
      {"flags that are no number", tb + "0, 0, 0, 33, 100, 0x1, F=0xZZ\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(listing_of(c.text).readable);
    EXPECT_FALSE(plan_segments(listing_of(c.text), 4, true));
  }
}

// Each segment's frames, counted from the plan's own cuts over the shown order.
TEST(SegmentPlan, CutsOnKeyframeIntervalMultiplesOverTheShownOrder) {
  struct Case {
    const char *what;
    int frames;
    unsigned segments;
    std::vector<std::int64_t> expected;  // frames per segment; empty: no plan
  };
  const Case cases[] = {
      {"even split", 1024, 4, {256, 256, 256, 256}},
      {"the rest to the last", 1000, 4, {256, 256, 256, 232}},
      {"30 s in seven", 900, 7, {128, 128, 128, 128, 128, 128, 132}},
      {"60 s in seven", 1800, 7, {256, 256, 256, 256, 256, 256, 264}},
      {"the intervals spread, not filled in turn", 600, 4, {128, 128, 128, 216}},
      {"extra intervals to the first", 1400, 3, {512, 512, 376}},
      {"one place more than cuts", 385, 3, {128, 128, 129}},
      // No more places on the grid than cuts: equal parts off it, as many as
      // the intervals begun, so none holds a keyframe one process lacks.
      {"360 frames in three", 360, 3, {120, 120, 120}},
      {"three whole intervals", 384, 3, {128, 128, 128}},
      {"20 s in seven: five", 600, 7, {120, 120, 120, 120, 120}},
      {"10 s in seven: three", 300, 7, {100, 100, 100}},
      {"one frame past an interval: two", 129, 8, {65, 64}},
      {"one interval only", 128, 8, {}},
      {"one segment asked", 5000, 1, {}},
  };
  for (const auto &c : cases) {
    for (bool b_frames : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (b_frames ? ", B-frames" : ""));
      const auto plan = plan_segments(listing_of(framecrc(c.frames, 33, 50, b_frames, 23)),
                                      c.segments, true);
      if (c.expected.empty()) {
        EXPECT_FALSE(plan);
        continue;
      }
      ASSERT_TRUE(plan);
      std::vector<std::int64_t> frames;
      for (const auto &s : plan->segments) frames.push_back(s.frames);
      EXPECT_EQ(frames, c.expected);
      std::int64_t at = 0;
      for (std::size_t k = 0; k < plan->segments.size(); ++k) {
        const auto &s = plan->segments[k];
        // Frame `at` (shown order) starts the segment; the trim keeps it and
        // drops the one before, and ends where the next begins.
        EXPECT_EQ(s.first_pts, 23 + at * 33);
        if (k > 0) {
          EXPECT_GT(s.trim_start, s.first_pts - 33);
          EXPECT_LE(s.trim_start, s.first_pts);
          EXPECT_EQ(plan->segments[k - 1].trim_end, s.trim_start);
          // The last keyframe at or before the cut: every 50th shown frame.
          ASSERT_TRUE(s.seek_pts);
          EXPECT_EQ(*s.seek_pts, 23 + (at / 50 * 50) * 33);
        } else {
          EXPECT_FALSE(s.seek_pts);
        }
        at += s.frames;
      }
      EXPECT_FALSE(plan->segments.back().trim_end);
      EXPECT_DOUBLE_EQ(plan->first_seconds, 0.023);
      EXPECT_NEAR(plan->span_seconds, c.frames * 0.033, 1e-9);
    }
  }
}

TEST(SegmentPlan, VariableStepsCutAtTheFramesOwnTimestamps) {
  // Steps of 10 to 90 ms and a pause of 700 ms: the cut lies at the frame's
  // own timestamp, halfway back to the one before, whatever the rate.
  std::string text = "#tb 0: 1/1000\n";
  std::vector<std::int64_t> pts;
  std::int64_t t = 0;
  for (int i = 0; i < 400; ++i) {
    pts.push_back(t);
    text += "0, " + std::to_string(t) + ", " + std::to_string(t) + ", 10, 100, 0x1" +
            (i % 60 ? ", F=0x0" : "") + "\n";
    t += i == 127 ? 700 : 10 + (i * 37) % 81;
  }
  const auto plan = plan_segments(listing_of(text), 3, true);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->segments.size(), 3u);
  const auto &second = plan->segments[1];
  EXPECT_EQ(second.first_pts, pts[128]);
  EXPECT_EQ(second.trim_start, pts[128] - 350);
  EXPECT_EQ(second.seek_pts, pts[120]);
  // Without an exact seek the input is decoded from its start.
  const auto unseeked = plan_segments(listing_of(text), 3, false);
  ASSERT_TRUE(unseeked);
  for (const auto &s : unseeked->segments) EXPECT_FALSE(s.seek_pts);
}

TEST(SegmentPlan, TwoFramesAtOneTimestampMeanOneProcess) {
  auto text = framecrc(400, 33, 50, false);
  text += "0, 99999, 33, 33, 100, 0x1, F=0x0\n";
  EXPECT_FALSE(plan_segments(listing_of(text), 4, true));
}

TEST(SegmentPlan, SegmentsForCores) {
  const std::map<unsigned, unsigned> cases = {{1, 1}, {2, 1}, {3, 1}, {4, 2},  {5, 2},
                                              {8, 4}, {15, 7}, {16, 8}, {64, 8}};
  for (const auto &[cores, segments] : cases) {
    EXPECT_EQ(segments_for_cores(cores), segments) << cores;
  }
}

// As many segments as the memory bound holds at the picture's size, each
// child (the segments and the audio) with an equal share of it.
TEST(SegmentPlan, SegmentsForMemory) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  struct Case {
    const char *what;
    int width, height;
    std::uint64_t bound;
    unsigned asked, expected;
  };
  const Case cases[] = {
      {"no bound", 3840, 2160, 0, 7, 7},
      {"1080p, half of 16 GB", 1920, 1080, 8 * GiB, 7, 7},
      {"1080p, half of 8 GB", 1920, 1080, 4 * GiB, 7, 3},
      {"4K, half of 16 GB", 3840, 2160, 8 * GiB, 7, 3},
      {"4K, half of 8 GB: one process", 3840, 2160, 4 * GiB, 7, 1},
      {"a size not known counts as 1080p", 0, 0, 4 * GiB, 7, 3},
      {"fewer asked than fit", 1280, 720, 8 * GiB, 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(segments_for_memory(c.asked, c.bound, segment_memory_estimate(c.width, c.height)),
              c.expected);
  }
  // One 4K encode as measured (1912 MiB) is below the estimate.
  EXPECT_GT(segment_memory_estimate(3840, 2160), 1912ull * 1024 * 1024);
}

TEST(SegmentPlan, SegmentsFitOnDiskWithRoomForFourTimesTheInput) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char *what;
    std::uint64_t input;
    std::optional<std::uint64_t> free;
    bool fits;
  };
  const Case cases[] = {
      {"just enough", 100 * MiB, 400 * MiB + SEGMENT_DISK_RESERVE, true},
      {"a byte short", 100 * MiB, 400 * MiB + SEGMENT_DISK_RESERVE - 1, false},
      {"room for one process only", 100 * MiB, 150 * MiB, false},
      {"not known", 100 * MiB, std::nullopt, false},
      {"an empty input still needs the reserve", 0, SEGMENT_DISK_RESERVE - 1, false},
      {"an input so large four times overflows", most / 3, most, false},
      {"a large disk", 40'000 * MiB, most, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(segments_fit_on_disk(c.input, c.free), c.fits) << c.what;
  }
}

TEST(SegmentPlan, SecondsTextAndListLines) {
  EXPECT_EQ(seconds_text(4271, 1, 1000), "4.271000");
  EXPECT_EQ(seconds_text(0, 1, 1000), "0.000000");
  EXPECT_EQ(seconds_text(-7, 1, 1000), "-0.007000");
  // 1001/30000 s is 33366.67 us: rounded up, so a seek never lands before.
  EXPECT_EQ(seconds_text(1001, 1, 30000), "0.033367");
  EXPECT_EQ(seconds_text(3, 1001, 30000), "0.100100");
  EXPECT_EQ(seconds_text(8'000'000'000'000, 1, 90000), "88888888.888889");
  EXPECT_EQ(concat_file_line("/tmp/a b/x.webm"), "file '/tmp/a b/x.webm'\n");
  EXPECT_EQ(concat_file_line("C:\\Temp\\it's 한글.webm"),
            "file 'C:\\Temp\\it'\\''s 한글.webm'\n");
}

// --- Real conversions -------------------------------------------------------

using Args = std::vector<std::string>;

class Segmented : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = tarnquill::testing::real_ffmpeg();
    if (!found) GTEST_SKIP() << tarnquill::testing::no_real_ffmpeg();
    ffmpeg_ = *found;
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("segmented-" + std::to_string(random()));
    fs::create_directories(dir_);
    locator_.join = [](const std::string &a, const std::string &b) { return a + "/" + b; };
    locator_.is_regular_file = [](const std::string &) { return false; };
    locator_.search_path = [this] { return std::optional<std::string>(ffmpeg_); };
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string path(const std::string &name) const { return from_fs_path(dir_ / name); }

  tarnquill::platform::ProcessResult run(Args args) {
    args.insert(args.begin(), ffmpeg_);
    tarnquill::platform::ProcessResult result;
    tarnquill::platform::ProcessOptions options;
    options.timeout = 240s;
    const auto ec = tarnquill::platform::run_process(args, options, result);
    EXPECT_FALSE(ec) << ec.message();
    return result;
  }
  void make(Args args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    const auto result = run(args);
    ASSERT_EQ(result.exit_status, 0) << result.std_err;
  }

  // Every packet of the output's streams of one kind, as "pts+duration", in
  // the output's own time base.
  std::vector<std::string> packets(const std::string &file, const std::string &kind) {
    const auto result = run({"-v", "error", "-copyts", "-i", file, "-map", "0:" + kind,
                             "-c", "copy", "-f", "framecrc", "-"});
    EXPECT_EQ(result.exit_status, 0) << result.std_err;
    std::vector<std::string> out;
    std::istringstream lines(result.std_out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
      out.push_back(fields.at(2) + "+" + fields.at(3));
    }
    return out;
  }

  // The per-frame SSIM of `file` against `source`, frame by frame in order.
  std::vector<double> ssim(const std::string &file, const std::string &source) {
    const auto result =
        run({"-v", "error", "-i", file, "-i", source, "-lavfi",
             "[0:v]setpts=N[a];[1:v]setpts=N[b];[a][b]ssim=stats_file=-", "-f", "null", "-"});
    EXPECT_EQ(result.exit_status, 0) << result.std_err;
    std::vector<double> out;
    std::istringstream lines(result.std_out);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("All:");
      if (at != std::string::npos) out.push_back(std::stod(line.substr(at + 4)));
    }
    return out;
  }

  // ffmpeg's listing of the file: its start, streams, chapters and global
  // metadata, a line each in sorted order (the tags of one block come in any
  // order). Left out: the bitrates, which differ by the joins' few bytes; the
  // length and the tracks' DURATION tags, which a remux of Opus audio moves by
  // its codec delay (a plain copy of one process's output moves them alike).
  std::string listing(const std::string &file) {
    const auto log = run({"-hide_banner", "-i", file}).std_err;
    std::vector<std::string> kept;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" from '") != std::string::npos) continue;
      if (line.find("DURATION") != std::string::npos) continue;
      if (const auto at = line.find("Duration: "); at != std::string::npos) {
        line = line.substr(0, at) + line.substr(line.find(',', at) + 1);
      }
      for (const char *cut : {", bitrate", " kb/s", "ENCODER", "encoder"}) {
        if (auto at = line.find(cut); at != std::string::npos) line = line.substr(0, at);
      }
      kept.push_back(line);
    }
    std::sort(kept.begin(), kept.end());
    std::string out;
    for (const auto &line : kept) out += line + "\n";
    return out;
  }

  // The file's length from ffmpeg's listing, in seconds.
  double length(const std::string &file) {
    const auto log = run({"-hide_banner", "-i", file}).std_err;
    const auto at = log.find("Duration: ");
    if (at == std::string::npos) return -1;
    const auto clock = log.substr(at + 10, 11);
    return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
           std::stod(clock.substr(6));
  }

  // Decoding the whole file gives no error. The decoded frames keep the
  // file's time base: in the null muxer's default, one tick a frame at the
  // guessed rate, ffmpeg 4.1 reports two frames closer than a tick as a
  // repeated dts, which says nothing of the file.
  std::string decode_errors(const std::string &file) {
    const auto result =
        run({"-v", "error", "-i", file, "-enc_time_base:v", "-1", "-f", "null", "-"});
    return result.std_err + (result.exit_status == 0 ? "" : "failed");
  }

  void convert(const std::string &input, const std::string &output, unsigned segments,
               std::vector<ConversionProgress> *seen = nullptr) {
    ConversionControl control;
    control.webm_segments = segments;
    if (seen) control.on_progress = [seen](const ConversionProgress &p) { seen->push_back(p); };
    EXPECT_EQ(convert_video(locator_, input, output, "webm", "35", "96k", control), output);
  }

  // The joined output against one process's on the same input: the same
  // frames at the same timestamps, the same audio, the same streams, tags and
  // chapters, a picture at the joins as good, no decode errors.
  void expect_as_one_process(const std::string &input, unsigned segments,
                             const std::vector<std::size_t> &joins) {
    const auto single = path("single.webm"), joined = path("joined.webm");
    convert(input, single, 1);
    std::vector<ConversionProgress> seen;
    convert(input, joined, segments, &seen);

    const auto video = packets(joined, "v");
    EXPECT_EQ(video, packets(single, "v"));
    EXPECT_EQ(packets(joined, "a"), packets(single, "a"));
    EXPECT_EQ(listing(joined), listing(single));
    EXPECT_NEAR(length(joined), length(single), 0.0101);
    // Every frame at a timestamp of its own: the late start that ffmpeg 4.1
    // (Windows) makes has frames at 0, 56, 90 and 100 ms, two of which the
    // encoder's default time base (a tick a frame at 29.97 fps) puts on one.
    for (std::size_t i = 1; i < video.size(); ++i) {
      EXPECT_LT(std::stoll(video[i - 1]), std::stoll(video[i])) << "frame " << i;
    }
    EXPECT_EQ(decode_errors(joined), "");
    EXPECT_EQ(decode_errors(single), "");

    const auto ssim_joined = ssim(joined, input), ssim_single = ssim(single, input);
    ASSERT_EQ(ssim_joined.size(), video.size());
    ASSERT_EQ(ssim_single.size(), video.size());
    // At each join, frame by frame and over the frames around it: the
    // encodes' look-ahead ends at a segment's end, so a frame may come out a
    // little better or worse; a repeated or lost frame costs far more.
    for (const auto join : joins) {
      double joined_sum = 0, single_sum = 0;
      for (auto i = join - 3; i < join + 3; ++i) {
        EXPECT_GE(ssim_joined.at(i), ssim_single.at(i) - 0.002) << "frame " << i;
        joined_sum += ssim_joined.at(i);
        single_sum += ssim_single.at(i);
      }
      EXPECT_GE(joined_sum / 6, single_sum / 6 - 0.0005) << "join at frame " << join;
    }

    // One progress: a length, a position that never goes back, a speed, and
    // the end only once everything is joined.
    ASSERT_FALSE(seen.empty());
    double last = -1;
    bool speed = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const auto &p = seen[i];
      ASSERT_TRUE(p.duration);
      if (p.position) {
        EXPECT_GE(*p.position, last) << "report " << i << " of " << seen.size();
        last = *p.position;
      }
      speed = speed || (p.speed && *p.speed > 0);
      EXPECT_EQ(p.finished, i + 1 == seen.size());
    }
    EXPECT_TRUE(speed);
    EXPECT_TRUE(seen.back().finished);
  }

  // Nothing is left in the working directory but `keep`.
  void expect_only(const std::vector<std::string> &keep) {
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      const auto name = from_fs_path(entry.path().filename());
      if (std::find(keep.begin(), keep.end(), name) == keep.end()) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  std::string ffmpeg_;
  fs::path dir_;
  LocatorInputs locator_;
};

// 29.97 fps H.264 with B-frames and AAC in Matroska, where the video starts
// 23 ms after the audio; with a subtitle track, chapters, a title and colour
// tags. Cut in three on the grid.
TEST_F(Segmented, LateVideoStartAtNtscRateJoinsAsOneProcess) {
  const auto source = path("late.mkv");
  tarnquill::testing::write_file(dir_ / "subs.srt",
                                 "1\n00:00:01,000 --> 00:00:03,000\n첫 자막\n\n"
                                 "2\n00:00:07,000 --> 00:00:09,000\nsecond\n\n");
  tarnquill::testing::write_file(dir_ / "chapters.txt",
                                 ";FFMETADATA1\ntitle=분할 시험\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=6000\n"
                                 "title=one\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=6000\nEND=13000\ntitle=two\n");
  make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001:duration=13", "-f", "lavfi",
        "-i", "sine=frequency=440:duration=13", "-i", path("subs.srt"), "-i",
        path("chapters.txt"), "-map", "0", "-map", "1", "-map", "2", "-map_metadata", "3",
        "-map_chapters", "3", "-c:v", "libx264", "-preset", "veryfast", "-g", "50",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-c:a",
        "aac", "-c:s", "srt", source});
  // The fixture is what the case needs: video after the audio, subtitles.
  const auto log = run({"-hide_banner", "-i", source}).std_err;
  ASSERT_NE(log.find("Subtitle: subrip"), std::string::npos) << log;
  const auto first = packets(source, "v");
  ASSERT_EQ(first.size(), 390u);

  expect_as_one_process(source, 3, {128, 256});
  const auto joined = listing(path("joined.webm"));
  EXPECT_NE(joined.find("Subtitle: webvtt"), std::string::npos) << joined;
  EXPECT_NE(joined.find("Chapter #0:1"), std::string::npos) << joined;
#ifndef _WIN32
  // ffmpeg 4.1 writes no colour tags to WebM, from one process neither.
  EXPECT_NE(joined.find("bt709"), std::string::npos) << joined;
#endif
  expect_only({"late.mkv", "subs.srt", "chapters.txt", "single.webm", "joined.webm"});
}

// Variable frame rate in MP4, as screen recorders write it (a frame only where
// the picture changed: steps of one to three 60 fps frames, and a pause of
// half a second), rotated by the container: cut at the frames' own
// timestamps, turned upright as one process turns it.
TEST_F(Segmented, VariableFrameRateRotatedJoinsAsOneProcess) {
  const auto source = path("vfr.mp4");
  make({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=60:duration=14", "-f", "lavfi", "-i",
        "sine=frequency=300:duration=14", "-vf",
        "select=(not(mod(n\\,3))+eq(mod(n\\,7)\\,1))*not(between(t\\,6\\,6.5))",
        "-vsync", "passthrough", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
        path("upright.mp4")});
  // A phone's rotation lives in the container: set on a copy, as a remux sets it.
  make({"-i", path("upright.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", source});
  const auto frames = packets(source, "v").size();
  ASSERT_GT(frames, 300u);
  const auto log = run({"-hide_banner", "-i", source}).std_err;
  ASSERT_NE(log.find("rotat"), std::string::npos) << log;

  const auto starts = segment_starts(static_cast<std::int64_t>(frames), 3);
  ASSERT_EQ(starts.size(), 3u);
  expect_as_one_process(source, 3,
                        {static_cast<std::size_t>(starts[1]), static_cast<std::size_t>(starts[2])});
  EXPECT_NE(listing(path("joined.webm")).find("180x320"), std::string::npos);
  expect_only({"upright.mp4", "vfr.mp4", "single.webm", "joined.webm"});
}

// A clip with fewer places on the grid than cuts (9 s: 270 frames, two
// places, four segments asked) is cut in three equal parts off it, at the
// frames' own timestamps all the same; with AAC audio beside it.
TEST_F(Segmented, EqualPartsOffTheGridJoinAsOneProcess) {
  const auto source = path("short.mp4");
  make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=9", "-f", "lavfi", "-i",
        "sine=frequency=500:duration=9", "-c:v", "libx264", "-preset", "veryfast", "-c:a",
        "aac", source});
  ASSERT_EQ(packets(source, "v").size(), 270u);
  expect_as_one_process(source, 4, {90, 180});
  expect_only({"short.mp4", "single.webm", "joined.webm"});
}

// Without room for the segment files beside the output, as the folder's free
// space tells, the conversion is one process's: no file of its own is made.
TEST_F(Segmented, NoRoomForSegmentsBesideTheOutputMeansOneProcess) {
  const auto source = path("short.mkv");
  make({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=6", "-c:v", "libx264",
        "-preset", "ultrafast", source});
  const auto input_size = fs::file_size(to_fs_path(source));
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room" : "no room");
    const auto output = path("out.webm");
    ConversionControl control;
    control.webm_segments = 2;
    std::vector<std::string> asked, made;
    control.free_space = [&](const std::string &dir) -> std::optional<std::uint64_t> {
      asked.push_back(dir);
      return 4 * input_size + SEGMENT_DISK_RESERVE - (room ? 0 : 1);
    };
    control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
    EXPECT_EQ(convert_video(locator_, source, output, "webm", "35", "96k", control), output);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(to_fs_path(asked[0]), dir_);
    // Two segments and the join's list; no audio.
    EXPECT_EQ(made.size(), room ? 3u : 0u);
    EXPECT_EQ(packets(output, "v").size(), 180u);
    expect_only({"short.mkv", "out.webm"});
  }
}

#ifdef _WIN32
// A temporary folder where the output's name fits MAX_PATH but the join
// list's longer one does not: the conversion is one process, not a failure.
TEST_F(Segmented, SegmentFilesPastMaxPathMeanOneProcess) {
  // "\\tarnquill-" and 16 hex digits, then ".webm" (5) or ".ffconcat" (9).
  constexpr std::size_t NAME = 1 + 10 + 16;
  auto deep = dir_;
  while (from_fs_path(deep).size() + 1 < MAX_PATH - NAME - 9) {
    const auto room = MAX_PATH - NAME - 9 - from_fs_path(deep).size() - 1;
    deep /= std::string(std::min<std::size_t>(room, 100), 'd');
  }
  fs::create_directories(deep);
  const auto dir = from_fs_path(deep);
  ASSERT_LT(dir.size() + NAME + 5, std::size_t{MAX_PATH});
  ASSERT_GE(dir.size() + NAME + 9, std::size_t{MAX_PATH});
  const auto source = dir + "\\s.mkv", output = dir + "\\o.webm";
  make({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=6", "-c:v", "libx264",
        "-preset", "ultrafast", source});
  ConversionControl control;
  control.webm_segments = 2;
  std::vector<std::string> made;
  control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
  EXPECT_EQ(convert_video(locator_, source, output, "webm", "35", "96k", control), output);
  EXPECT_EQ(made.size(), 2u) << "the segments were made, the list was not";
  EXPECT_EQ(packets(output, "v").size(), 180u);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(deep)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"o.webm", "s.mkv"}));
}
#endif

// Segments that together pass half the room the disk can spare (the joined
// output needs the other half) are ended and one process tries, bounded by
// the whole room; past that the conversion ends as too large, leaving no
// file of its own.
TEST_F(Segmented, SegmentsPastTheDisksRoomEndAsTooLarge) {
  const auto source = path("noise.mkv");
  make({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=10", "-vf",
        "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "10", source});
  const auto output = path("out.webm");
  ConversionControl control;
  control.webm_segments = 2;
  std::vector<std::string> made;
  control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
  control.output_room = [](const std::string &) { return std::optional<std::uint64_t>(40000); };
  try {
    convert_video(locator_, source, output, "webm", "35", "96k", control);
    ADD_FAILURE() << "converted";
  } catch (const ConversionError &e) {
    EXPECT_EQ(e.text(), tarnquill::converter::OUTPUT_TOO_LARGE);
    EXPECT_EQ(e.explanation(), tarnquill::converter::OUTPUT_TOO_LARGE_EXPLANATION);
  }
  EXPECT_EQ(made.size(), 3u) << "the segments were not tried";
  expect_only({"noise.mkv", "out.webm"});
}

// A 4K clip under a memory bound that one process fits in but a share of it
// does not: the segments run out of memory, and one process converts it
// within the same conversion.
TEST_F(Segmented, SegmentsOutOfMemoryLeaveTheRestToFewerAndToOneProcess) {
#ifdef _WIN32
  // Under Wine a job's memory limit is not held: 4K segments converted in a
  // fifth of 1.5 GiB each, so no bound can force the case there.
  GTEST_SKIP() << "a job's memory limit is not held under Wine";
#endif
  const auto source = path("4k.mkv");
  // 135 frames: two intervals begun, so two parts off the grid of four asked.
  make({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=4.5", "-f", "lavfi",
        "-i", "sine=duration=4.5", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
        source});
  const auto output = path("out.webm");
  ConversionControl control;
  control.webm_segments = 4;
  // One 4K encode takes about 2 GiB; a third of 3 GiB (two segments and the
  // audio) is too little.
  control.memory_limit = 3ull * 1024 * 1024 * 1024;
  std::vector<std::string> made;
  control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
  EXPECT_EQ(convert_video(locator_, source, output, "webm", "35", "96k", control), output);
  EXPECT_EQ(packets(output, "v").size(), 135u);
  EXPECT_FALSE(packets(output, "a").empty());
  // The audio, the join's list and two segments.
  EXPECT_EQ(made.size(), 4u);
  expect_only({"4k.mkv", "out.webm"});
}

// The size choice holds for every segment alike: a rotated picture limited
// on its shorter side as shown, and the join of one size throughout. Barely
// larger than the limit and barely long enough for two segments, since VP9
// under Wine is slow.
TEST_F(Segmented, SizeChoiceHoldsForEverySegment) {
  const auto upright = path("wide.mp4");
  make({"-f", "lavfi", "-i", "testsrc2=size=496x488:rate=30:duration=4.5", "-vf", "setsar=1",
        "-c:v", "libx264", "-preset", "ultrafast", upright});
  const auto source = path("phone.mp4");
  make({"-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90", source});
  const auto output = path("out.webm");
  ConversionControl control;
  control.webm_segments = 2;
  std::vector<std::string> made;
  control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
  EXPECT_EQ(convert_video(locator_,
                          tarnquill::converter::ConversionRequest{
                              source, output, tarnquill::converter::Format::webm, "40", "96k", 480},
                          control),
            output);
  EXPECT_EQ(made.size(), 3u);  // two segments and the join's list
  EXPECT_EQ(packets(output, "v").size(), 135u);
  // Shown 488x496: 480 wide (turned as stored it would be 486x480).
  EXPECT_NE(listing(output).find("480x486"), std::string::npos) << listing(output);
}

#ifndef _WIN32
// The children of this process still there (ended but not reaped counts).
std::vector<int> children() {
  std::vector<int> out;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = tarnquill::testing::read_proc_stat(std::stol(name));
    if (stat && stat->ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}
#endif

// A stop, or the limit, in the middle of the segments' encodes ends every
// child and leaves no temporary file.
TEST_F(Segmented, StopAndLimitMidwayEndEveryChild) {
  const auto source = path("noise.mkv");
  make({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=20", "-f", "lavfi", "-i",
        "sine=duration=20", "-vf", "noise=alls=40:allf=t", "-c:v", "libx264", "-preset",
        "ultrafast", "-c:a", "aac", source});
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "limit");
    const auto output = path("out.webm");
    tarnquill::testing::write_file(dir_ / "out.webm", "");
    tarnquill::platform::StopSource source_of_stop;
    ConversionControl control;
    control.webm_segments = 4;
    control.stop = source_of_stop.get_token();
    std::atomic<bool> encoding{false}, returned{false};
    control.on_progress = [&](const ConversionProgress &p) {
      if (p.position && *p.position > 0) encoding = true;
    };
    if (!stop) control.limit = 4s;
    std::vector<std::string> made;
    control.on_temp_file = [&made](const std::string &file) { made.push_back(file); };
    std::thread stopper([&] {
      if (!stop) return;
      while (!encoding && !returned) std::this_thread::sleep_for(10ms);
      source_of_stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    if (stop) {
      try {
        convert_video(locator_, source, output, "webm", "35", "96k", control);
        ADD_FAILURE() << "no stop";
      } catch (const ConversionError &e) {
        EXPECT_EQ(e.text(), CONVERSION_CANCELLED);
      }
    } else {
      EXPECT_THROW(convert_video(locator_, source, output, "webm", "35", "96k", control),
                   ConversionTimeout);
      // The limit counts the whole conversion: it ends soon after the limit,
      // not when the work would. The margin is wide, since ending every child
      // takes seconds on a loaded machine or under Wine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
    returned = true;
    stopper.join();
    EXPECT_TRUE(encoding || !stop);
#ifndef _WIN32
    EXPECT_EQ(children(), std::vector<int>{});
#endif
    expect_only({"noise.mkv", "out.webm"});
    // Four segments (600 frames: 128, 128, 128 and 216), the audio beside
    // them and the join's list, each named to the caller as made. The stop
    // comes once the segments encode; the limit may come before they start
    // on a slow machine (the questions to ffmpeg and the listing count too).
    if (stop) {
      EXPECT_EQ(made.size(), 6u);
    }
    EXPECT_TRUE(made.size() == 1 || made.size() == 6) << made.size();
    for (const auto &file : made) EXPECT_FALSE(fs::exists(to_fs_path(file))) << file;
  }
}

}  // namespace
