#include <gtest/gtest.h>

#include <set>

#include "converter/locator.h"
#include "platform/paths.h"

namespace {

using tarnquill::converter::LocatorInputs;
using tarnquill::converter::locate_ffmpeg;

// A Windows-style search over an imaginary file system.
LocatorInputs windows_inputs(std::set<std::string> files, bool packaged,
                             std::string bundle = "") {
  LocatorInputs in;
  in.packaged = packaged;
  in.bundle_dir = std::move(bundle);
  in.exe_dir = "C:\\app";
  in.script_dir = "C:\\src";
  in.executable_name = "ffmpeg.exe";
  in.join = [](const std::string &a, const std::string &b) {
    return tarnquill::platform::join_path_windows(a, b);
  };
  in.is_regular_file = [files](const std::string &p) { return files.count(p) > 0; };
  in.search_path = [files]() -> std::optional<std::string> {
    if (files.count("C:\\path\\ffmpeg.EXE")) return "C:\\path\\ffmpeg.EXE";
    return std::nullopt;
  };
  return in;
}

TEST(Locator, SearchOrder) {
  struct Case {
    const char *what;
    std::set<std::string> files;
    bool packaged;
    std::string bundle;
    std::string expected;
  };
  const std::set<std::string> all = {
      "C:\\b\\ffmpeg.exe",           "C:\\app\\ffmpeg.exe", "C:\\app\\ffmpeg",
      "C:\\src\\ffmpeg_bin\\ffmpeg.exe", "C:\\src\\ffmpeg.exe", "C:\\path\\ffmpeg.EXE"};
  auto without = [&](std::initializer_list<const char *> gone) {
    auto s = all;
    for (auto g : gone) s.erase(g);
    return s;
  };
  const Case cases[] = {
      {"bundle first", all, true, "C:\\b", "C:\\b\\ffmpeg.exe"},
      {"empty bundle skips step 1", all, true, "", "C:\\app\\ffmpeg.exe"},
      {"exe dir without extension", without({"C:\\b\\ffmpeg.exe", "C:\\app\\ffmpeg.exe"}), true,
       "C:\\b", "C:\\app\\ffmpeg"},
      {"plain mode never looks beside the executable", all, false, "", "C:\\src\\ffmpeg_bin\\ffmpeg.exe"},
      {"script dir", without({"C:\\src\\ffmpeg_bin\\ffmpeg.exe"}), false, "", "C:\\src\\ffmpeg.exe"},
      {"PATH", {"C:\\path\\ffmpeg.EXE", "C:\\app\\ffmpeg.exe"}, false, "", "C:\\path\\ffmpeg.EXE"},
      {"bare name", {}, true, "C:\\b", "ffmpeg"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(locate_ffmpeg(windows_inputs(c.files, c.packaged, c.bundle)), c.expected) << c.what;
  }
}

TEST(Paths, JoinRules) {
  using tarnquill::platform::join_path_posix;
  using tarnquill::platform::join_path_windows;
  EXPECT_EQ(join_path_windows("C:\\a", "ffmpeg.exe"), "C:\\a\\ffmpeg.exe");
  EXPECT_EQ(join_path_windows("C:\\a\\", "ffmpeg.exe"), "C:\\a\\ffmpeg.exe");
  EXPECT_EQ(join_path_posix("/a", "ffmpeg"), "/a/ffmpeg");
  EXPECT_EQ(join_path_posix("/", "ffmpeg"), "/ffmpeg");
}

}  // namespace
