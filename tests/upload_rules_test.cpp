#include <gtest/gtest.h>

#include <string>

#include "app/attachment.h"
#include "app/upload_rules.h"

namespace {

using namespace tarnquill::app;

TEST(UploadRules, AllowedFile) {
  struct Case {
    std::string name;
    bool allowed;
  };
  const Case cases[] = {
      {"clip.mp4", true},       {"clip.MP4", true},         {"clip.WebM", true},
      {"a.mov", true},          {"a.avi", true},            {"a.mkv", true},
      {"a.m4v", true},          {"a.ogv", true},            {".webm", true},
      {"C:\\dir\\clip.mkv", true}, {"dir.mp4/clip.webm", true},
      {"", false},              {"clip", false},            {"clip.mp3", false},
      {"clip.mp4.", false},     {"clip.mp4 ", false},       {" clip.mp4", true},
      {"dir.mp4/clip", false},  {"clip.tar.gz", false},     {"clip.", false},
      {std::string("clip.mp4\0", 9), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(allowed_file(c.name), c.allowed) << "[" << c.name << "]";
  }
}

TEST(UploadRules, OptionTables) {
  struct Case {
    std::string sent;
    std::string output_format;
  };
  const Case formats[] = {{"", "mp4"},      {"mp4", "mp4"},   {"MP4", "mp4"},
                          {"webm", "webm"}, {"WebM", "webm"}, {"WEBM", "webm"},
                          {"mkv", "mp4"},   {" webm", "mp4"}, {"webm ", "mp4"}};
  for (const auto &c : formats) {
    EXPECT_EQ(normalise_output_format(c.sent), c.output_format) << "[" << c.sent << "]";
  }

  struct QualityCase {
    std::string sent, mp4, webm;
  };
  const QualityCase qualities[] = {{"18", "18", "30"}, {"23", "23", "35"}, {"28", "28", "40"},
                                   {"", "23", "35"},   {"20", "23", "35"}, {"18 ", "23", "35"},
                                   {"018", "23", "35"}, {"30", "23", "35"}};
  for (const auto &c : qualities) {
    auto level = normalise_quality(c.sent);
    EXPECT_EQ(crf_for("mp4", level), c.mp4) << "[" << c.sent << "]";
    EXPECT_EQ(crf_for("webm", level), c.webm) << "[" << c.sent << "]";
  }

  struct BitrateCase {
    std::string sent, bitrate;
  };
  const BitrateCase bitrates[] = {{"96", "96k"},    {"128", "128k"}, {"192", "192k"},
                                  {"", "128k"},     {"192k", "128k"}, {"64", "128k"},
                                  {" 96", "128k"}};
  for (const auto &c : bitrates) {
    EXPECT_EQ(normalise_audio_bitrate(c.sent), c.bitrate) << "[" << c.sent << "]";
  }

  // Every value an option table accepts fits the field buffer, and the buffer
  // is no longer than the longest of them.
  EXPECT_EQ(LONGEST_OPTION_VALUE, std::string_view("webm").size());
}

TEST(UploadRules, NamesByWindowsRules) {
  struct Case {
    std::string name, base_name, suffix_in, download_mp4;
  };
  const Case cases[] = {
      {"clip.WEBM", "clip", ".webm", "clip-converted.mp4"},
      {"my.holiday.mov", "my.holiday", ".mov", "my.holiday-converted.mp4"},
      {"C:\\Users\\me\\clip.mkv", "clip", ".mkv", "clip-converted.mp4"},
      {"folder/clip.mkv", "clip", ".mkv", "clip-converted.mp4"},
      {"a/b\\c.MOV", "c", ".mov", "c-converted.mp4"},
      {".webm", ".webm", "", ".webm-converted.mp4"},
      {"..mp4", "..mp4", "", "..mp4-converted.mp4"},
      {"a..mp4", "a.", ".mp4", "a.-converted.mp4"},
      {"C:clip.avi", "clip", ".avi", "clip-converted.mp4"},
      {"C:.mp4", ".mp4", "", ".mp4-converted.mp4"},
      {"\\\\server\\share\\dir\\clip.m4v", "clip", ".m4v", "clip-converted.mp4"},
      {"//server/share/clip.ogv", "clip", ".ogv", "clip-converted.mp4"},
      {"\\\\server\\share.mp4", "", "", "-converted.mp4"},
      {"\\\\server", "", "", "-converted.mp4"},
      {"dir\\", "", "", "-converted.mp4"},
      {"한글 영상.MKV", "한글 영상", ".mkv", "한글 영상-converted.mp4"},
      {"Clip.Name.Mp4", "Clip.Name", ".mp4", "Clip.Name-converted.mp4"},
  };
  for (const auto &c : cases) {
    auto parts = split_name(c.name);
    EXPECT_EQ(parts.base_name, c.base_name) << "[" << c.name << "]";
    EXPECT_EQ(parts.suffix_in, c.suffix_in) << "[" << c.name << "]";
    EXPECT_EQ(download_name(parts.base_name, "mp4"), c.download_mp4) << "[" << c.name << "]";
  }
  EXPECT_EQ(download_name("clip", "webm"), "clip-converted.webm");
  EXPECT_EQ(suffix_out("webm"), ".webm");
  EXPECT_EQ(mimetype_for("mp4"), "video/mp4");
  EXPECT_EQ(mimetype_for("webm"), "video/webm");
}

// An accepted name can only ever give one of the allowed endings to the input
// file, whatever its directory parts hold.
TEST(UploadRules, AcceptedNamesGiveOnlyAllowedEndings) {
  const char *names[] = {"x/.webm", "a\\b.c/d.MKV", "\\\\s\\h.mp4", "C:.mov", "..ogv",
                         "q\"; rm -rf.avi", "dir.exe\\clip.m4v"};
  for (auto name : names) {
    ASSERT_TRUE(allowed_file(name)) << name;
    auto suffix = split_name(name).suffix_in;
    bool ok = suffix.empty();
    for (auto ext : ALLOWED_EXTENSIONS) ok = ok || suffix == std::string(".").append(ext);
    EXPECT_TRUE(ok) << name << " -> " << suffix;
  }
}

TEST(Attachment, HeaderValueIsSafeAndCarriesTheName) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"clip-converted.mp4",
       "attachment; filename=\"clip-converted.mp4\"; filename*=UTF-8''clip-converted.mp4"},
      {"한글-converted.webm",
       "attachment; filename=\"__-converted.webm\"; "
       "filename*=UTF-8''%ED%95%9C%EA%B8%80-converted.webm"},
      {"my clip (1)-converted.mp4",
       "attachment; filename=\"my clip (1)-converted.mp4\"; "
       "filename*=UTF-8''my%20clip%20%281%29-converted.mp4"},
      {"a\"b\\c;d-converted.mp4",
       "attachment; filename=\"a_b_c_d-converted.mp4\"; "
       "filename*=UTF-8''a%22b%5Cc%3Bd-converted.mp4"},
      {"x\r\nSet-Cookie: a=b-converted.mp4",
       "attachment; filename=\"x__Set-Cookie: a=b-converted.mp4\"; "
       "filename*=UTF-8''x__Set-Cookie%3A%20a%3Db-converted.mp4"},
      {std::string("t\tz\0\x7f", 5) + ".mp4",
       "attachment; filename=\"t_z__.mp4\"; filename*=UTF-8''t_z__.mp4"},
      {"bad\xff\xfe.mp4",
       "attachment; filename=\"bad__.mp4\"; filename*=UTF-8''bad%EF%BF%BD%EF%BF%BD.mp4"},
      {"100%'s.mp4", "attachment; filename=\"100%'s.mp4\"; filename*=UTF-8''100%25%27s.mp4"},
  };
  for (const auto &c : cases) {
    auto value = attachment_disposition(c.name);
    EXPECT_EQ(value, c.value);
    for (const char byte : value) {
      const auto ch = static_cast<unsigned char>(byte);
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in " << value;
    }
  }
}

}  // namespace
