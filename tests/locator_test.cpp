/*
 * Tests how ffmpeg is found and how a found program is probed. The search order is checked twice:
 * over an imaginary set of Windows paths, which needs no files, and over real files, directories
 * and links in a temporary directory. The PATH lookup and the probe then run against small scripts
 * and a configurable stub. Tests that depend on PATH replace it for a scope, so an ffmpeg
 * installed on the machine cannot decide the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "converter/locator.h"
#include "platform/paths.h"
#include "support/blackbox.h"

namespace {

using namespace std::chrono_literals;
using tarnquill::converter::LocatorInputs;
using tarnquill::converter::locate_ffmpeg;

// A Windows-style search over an imaginary file system.
LocatorInputs windows_inputs(std::set<std::string> files, bool packaged,
                             std::string bundle = "") {
  // The three directories differ, so the path that comes back tells which step of the search
  // answered.
  LocatorInputs in;
  in.packaged = packaged;
  in.bundle_dir = std::move(bundle);
  in.exe_dir = "C:\\app";
  in.script_dir = "C:\\src";
  in.executable_name = "ffmpeg.exe";
  // The Windows join is named outright, so these cases give the same strings on whatever system
  // runs them.
  in.join = [](const std::string &a, const std::string &b) {
    return tarnquill::platform::join_path_windows(a, b);
  };
  // The set is captured by value because the lambdas outlive this function's parameter.
  in.is_regular_file = [files](const std::string &p) { return files.count(p) > 0; };
  // PATH's hit is spelled with .EXE, unlike the names built from the fixed directories, so the two
  // cannot be confused.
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
  // A file at every place the search knows. A case then removes the earlier winners to expose the
  // next place in line.
  const std::set<std::string> all = {
      "C:\\b\\ffmpeg.exe",           "C:\\app\\ffmpeg.exe", "C:\\app\\ffmpeg",
      "C:\\src\\ffmpeg_bin\\ffmpeg.exe", "C:\\src\\ffmpeg.exe", "C:\\path\\ffmpeg.EXE"};
  auto without = [&](std::initializer_list<const char *> gone) {
    auto s = all;
    for (auto g : gone) s.erase(g);
    return s;
  };
  // For example, "exe dir without extension" drops the files in C:\b and C:\app that end in .exe,
  // so the bundle and the first exe_dir name both miss and C:\app\ffmpeg wins. The "PATH" case
  // leaves C:\app\ffmpeg.exe in place as a decoy: with packaged false it must be passed over.
  const Case cases[] = {
      {"bundle first", all, true, "C:\\b", "C:\\b\\ffmpeg.exe"},
      {"empty bundle skips step 1", all, true, "", "C:\\app\\ffmpeg.exe"},
      {"exe dir without extension", without({"C:\\b\\ffmpeg.exe", "C:\\app\\ffmpeg.exe"}), true,
       "C:\\b", "C:\\app\\ffmpeg"},
      {"plain mode never looks beside the executable", all, false, "", "C:\\src\\ffmpeg_bin\\ffmpeg.exe"},
      {"plain mode takes the bundle's first too", all, false, "C:\\b", "C:\\b\\ffmpeg.exe"},
      {"script dir", without({"C:\\src\\ffmpeg_bin\\ffmpeg.exe"}), false, "", "C:\\src\\ffmpeg.exe"},
      {"PATH", {"C:\\path\\ffmpeg.EXE", "C:\\app\\ffmpeg.exe"}, false, "", "C:\\path\\ffmpeg.EXE"},
      {"bare name", {}, true, "C:\\b", "ffmpeg"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(locate_ffmpeg(windows_inputs(c.files, c.packaged, c.bundle)), c.expected) << c.what;
  }
}

// What the probe tries in turn: every candidate that passes its test, in the
// search order, PATH's last and never twice.
TEST(Locator, CandidatesInSearchOrder) {
  using tarnquill::converter::ffmpeg_candidates;
  const std::set<std::string> all = {"C:\\b\\ffmpeg.exe", "C:\\app\\ffmpeg.exe",
                                     "C:\\app\\ffmpeg", "C:\\src\\ffmpeg_bin\\ffmpeg.exe",
                                     "C:\\src\\ffmpeg.exe", "C:\\path\\ffmpeg.EXE"};
  EXPECT_EQ(ffmpeg_candidates(windows_inputs(all, true, "C:\\b")),
            (std::vector<std::string>{"C:\\b\\ffmpeg.exe", "C:\\app\\ffmpeg.exe",
                                      "C:\\app\\ffmpeg", "C:\\src\\ffmpeg_bin\\ffmpeg.exe",
                                      "C:\\src\\ffmpeg.exe", "C:\\path\\ffmpeg.EXE"}));
  // Without the packaged flag and without a bundle, the first three of the six drop out and the
  // rest keep their order.
  EXPECT_EQ(ffmpeg_candidates(windows_inputs(all, false, "")),
            (std::vector<std::string>{"C:\\src\\ffmpeg_bin\\ffmpeg.exe", "C:\\src\\ffmpeg.exe",
                                      "C:\\path\\ffmpeg.EXE"}));
  // The candidate list has no fallback: where locate_ffmpeg answers with the bare name "ffmpeg",
  // this is empty.
  EXPECT_TRUE(ffmpeg_candidates(windows_inputs({}, true, "C:\\b")).empty());
  // PATH naming a file already at a fixed place.
  auto in = windows_inputs({"C:\\src\\ffmpeg.exe"}, false);
  // PATH now returns the same string as the script_dir candidate, so the list must hold it once,
  // not twice.
  in.search_path = [] { return std::optional<std::string>("C:\\src\\ffmpeg.exe"); };
  EXPECT_EQ(ffmpeg_candidates(in), std::vector<std::string>{"C:\\src\\ffmpeg.exe"});
}

// A separator is added only when the left part does not already end in one, which also keeps the
// POSIX root from becoming "//ffmpeg".
TEST(Paths, JoinRules) {
  using tarnquill::platform::join_path_posix;
  using tarnquill::platform::join_path_windows;
  EXPECT_EQ(join_path_windows("C:\\a", "ffmpeg.exe"), "C:\\a\\ffmpeg.exe");
  EXPECT_EQ(join_path_windows("C:\\a\\", "ffmpeg.exe"), "C:\\a\\ffmpeg.exe");
  EXPECT_EQ(join_path_posix("/a", "ffmpeg"), "/a/ffmpeg");
  EXPECT_EQ(join_path_posix("/", "ffmpeg"), "/ffmpeg");
}

// The POSIX search over real files: the platform's own join and file test.
TEST(Locator, RealFilesAtTheFixedPlaces) {
  namespace fs = std::filesystem;
  struct Case {
    const char *what;
    bool packaged;
    bool bundle;
    std::vector<std::string> files, dirs;
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::string expected;  // relative to the test directory, or "ffmpeg"
  };
  // Link targets are relative to the directory holding the link: from script/ffmpeg_bin,
  // "../../elsewhere/real" climbs to the test root and reaches elsewhere/real. The broken link
  // climbs the same way to a name that is never created.
  const Case cases[] = {
      {"a directory named ffmpeg fails the test", false, false, {"script/ffmpeg"},
       {"script/ffmpeg_bin/ffmpeg"}, {}, "script/ffmpeg"},
      {"ffmpeg_bin before script_dir", false, false, {"script/ffmpeg_bin/ffmpeg", "script/ffmpeg"},
       {}, {}, "script/ffmpeg_bin/ffmpeg"},
      {"links are followed", false, false, {"elsewhere/real"}, {},
       {{"script/ffmpeg_bin/ffmpeg", "../../elsewhere/real"}}, "script/ffmpeg_bin/ffmpeg"},
      {"a broken link fails the test", false, false, {"script/ffmpeg"}, {},
       {{"script/ffmpeg_bin/ffmpeg", "../../nothing"}}, "script/ffmpeg"},
      {"a directory in the bundle fails the test", true, true, {"exe/ffmpeg"},
       {"bundle/ffmpeg"}, {}, "exe/ffmpeg"},
      {"bundle first", true, true, {"bundle/ffmpeg", "exe/ffmpeg", "script/ffmpeg"}, {}, {},
       "bundle/ffmpeg"},
      {"plain mode takes the bundle's first too", false, true,
       {"bundle/ffmpeg", "script/ffmpeg_bin/ffmpeg", "script/ffmpeg"}, {}, {}, "bundle/ffmpeg"},
      {"plain mode ignores exe_dir", false, false, {"exe/ffmpeg"}, {}, {}, "ffmpeg"},
      {"nothing anywhere", true, false, {}, {"script/ffmpeg_bin"}, {}, "ffmpeg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tarnquill::testing::TempDir root;
    fs::create_directories(root / "exe");
    fs::create_directories(root / "script");
    // The permission to run is not examined: a plain file passes.
    for (const auto &f : c.files) tarnquill::testing::write_file(root / f, "not a program");
    for (const auto &d : c.dirs) fs::create_directories(root / d);
    for (const auto &[name, target] : c.links) {
      // A link's directory may not exist yet, since a case lists only the link itself.
      fs::create_directories((root / name).parent_path());
      fs::create_symlink(target, root / name);
    }
    // Starting from the real inputs keeps the platform's join, file test and executable name. All
    // the places searched are then overridden, so nothing outside the test directory can be found.
    auto in = tarnquill::converter::current_locator_inputs();
    in.packaged = c.packaged;
    in.bundle_dir = c.bundle ? (root / "bundle").string() : "";
    in.exe_dir = (root / "exe").string();
    in.script_dir = (root / "script").string();
    in.search_path = [] { return std::nullopt; };
    // The bare name is the search's last resort and not a file, so it is compared without the root
    // in front.
    auto expected = c.expected == "ffmpeg" ? c.expected : (root / c.expected).string();
    EXPECT_EQ(locate_ffmpeg(in), expected);
  }
}

using tarnquill::testing::ScopedPath;

// Directory a holds a file without execute permission, b a directory with the right name, and c
// and d runnable scripts. Expecting c shows both that a and b are skipped and that the first
// runnable match wins over d.
TEST(Paths, SearchOnPathSkipsWhatCannotRun) {
  tarnquill::testing::TempDir root;
  tarnquill::testing::write_file(root / "a/ffmpeg", "not runnable");
  std::filesystem::create_directories(root / "b/ffmpeg");
  tarnquill::testing::write_script(root / "c/ffmpeg", "exit 0\n");
  tarnquill::testing::write_script(root / "d/ffmpeg", "exit 0\n");
  {
    ScopedPath path((root / "a").string() + ":" + (root / "b").string() + ":" +
                    (root / "c").string() + ":" + (root / "d").string());
    EXPECT_EQ(tarnquill::platform::find_executable_on_path("ffmpeg"), (root / "c/ffmpeg").string());
  }
  {
    // With only the unusable entries left the lookup reports no value; it does not fall back to a
    // bare name.
    ScopedPath path((root / "a").string() + ":" + (root / "b").string());
    EXPECT_EQ(tarnquill::platform::find_executable_on_path("ffmpeg"), std::nullopt);
  }
}

// The stub ffmpeg at `dir`/ffmpeg with the given settings. Any run other than
// the probe's single "-version" ends with status 9, so only a correct probe
// can see success.
std::string fake_ffmpeg(const tarnquill::testing::TempDir &dir, const std::string &conf) {
  auto path = dir / "ffmpeg";
  tarnquill::testing::copy_program(TQ_FAKE_FFMPEG, path);
  // The caller's settings are added after the failing default, so a version_exit line changes the
  // probe's run and leaves other runs at 9.
  tarnquill::testing::write_file(dir / "ffmpeg.conf", "exit=9\n" + conf);
  return path.string();
}

TEST(Probe, TrueExactlyWhenVersionEndsWithZero) {
  using tarnquill::converter::probe_ffmpeg;
  struct Case {
    const char *conf;
    bool expected;
  };
  // The second case prints nothing for the version and still counts as success: the exit status
  // decides, not the output.
  const Case cases[] = {
      {"version_exit=0\n", true},
      {"version_exit=0\nversion_stdout=\n", true},
      {"version_exit=1\n", false},
      {"version_exit=255\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.conf);
    tarnquill::testing::TempDir dir;
    EXPECT_EQ(probe_ffmpeg(fake_ffmpeg(dir, c.conf), 10s), c.expected);
  }
}

// The probe searches the inputs it is given, not this process's PATH.
TEST(Probe, SearchesTheGivenInputs) {
  tarnquill::testing::TempDir dir;
  fake_ffmpeg(dir, "version_exit=0\n");
  std::filesystem::create_directories(dir / "empty");
  // PATH leads to an empty directory, so a hit can only come from the inputs passed in.
  ScopedPath empty((dir / "empty").string());
  auto in = tarnquill::converter::current_locator_inputs();
  in.packaged = false;
  in.script_dir = dir.path().string();
  EXPECT_EQ(tarnquill::converter::get_ffmpeg_path(in), (dir / "ffmpeg").string());
  EXPECT_TRUE(tarnquill::converter::check_ffmpeg(in, 10s));
  // The same inputs with an empty script_dir must now fail, which shows that the earlier success
  // came from that directory.
  in.script_dir = (dir / "empty").string();
  EXPECT_FALSE(tarnquill::converter::check_ffmpeg(in, 10s));
}

TEST(Probe, FalseWhenTheLimitPassesOrNothingRuns) {
  using tarnquill::converter::probe_ffmpeg;
  tarnquill::testing::TempDir dir;
  const auto start = tarnquill::testing::Clock::now();
  // The stub would sleep for 20 seconds against a limit of 300 ms. Finishing in under 10 seconds
  // shows that the probe gave up at its limit and did not wait for the program to end.
  EXPECT_FALSE(probe_ffmpeg(fake_ffmpeg(dir, "version_sleep_ms=20000\n"), 300ms));
  EXPECT_LT(tarnquill::testing::seconds_since(start), 10.0);

  tarnquill::testing::write_file(dir / "plain-file", "#!/bin/sh\nexit 0\n");
  // This file may be executed but has no "#!" line, so the system cannot start it directly. A
  // launcher that fell back to a shell would run it, get status 0 and wrongly report success.
  tarnquill::testing::write_file(dir / "no-format", "exit 0\n", std::filesystem::perms::owner_all);
  EXPECT_FALSE(probe_ffmpeg((dir / "plain-file").string(), 10s));
  EXPECT_FALSE(probe_ffmpeg((dir / "no-format").string(), 10s));
  EXPECT_FALSE(probe_ffmpeg((dir / "missing").string(), 10s));
  EXPECT_FALSE(probe_ffmpeg(dir.path().string(), 10s));
  {
    // PATH names a directory that was never created, so the bare name has nowhere to resolve.
    ScopedPath empty((dir / "nothing-here").string());
    EXPECT_FALSE(probe_ffmpeg("ffmpeg", 10s));
  }
}

}  // namespace
