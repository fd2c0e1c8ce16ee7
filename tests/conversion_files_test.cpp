// A conversion's temporary files: who makes and deletes them, what a forced end
// leaves and the next start deletes, and their paths kept out of ffmpeg's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/gate.h"
#include "converter/log_paths.h"
#include "platform/tempfile.h"

namespace {

namespace fs = std::filesystem;
using tarnquill::app::Conversion;

class Dir {
 public:
  Dir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("tqfiles-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

void touch(const fs::path &path) { std::ofstream(path) << "x"; }

TEST(ConversionFiles, OneCleanUpDeletesBothAndNothingIsMadeAfterIt) {
  Dir dir;
  auto conversion = std::make_shared<Conversion>(std::nullopt);
  const auto input = conversion->create(Conversion::File::input, dir.str(), ".mkv");
  conversion->write_input("abc", 3);
  const auto output = conversion->create(Conversion::File::output, dir.str(), ".webm");
  EXPECT_EQ(dir.entries().size(), 2u);
  EXPECT_TRUE(tarnquill::platform::is_temp_file_name(fs::path(input).filename().string(),
                                                     tarnquill::app::temp_file_suffixes()));

  // The stop path's clean-up, while the request still holds its conversion:
  // whatever the request tries next makes no file that would be left behind.
  conversion->remove_files();
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_THROW(conversion->create(Conversion::File::output, dir.str(), ".mp4"), std::system_error);
  EXPECT_THROW(conversion->take_output(), std::system_error);
  conversion->remove_files();  // the request's own clean-up after it
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ConversionFiles, FilesTheConverterMadeGoWithTheCleanUp) {
  Dir dir;
  auto conversion = std::make_shared<Conversion>(std::nullopt);
  conversion->create(Conversion::File::output, dir.str(), ".webm");
  // Made and kept by the converter: the clean-up deletes them by name.
  const auto part = (dir.path() / "tarnquill-Ab12Cd.webm").string();
  const auto list = (dir.path() / "tarnquill-Ab12Cd.ffconcat").string();
  touch(part);
  touch(list);
  conversion->add_file(part);
  conversion->add_file(list);
  EXPECT_TRUE(tarnquill::platform::is_temp_file_name(fs::path(list).filename().string(),
                                                     tarnquill::app::temp_file_suffixes()));
  conversion->remove_files();
  EXPECT_TRUE(dir.entries().empty());
  // One made after the clean-up is refused, so that its maker deletes it.
  EXPECT_THROW(conversion->add_file(dir.str() + "/late.webm"), std::system_error);
}

TEST(ConversionFiles, LeftoversOfAForcedEndAndNothingElseGoAtStart) {
  Dir dir;
  const auto suffixes = tarnquill::app::temp_file_suffixes();
  const std::vector<std::string> ours = {"tarnquill-Ab12Cd.mkv", "tarnquill-zz99ZZ.webm",
                                         "tarnquill-0123456789abcdef.mp4",
                                         "tarnquill-0123456789abcdef.ogv"};
  const std::vector<std::string> others = {
      "tarnquill-Ab12Cd.txt",   "tarnquill-Ab12C.mkv",     "tarnquill-Ab12Cd7.mkv",
      "tarnquill-Ab1-Cd.mkv",   "Tarnquill-Xy12Zw.mkv",    "other-Ab12Cd.mkv",
      "tarnquill-Ab12Cd.mkv.1", "tarnquill-FEDCBA9876543210.mp4", "tarnquill-.mp4"};
  // Written lately, as a running conversion's files are: another copy of the
  // program may be converting with them.
  const std::vector<std::string> fresh = {"tarnquill-Fr3sh1.mkv", "tarnquill-Fr3sh2.webm"};
  const auto untouched_for = std::chrono::hours(1);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Distinct even where letter case is not (Windows).
  for (const auto &name : ours) touch(dir.path() / name);
  for (const auto &name : others) touch(dir.path() / name);
  for (const auto &name : ours) fs::last_write_time(dir.path() / name, long_ago);
  for (const auto &name : others) fs::last_write_time(dir.path() / name, long_ago);
  for (const auto &name : fresh) touch(dir.path() / name);
  fs::create_directory(dir.path() / "tarnquill-Qq11Qq.mkv");  // a folder of that name stays
  // Old as well where the system lets a folder's time be set (mingw's library
  // under Wine does not): so it stays for being a folder, not for being new.
  std::error_code folder_time;
  fs::last_write_time(dir.path() / "tarnquill-Qq11Qq.mkv", long_ago, folder_time);

  EXPECT_EQ(tarnquill::platform::remove_leftover_temp_files(dir.str(), suffixes, untouched_for),
            ours.size());
  auto expected = others;
  expected.push_back("tarnquill-Qq11Qq.mkv");
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  // A folder that does not exist is no failure.
  EXPECT_EQ(tarnquill::platform::remove_leftover_temp_files((dir.path() / "none").string(),
                                                            suffixes, untouched_for),
            0u);
}

TEST(LogPaths, EverySpellingOfBothPathsIsHidden) {
  struct Case {
    const char *what;
    std::string path, log, shown;
  };
  const std::string posix = "/tmp/t dir/tarnquill-Ab12Cd.mkv";
  const std::string windows = "C:\\Users\\김철수\\AppData\\Local\\Temp\\tarnquill-0123456789abcdef.mkv";
  const std::string wine = "Z:\\tmp\\tarnquill-0123456789abcdef.mkv";
  const Case cases[] = {
      {"as given", posix, "from '" + posix + "':", "from 'clip.mkv':"},
      {"Wine's drive", posix, "Error writing trailer of Z:\\tmp\\t dir\\tarnquill-Ab12Cd.mkv",
       "Error writing trailer of clip.mkv"},
      {"Wine's drive, forward", posix, "Z:/tmp/t dir/tarnquill-Ab12Cd.mkv: x", "clip.mkv: x"},
      {"file: prefix", posix, "file:" + posix, "file:clip.mkv"},
      {"Windows, as given", windows, "to '" + windows + "'", "to 'clip.mkv'"},
      {"Windows, forward slashes", windows,
       "C:/Users/김철수/AppData/Local/Temp/tarnquill-0123456789abcdef.mkv", "clip.mkv"},
      {"Windows, escaped", windows,
       "C\\:\\\\Users\\\\김철수\\\\AppData\\\\Local\\\\Temp\\\\tarnquill-0123456789abcdef.mkv",
       "clip.mkv"},
      {"Wine path seen from the host", wine, "/tmp/tarnquill-0123456789abcdef.mkv: y",
       "clip.mkv: y"},
      {"quoted with a quote in it", "/tmp/it's/tarnquill-Ab12Cd.mkv",
       "'/tmp/it'\\''s/tarnquill-Ab12Cd.mkv'", "'clip.mkv'"},
      {"twice", posix, posix + " " + posix, "clip.mkv clip.mkv"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarnquill::converter::hide_paths(c.log, {{c.path, "clip.mkv"}}), c.shown);
  }
  // Both files at once, each by its own name.
  EXPECT_EQ(tarnquill::converter::hide_paths(
                "Input #0, from '/t/tarnquill-aaaaaa.mkv':\nOutput #0, to '/t/tarnquill-bbbbbb.mp4':",
                {{"/t/tarnquill-aaaaaa.mkv", "a.mkv"}, {"/t/tarnquill-bbbbbb.mp4", "a-converted.mp4"}}),
            "Input #0, from 'a.mkv':\nOutput #0, to 'a-converted.mp4':");
}

}  // namespace
