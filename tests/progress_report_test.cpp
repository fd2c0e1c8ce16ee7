// What /api/progress reports, from ffmpeg's figures: the percent and the time
// left, and null for everything that is not known.

#include <gtest/gtest.h>

#include <optional>

#include "app/gate.h"

namespace {

using tarnquill::app::Phase;
using tarnquill::app::ProgressSnapshot;
using tarnquill::app::percent_done;
using tarnquill::app::progress_json;
using tarnquill::converter::ConversionProgress;

// Arguments run length, position, speed, ended. The last two default to unknown and still running,
// so a case names only what it turns on.
ConversionProgress figures(std::optional<double> duration, std::optional<double> position,
                           std::optional<double> speed = std::nullopt, bool finished = false) {
  ConversionProgress p;
  p.duration = duration;
  p.position = position;
  p.speed = speed;
  p.finished = finished;
  return p;
}

TEST(ProgressReport, PercentComesOnlyFromAKnownLengthAndNeverGoesBack) {
  // `before` is the percent reported last and `percent` the one expected now; an empty optional is
  // a percent not known.
  struct Case {
    const char *what;
    ConversionProgress now;
    std::optional<double> before;
    std::optional<double> percent;
  };
  // 30 of 60 s gives 50. 60 of 60 would give 100, but only an ended conversion may say so, hence
  // 99.9. 6 of 60 would give 10, so the earlier 50 stands.
  const Case cases[] = {
      {"half way", figures(60, 30), std::nullopt, 50.0},
      {"no length: none", figures(std::nullopt, 30), std::nullopt, std::nullopt},
      {"a zero length: none", figures(0, 30), std::nullopt, std::nullopt},
      {"no position yet", figures(60, std::nullopt), std::nullopt, std::nullopt},
      {"past the length, not ended: short of 100", figures(60, 61), std::nullopt, 99.9},
      {"at the length, not ended: short of 100", figures(60, 60), std::nullopt, 99.9},
      {"ended: 100", figures(60, 59, 1.0, true), 40.0, 100.0},
      {"ended without a length: 100", figures(std::nullopt, 59, 1.0, true), std::nullopt, 100.0},
      {"a position that goes back keeps the percent", figures(60, 6), 50.0, 50.0},
      {"a lost length keeps the percent", figures(std::nullopt, 40), 50.0, 50.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Whole optionals are compared: an unknown percent must be empty, not 0, and a known one must
    // match exactly.
    EXPECT_EQ(percent_done(c.now, c.before), c.percent);
  }
}

TEST(ProgressReport, IdleIsBusyFalseAlone) {
  // The whole object is compared, so one key more would fail.
  EXPECT_EQ(progress_json(std::nullopt), nlohmann::json({{"busy", false}}));
}

TEST(ProgressReport, UnknownFiguresAreNullAndTimeLeftNeedsLengthAndSpeed) {
  ProgressSnapshot s;
  s.phase = Phase::convert;
  s.uploaded = 100;
  // Position and speed are known here, so only the missing length can leave the time left null.
  s.ffmpeg = figures(std::nullopt, 12.5, 2.0);
  auto reply = progress_json(s);
  EXPECT_EQ(reply["phase"], "convert");
  EXPECT_TRUE(reply["upload_size"].is_null());
  EXPECT_TRUE(reply["duration"].is_null());
  EXPECT_EQ(reply["position"], 12.5);
  EXPECT_TRUE(reply["percent"].is_null());
  EXPECT_TRUE(reply["eta"].is_null()) << "no length, no time left";
  // Asked with contains, since indexing a non-const json adds a missing key as null.
  EXPECT_FALSE(reply.contains("sent"));
  EXPECT_EQ(reply["notes"], nlohmann::json::array()) << "no notes yet: an empty list";

  s.ffmpeg = figures(60, 20, 2.0);
  s.percent = percent_done(s.ffmpeg, std::nullopt);
  reply = progress_json(s);
  // 40 s of the clip are left at twice real time: (60 - 20) / 2 = 20 s.
  EXPECT_DOUBLE_EQ(reply["eta"].get<double>(), 20.0);
  // Length, position and percent stay set, so the speed alone decides this.
  s.ffmpeg.speed.reset();
  EXPECT_TRUE(progress_json(s)["eta"].is_null()) << "no speed, no time left";
}

TEST(ProgressReport, SendPhaseAddsTheDownloadsFigures) {
  ProgressSnapshot s;
  s.phase = Phase::send;
  s.ffmpeg = figures(60, 60, 3.0, true);
  s.percent = 100.0;
  s.output_size = 1000;
  s.sent = 250;
  s.notes = {"첫째 알림", "둘째 알림"};
  auto reply = progress_json(s);
  EXPECT_EQ(reply["notes"], nlohmann::json({"첫째 알림", "둘째 알림"}))
      << "the last report of a conversion carries its notes";
  EXPECT_EQ(reply["phase"], "send");
  EXPECT_EQ(reply["percent"], 100.0);
  EXPECT_EQ(reply["sent"], 250);
  EXPECT_EQ(reply["output_size"], 1000);
  // Length and speed are both known here, yet an ended conversion reports null, not (60 - 60) / 3
  // = 0.
  EXPECT_TRUE(reply["eta"].is_null());
}

}  // namespace
