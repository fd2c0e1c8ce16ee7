/*
 * Pins the text rules around an upload: which names are accepted, what an option value turns into,
 * how a name is split and rebuilt for the download, and how names and notes are encoded for
 * response headers. The rules are also checked in the chains they form. split_name feeds
 * download_name, normalise_quality feeds crf_for, and a name that allowed_file accepts goes on to
 * input_suffix, whose result must satisfy the temp-file name check. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/attachment.h"
#include "app/upload_rules.h"
#include "platform/tempfile.h"

namespace {

using namespace tarnquill::app;

TEST(UploadRules, AllowedFile) {
  struct Case {
    std::string name;
    bool allowed;
  };
  // The text after the last dot of the final path part decides, in any case of letters. Nothing is
  // trimmed, so "clip.mp4 " fails on its blank, while a blank in front does no harm.
  // "dir.mp4/clip" fails because a directory's dot does not count. The explicit length 9 keeps the
  // NUL in the last name; without it the string would end there and become the accepted
  // "clip.mp4".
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
  // Case is folded but blanks are not trimmed, so " webm" falls back to mp4. So does "mkv", which
  // is accepted as an upload's ending but is no output format.
  const Case formats[] = {{"", "mp4"},      {"mp4", "mp4"},   {"MP4", "mp4"},
                          {"webm", "webm"}, {"WebM", "webm"}, {"WEBM", "webm"},
                          {"mkv", "mp4"},   {" webm", "mp4"}, {"webm ", "mp4"}};
  for (const auto &c : formats) {
    EXPECT_EQ(normalise_output_format(c.sent), c.output_format) << "[" << c.sent << "]";
  }

  struct QualityCase {
    std::string sent, mp4, webm;
  };
  // The value sent is a level, not the CRF itself: mp4 uses the number as it is and webm one that
  // is 12 higher, so 18 gives 18 and 30. That is why "30" falls back to 23 and 35 although webm
  // can end up with it. "018" falls back too, as the text has to match, not the number.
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
  // The unit is added by the rule and not accepted from the sender: "192" gives "192k", but "192k"
  // itself falls back to "128k".
  const BitrateCase bitrates[] = {{"96", "96k"},    {"128", "128k"}, {"192", "192k"},
                                  {"", "128k"},     {"192k", "128k"}, {"64", "128k"},
                                  {" 96", "128k"}};
  for (const auto &c : bitrates) {
    EXPECT_EQ(normalise_audio_bitrate(c.sent), c.bitrate) << "[" << c.sent << "]";
  }

  struct SizeCase {
    std::string sent;
    unsigned max_size;
  };
  // What is not in the table gives 0, the empty value included. "0720" and "-480" would slip
  // through a numeric parse, the latter as a huge number once stored as unsigned.
  const SizeCase sizes[] = {{"1080", 1080}, {"720", 720}, {"480", 480}, {"", 0},
                            {"360", 0},     {"720p", 0},  {" 720", 0},  {"0720", 0},
                            {"2160", 0},    {"-480", 0}};
  for (const auto &c : sizes) {
    EXPECT_EQ(normalise_max_size(c.sent), c.max_size) << "[" << c.sent << "]";
  }

  // Every value an option table accepts fits the field buffer, and the buffer
  // is no longer than the longest of them.
  EXPECT_EQ(LONGEST_OPTION_VALUE, std::string_view("webm").size());
}

TEST(UploadRules, NamesByWindowsRules) {
  struct Case {
    std::string name, base_name, suffix_in, download_mp4;
  };
  // A drive prefix ends the directory part just as either slash does, so "C:clip.avi" leaves
  // "clip.avi". Server and share together form a root, so "\\server\share.mp4" has no name left at
  // all. The suffix starts at the last dot unless only dots stand before it: "a..mp4" splits into
  // "a." and ".mp4", but "..mp4" is all base. The suffix is lowered, while the base keeps its
  // case.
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

// The offered name is one Windows can save: refused characters become "_",
// Korean and emoji stay, and a long base is cut at a character so the whole
// name fits 255 UTF-16 units, its ending kept.
TEST(UploadRules, DownloadNamesWindowsCanSave) {
  // Counts lead bytes and skips continuation bytes, which holds for valid UTF-8 only. "가" is three
  // bytes and counts 1; a four-byte sequence lies above U+FFFF and counts 2 for its surrogate
  // pair.
  auto utf16_units = [](const std::string &s) {
    std::size_t units = 0;
    for (char byte : s) {
      // Where char is signed, 0xF0 would be negative and the comparison below would count an emoji
      // as one unit.
      const auto c = static_cast<unsigned char>(byte);
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
  };
  const std::string emoji = "\xF0\x9F\x8E\xAC";  // U+1F3AC, two UTF-16 units
  struct Case {
    const char *what;
    std::string sent, expected;
  };
  // "-converted.mp4" takes 14 units, which leaves 241 for the base. With 240 letters and an emoji
  // the base needs 242, so the emoji goes and the name ends up at 254. In the first case "a:" is
  // read as a drive, so the expected name starts at "b".
  const Case cases[] = {
      {"refused characters", "a:b*c?d\"e<f>g|h.mp4", "b_c_d_e_f_g_h-converted.mp4"},
      {"control characters", std::string("x\ty\x01z\x7F.mkv"), "x_y_z_-converted.mp4"},
      {"Korean and emoji kept", "여행 " + emoji + " (1).webm", "여행 " + emoji + " (1)-converted.mp4"},
      {"invalid UTF-8 replaced", "bad\xFF.mp4", "bad\xEF\xBF\xBD-converted.mp4"},
      {"254 ASCII characters", std::string(250, 'a') + ".mp4",
       std::string(255 - 14, 'a') + "-converted.mp4"},
      {"just fits", std::string(241, 'b') + ".mov", std::string(241, 'b') + "-converted.mp4"},
      // Korean letters are three UTF-8 bytes but one UTF-16 unit each.
      {"Korean counted in UTF-16 units", std::string() + [] {
         std::string k;
         for (int i = 0; i < 300; ++i) k += "가";
         return k;
       }() + ".mp4",
       [] {
         // 241 letters are 723 bytes, so a limit counted in bytes would cut far too early and fail
         // here.
         std::string k;
         for (int i = 0; i < 241; ++i) k += "가";
         return k + "-converted.mp4";
       }()},
      // An emoji that would pass the limit by one unit is left out whole.
      {"an emoji is never split", std::string(240, 'c') + emoji + ".mp4",
       std::string(240, 'c') + "-converted.mp4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The upload's own ending is taken off before the limit is applied, so it uses up none of the
    // 255 units.
    const auto name = download_name(split_name(c.sent).base_name, "mp4");
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(utf16_units(name), 255u);
  }
  EXPECT_EQ(download_name(std::string(300, 'w'), "webm"),
            std::string(255 - 15, 'w') + "-converted.webm");
}

// An accepted name can only ever give one of the allowed endings to the input
// file, whatever its directory parts hold, and always one: a file without it
// (an upload named ".mp4") would be passed over by the start-up sweep.
TEST(UploadRules, AcceptedNamesGiveOnlyAllowedEndings) {
  const char *names[] = {"x/.webm", "a\\b.c/d.MKV", "\\\\s\\h.mp4", "C:.mov", "..ogv",
                         ".mp4", "x/.mp4", "..mp4", "q\"; rm -rf.avi", "dir.exe\\clip.m4v",
                         "clip.Mp4"};
  for (auto name : names) {
    ASSERT_TRUE(allowed_file(name)) << name;
    const auto suffix = input_suffix(name);
    bool ok = false;
    // The comparison is exact, so "d.MKV" passes only if its ending comes back spelled as in the
    // table.
    for (auto ext : ALLOWED_EXTENSIONS) ok = ok || suffix == std::string(".").append(ext);
    EXPECT_TRUE(ok) << name << " -> " << suffix;
    // Ties input_suffix to temp_file_suffixes: an ending added to the first must be known to the
    // second as well.
    EXPECT_TRUE(tarnquill::platform::is_temp_file_name("tarnquill-Ab12Cd" + suffix,
                                                       temp_file_suffixes()))
        << name << " -> " << suffix;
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
    // Holds whatever the table expects, so a raw control or non-ASCII byte copied into a new
    // case's value still fails.
    for (const char byte : value) {
      const auto ch = static_cast<unsigned char>(byte);
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(ch) << " in " << value;
    }
  }
}

// Each note as decodeURIComponent reads it back, the notes apart at the spaces:
// nothing a note holds (blanks, "+", "%", line ends, bytes that are no UTF-8)
// can run into the next one or end the header.
TEST(Attachment, NotesArePercentEncodedAndJoinedByASpace) {
  struct Case {
    std::vector<std::string> notes;
    std::string value;
  };
  // Blanks inside a note become %20, which leaves the plain space free as separator. Unlike in a
  // file name, line ends are kept, as %0D%0A.
  const Case cases[] = {
      {{}, ""},
      {{"자막 제외"}, "%EC%9E%90%EB%A7%89%20%EC%A0%9C%EC%99%B8"},
      {{"a b", "c+d%~", "e\r\nX-Evil: 1"}, "a%20b c%2Bd%25~ e%0D%0AX-Evil%3A%201"},
      {{std::string("bad\xff", 4), "x"}, "bad%EF%BF%BD x"},
  };
  for (const auto &c : cases) {
    const auto value = note_header_value(c.notes);
    EXPECT_EQ(value, c.value);
    for (char byte : value) {
      const auto ch = static_cast<unsigned char>(byte);
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int{ch} << " in " << value;
    }
  }
}

}  // namespace
