/*
 * Checks that a streaming multipart parser gives the same result however its input is cut, and
 * that form_boundary finds the boundary in a Content-Type value. Tables pair a body with the parts
 * it should yield; expect_outcome_at_every_split hands each row to parse, which feeds a parser
 * with a Recorder behind it and returns the recorded parts with the verdict of finish. Where a
 * single feed's return value, the address of the data or a throwing receiver matters, the test
 * drives the parser itself.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarnquill::http;
using namespace std::string_literals;

struct GotPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
  // Stays false for a part that began but whose closing delimiter never came in full; the
  // malformed cases expect such open parts.
  bool ended = false;

  bool operator==(const GotPart &) const = default;
};

// GoogleTest prints values through this when a comparison fails. An absent filename shows as none
// and an empty one as [], since the tests tell the two apart.
std::ostream &operator<<(std::ostream &out, const GotPart &p) {
  return out << "{name=[" << p.name << "] filename=" << (p.filename ? "[" + *p.filename + "]" : "none")
             << " type=[" << p.content_type << "] content=[" << p.content << "] "
             << (p.ended ? "ended" : "open") << "}";
}

// Records the events as parts, and fails the test on calls out of order.
class Recorder : public PartReceiver {
 public:
  std::vector<GotPart> parts;

  void on_part_begin(const PartHead &head) override {
    // EXPECT rather than ASSERT, so the part is still recorded and later events have a part to go
    // to.
    EXPECT_TRUE(parts.empty() || parts.back().ended) << "begin inside a part";
    parts.push_back({head.name, head.filename, head.content_type, "", false});
  }
  void on_part_data(std::string_view data) override {
    // ASSERT returns from this callback at once, which keeps back() from being called on an empty
    // vector.
    ASSERT_FALSE(parts.empty() || parts.back().ended) << "data outside a part";
    // One content may come in many calls, as the cuts fall. Joining the pieces makes outcomes
    // comparable across cuts.
    parts.back().content += data;
  }
  void on_part_end() override {
    ASSERT_FALSE(parts.empty() || parts.back().ended) << "end outside a part";
    parts.back().ended = true;
  }
};

struct Outcome {
  std::vector<GotPart> parts;
  bool whole = false;  // finish() said so

  bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  out << (o.whole ? "whole:" : "malformed:");
  for (const auto &p : o.parts) out << " " << p;
  return out;
}

// Feeds `body` in pieces ending at the given positions (and a last one to the
// end); a false from feed is sticky, so the outcome is the same whenever it came.
Outcome parse(std::string_view boundary, std::string_view body, const std::vector<std::size_t> &cuts) {
  Recorder recorder;
  MultipartParser parser{std::string(boundary), recorder};
  std::size_t start = 0;
  bool ok = true;
  for (auto cut : cuts) {
    // Cuts must ascend and stay within the body: a smaller cut would wrap the unsigned length, and
    // a start past the end makes substr throw. With cuts {20, 8000} the pieces are bytes 0-19,
    // 20-7999 and the rest. feed stands before && so that it is called even after an earlier
    // failure; the other way round, the remaining pieces would be skipped.
    ok = parser.feed(body.substr(start, cut - start)) && ok;
    start = cut;
  }
  // Empty when the last cut is the body's end, so feeding nothing is exercised too.
  ok = parser.feed(body.substr(start)) && ok;
  bool whole = parser.finish();
  EXPECT_TRUE(ok || !whole) << "feed failed but finish did not";
  // A body that merely stops early fails no feed, yet done() is still false, so finish has to say
  // no as well.
  EXPECT_EQ(whole, ok && parser.done());
  return {recorder.parts, whole};
}

// The same outcome for one piece, two pieces split at every byte, single bytes,
// and random-sized pieces.
void expect_outcome_at_every_split(std::string_view boundary, std::string_view body,
                                   const Outcome &expected) {
  EXPECT_EQ(parse(boundary, body, {}), expected) << "one piece";
  // Both ends are included: a split at 0 feeds an empty piece first, a split at body.size() an
  // empty one last.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    // ASSERT leaves this helper at the first bad split, so one fault does not print a failure for
    // each position; the caller's loop still goes on to its next case.
    ASSERT_EQ(parse(boundary, body, {at}), expected) << "split at " << at;
  }
  std::vector<std::size_t> bytes;
  // Starts at 1 because each cut ends a piece: a body of 3 bytes gets cuts 1 and 2, hence three
  // pieces. An empty body gets no cuts.
  for (std::size_t at = 1; at < body.size(); ++at) bytes.push_back(at);
  EXPECT_EQ(parse(boundary, body, bytes), expected) << "single bytes";
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    // A step of at least 1 keeps the cuts ascending and ends the loop; the upper bound grows with
    // the body, from 2 for an empty one to 27 for 100 bytes.
    std::uniform_int_distribution<std::size_t> step(1, 2 + body.size() / 4);
    for (auto at = step(random); at < body.size(); at += step(random)) cuts.push_back(at);
    EXPECT_EQ(parse(boundary, body, cuts), expected) << "random pieces, round " << round;
  }
}

// A complete part without a filename; the empty type is what a head without a Content-Type line
// yields.
GotPart field(std::string name, std::string content) {
  return {std::move(name), std::nullopt, "", std::move(content), true};
}

GotPart file(std::string name, std::string filename, std::string type, std::string content) {
  return {std::move(name), std::move(filename), std::move(type), std::move(content), true};
}

const std::string B = "frontier";
// Ends in "; " so that cases can append parameters directly. Being a std::string, it also turns
// the + between it and the literals into concatenation.
const std::string CD = "Content-Disposition: form-data; ";

// A delimiter is CRLF, two dashes and the boundary, then either optional blanks and CRLF, or two
// more dashes. Only the one CRLF right before it is taken from the content: "\n\r\rx\r" followed
// by "\r\n--frontier" keeps its own last CR. The CRLF that ends a head does not count, so a
// boundary line directly after a head is content.
TEST(Multipart, WellFormedBodiesAtEverySplit) {
  std::string twenty_body;
  std::vector<GotPart> twenty_parts;
  // Part i holds i bytes, from none to 19, so the delimiters fall at varied offsets.
  for (std::size_t i = 0; i < 20; ++i) {
    auto name = "f"s + std::to_string(i);
    std::string content(i, 'x');
    twenty_body += "--frontier\r\n" + CD + "name=" + name + "\r\n\r\n" + content + "\r\n";
    twenty_parts.push_back(field(name, content));
  }
  twenty_body += "--frontier--";

  struct Case {
    std::string what;
    std::string body;
    std::vector<GotPart> parts;
  };
  // In the first row the s suffix covers the whole run of adjacent literals and keeps the NUL
  // byte, at which a plain literal would end when appended; the expected content gives its length,
  // 9, for the same reason. In quoted values a backslash escapes only a quote or another
  // backslash: C:\dir\\clip;1.mp4 on the wire yields C:\dir\clip;1.mp4, with the \d untouched and
  // the semicolon not ending the value. The filename* parameter is passed over in favour of
  // filename.
  const Case cases[] = {
      {"fields and a file",
       "--frontier\r\n" + CD + "name=\"output_format\"\r\n\r\nwebm\r\n"
       "--frontier\r\n" + CD + "name=\"file\"; filename=\"clip.mp4\"\r\n"
       "Content-Type: video/mp4\r\n\r\n\x00\x01\xff video\r\n"s
       "--frontier--\r\n",
       {field("output_format", "webm"), file("file", "clip.mp4", "video/mp4", std::string("\x00\x01\xff video", 9))}},
      {"preamble and epilogue are ignored",
       "preamble --frontier\r\n--frontie\r\n\r\n--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n"
       "--frontier--epilogue\r\n--frontier\r\n" + CD + "name=b\r\n\r\ny\r\n--frontier--",
       {field("a", "x")}},
      {"a CRLF before the first boundary",
       "\r\n--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n--frontier--",
       {field("a", "x")}},
      {"look-alikes of the delimiter inside content",
       "--frontier\r\n" + CD + "name=a\r\n\r\n"
       "--frontier\r\n--frontie\r\n--frontierX\r\n--frontier-x\r\n--frontier \tX"
       "\r\n--frontier\rX\r\n--frontier \r-\r\n-\r\r\n\r\n--frontier\r"
       "\r\n--frontier--\r\n",
       {field("a", "--frontier\r\n--frontie\r\n--frontierX\r\n--frontier-x\r\n--frontier \tX"
                   "\r\n--frontier\rX\r\n--frontier \r-\r\n-\r\r\n\r\n--frontier\r")}},
      {"CR and LF at the edges of content",
       "--frontier\r\n" + CD + "name=a\r\n\r\n\n\r\rx\r\r\n--frontier\r\n" + CD +
       "name=b\r\n\r\n\r\n\r\n--frontier\r\n" + CD + "name=c\r\n\r\n\n\r\n--frontier--",
       {field("a", "\n\r\rx\r"), field("b", "\r\n"), field("c", "\n")}},
      {"transport padding after boundaries",
       "--frontier \t \r\n" + CD + "name=a\r\n\r\nx\r\n--frontier\t\r\n" + CD +
       "name=b\r\n\r\ny\r\n--frontier--  \r\n",
       {field("a", "x"), field("b", "y")}},
      {"empty parts, and a file input left empty",
       "--frontier\r\n" + CD + "name=a\r\n\r\n\r\n--frontier\r\n" + CD +
       "name=\"file\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n"
       "\r\n--frontier--",
       {field("a", ""), file("file", "", "application/octet-stream", "")}},
      {"a part with only a file name",
       "--frontier\r\n" + CD + "filename=\"clip.webm\"\r\n\r\nv\r\n--frontier--",
       {file("", "clip.webm", "", "v")}},
      {"quoted values, escapes, token values and letter case",
       "--frontier\r\ncontent-disposition: Form-Data; NAME=\"a\\\"b\\\\c\"; "
       "FileName=\"C:\\dir\\\\clip;1.mp4\" \r\nCONTENT-TYPE:video/mp4 ; x=1\r\n"
       "X-Other: ignored\r\n\r\n1\r\n"
       "--frontier\r\n" "Content-Disposition:form-data;name=plain ;filename*=UTF-8''%EC.mp4;"
       "filename=\"\xED\x81\xB4\xEB\xA6\xBD.mkv\"\r\n\r\n2\r\n--frontier--",
       {file("a\"b\\c", "C:\\dir\\clip;1.mp4", "video/mp4 ; x=1", "1"),
        file("plain", "\xED\x81\xB4\xEB\xA6\xBD.mkv", "", "2")}},
      {"no parts at all", "--frontier--", {}},
      {"twenty parts", twenty_body, twenty_parts},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_outcome_at_every_split(B, c.body, {c.parts, true});
  }
}

TEST(Multipart, BoundaryWithBlanksAndPunctuation) {
  std::string boundary = "a b'()+_,-./:=?z";
  // The content is two dashes and the first five characters of the boundary, "a b'(", so it runs
  // along with the delimiter past a blank before it breaks off. Blanks inside a boundary belong to
  // it and are not padding.
  std::string body = "--" + boundary + "\r\n" + CD + "name=a\r\n\r\n--" + boundary.substr(0, 5) +
                     "\r\n--" + boundary + "--";
  expect_outcome_at_every_split(boundary, body, {{field("a", "--" + boundary.substr(0, 5))}, true});
}

TEST(Multipart, MalformedBodiesAtEverySplit) {
  // A complete part to put before a fault, showing that what was already reported stays reported.
  const std::string a = "--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n";
  struct Case {
    std::string what;
    std::string body;
    std::vector<GotPart> parts;  // what was reported before the fault showed
  };
  // A part begins only once its whole head has been accepted, so a bad head adds no entry. A part
  // ends only once the delimiter line after it is complete: after "--frontier" or "--frontier-"
  // alone, part a is still open. Bytes that may belong to a delimiter are held back, so
  // "yy\r\n--front" reports just "yy".
  const Case cases[] = {
      {"bare LF ending a head line", a + "--frontier\r\n" + CD + "name=b\n\r\ny\r\n--frontier--", {field("a", "x")}},
      {"bare LF ending a head", a + "--frontier\r\n" + CD + "name=b\r\n\ny\r\n--frontier--", {field("a", "x")}},
      {"bare CR inside a head line", "--frontier\r\n" + CD + "name=b\rc\r\n\r\ny\r\n--frontier--", {}},
      {"LF line ends throughout", "--frontier\n" + CD + "name=b\n\ny\n--frontier--\n", {}},
      {"head line without a colon", "--frontier\r\n" + CD + "name=b\r\nfoo\r\n\r\ny\r\n--frontier--", {}},
      {"folded head line", "--frontier\r\n" + CD + "name=b\r\n x: y\r\n\r\ny\r\n--frontier--", {}},
      {"empty head", a + "--frontier\r\n\r\ny\r\n--frontier--", {field("a", "x")}},
      {"no Content-Disposition", "--frontier\r\nContent-Type: text/plain\r\n\r\ny\r\n--frontier--", {}},
      {"not form-data", "--frontier\r\nContent-Disposition: attachment; name=b\r\n\r\ny\r\n--frontier--", {}},
      {"two Content-Disposition lines",
       "--frontier\r\n" + CD + "name=b\r\n" + CD + "name=c\r\n\r\ny\r\n--frontier--", {}},
      {"a parameter named twice", "--frontier\r\n" + CD + "name=b; name=c\r\n\r\ny\r\n--frontier--", {}},
      {"a parameter without a value", "--frontier\r\n" + CD + "name\r\n\r\ny\r\n--frontier--", {}},
      {"an unterminated quote", "--frontier\r\n" + CD + "name=\"b\r\n\r\ny\r\n--frontier--", {}},
      {"a control byte in a quoted value",
       "--frontier\r\n" + CD + "name=f; filename=\"a" + std::string(1, '\0') + ".mp4\"\r\n\r\ny\r\n--frontier--", {}},
      {"ends inside content", a + "--frontier\r\n" + CD + "name=b\r\n\r\nyy\r\n--front",
       {field("a", "x"), {"b", std::nullopt, "", "yy", false}}},
      {"ends inside a head", a + "--frontier\r\n" + CD + "name=b\r\n", {field("a", "x")}},
      {"ends after a boundary", a + "--frontier", {{"a", std::nullopt, "", "x", false}}},
      {"ends after half a closing boundary", a + "--frontier-", {{"a", std::nullopt, "", "x", false}}},
      {"only a preamble", "--frontie--\r\n", {}},
      {"empty", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The parts are compared as well as the verdict: what is reported before a fault must not
    // depend on the cuts either.
    expect_outcome_at_every_split(B, c.body, {c.parts, false});
  }
}

TEST(Multipart, Limits) {
  auto head_of_size = [](std::size_t size) {
    std::string head = CD + "name=a\r\nX-Pad: ";
    // The 4 leaves room for the CRLF CRLF that ends the head, which counts towards the size. The
    // fixed text takes 47 bytes, so size must be at least 51 or the unsigned subtraction wraps.
    head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    return head;
  };
  // The limit itself is still accepted; one byte more is not.
  for (auto [size, whole] : {std::pair{MAX_PART_HEAD, true}, std::pair{MAX_PART_HEAD + 1, false}}) {
    auto head = head_of_size(size);
    ASSERT_EQ(head.size(), size);
    EXPECT_EQ(parse(B, "--frontier\r\n" + head + "x\r\n--frontier--", {}).whole, whole) << size;
    // The opening boundary line takes 12 bytes, so the cut at 20 falls 8 bytes into the head: the
    // limit has to hold for a head gathered over several pieces. parse needs a body of at least
    // 8000 bytes here, which ties this cut to the value of MAX_PART_HEAD.
    EXPECT_EQ(parse(B, "--frontier\r\n" + head + "x\r\n--frontier--", {20, 8000}).whole, whole) << size;
  }

  for (auto [count, whole] : {std::pair{MAX_PARTS, true}, std::pair{MAX_PARTS + 1, false}}) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += "--frontier\r\n" + CD + "name=f\r\n\r\nx\r\n";
    body += "--frontier--";
    auto outcome = parse(B, body, {body.size() / 3, body.size() / 2});
    EXPECT_EQ(outcome.whole, whole) << count;
    // One part too many fails the body, but the parts up to the limit have been reported and the
    // extra one never begins.
    EXPECT_EQ(outcome.parts.size(), std::min(count, MAX_PARTS));
  }

  // The longest run of blanks still accepted after a boundary.
  std::string padding(256, ' ');
  auto padded = [](const std::string &pad) {
    return "--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n--frontier" + pad + "\r\n" + CD +
           "name=b\r\n\r\ny\r\n--frontier--";
  };
  EXPECT_EQ(parse(B, padded(padding), {}).parts.size(), 2u);
  // Longer padding makes the line content of the first part.
  auto outcome = parse(B, padded(padding + " "), {30});
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_TRUE(outcome.whole);
  // 13 is one byte of content, the CRLF, two dashes and the eight letters of the boundary. The
  // overlong line and all up to the closing boundary became content, which is why the body is
  // still whole.
  EXPECT_EQ(outcome.parts[0].content.substr(0, 13), "x\r\n--frontier");
}

TEST(Multipart, InvalidBoundaryIsMalformed) {
  // Empty, one over the 70 characters allowed, holding a line end, and ending in a blank. The
  // constructor accepts each without throwing; the first feed reports it, even for a body that
  // would otherwise be just a closing delimiter.
  for (std::string boundary : {""s, std::string(71, 'b'), "a\r\nb"s, "trailing "s}) {
    Recorder recorder;
    MultipartParser parser(boundary, recorder);
    EXPECT_FALSE(parser.feed("--" + boundary + "--")) << boundary;
    EXPECT_FALSE(parser.finish());
  }
}

// A file's content reaches the receiver as views into the bytes fed, but for
// a held-back tail no longer than the delimiter.
TEST(Multipart, ContentIsViewsIntoTheFedBytes) {
  std::string content(3 << 20, '\0');
  std::mt19937 random(1);
  // Random bytes bring a CR about once in 256, so the parser often meets a possible start of a
  // delimiter; a full 12-byte delimiter turning up by chance is out of reach in 3 MiB. The fixed
  // seed repeats the same bytes in each run.
  for (auto &c : content) c = static_cast<char>(random());
  std::string body = "--frontier\r\n" + CD + "name=file; filename=a.mp4\r\n\r\n" + content +
                     "\r\n--frontier--\r\n";

  class Views : public PartReceiver {
   public:
    std::string_view piece;
    std::size_t total = 0, copied = 0;
    void on_part_begin(const PartHead &) override {}
    void on_part_data(std::string_view data) override {
      total += data.size();
      // Data lying outside the piece being fed must come from the parser's own storage, so it
      // counts as copied.
      if (data.data() < piece.data() || data.data() + data.size() > piece.data() + piece.size()) {
        copied += data.size();
      }
    }
    void on_part_end() override {}
  };
  for (std::size_t size : {body.size(), std::size_t{65536}, std::size_t{1000}}) {
    Views views;
    MultipartParser parser(B, views);
    for (std::size_t at = 0; at < body.size(); at += size) {
      // Set before feed, because the callbacks run inside it and compare against this piece.
      views.piece = std::string_view(body).substr(at, size);
      ASSERT_TRUE(parser.feed(views.piece));
    }
    EXPECT_TRUE(parser.finish());
    EXPECT_EQ(views.total, content.size());
    // The first factor is at least the number of pieces, the second the delimiter's length, 8 + 4
    // = 12. For pieces of 1000 bytes that allows 3146 * 12 = 37752 copied bytes out of 3145728.
    EXPECT_LE(views.copied, (body.size() / size + 1) * (B.size() + 4)) << size;
  }
}

TEST(Multipart, DoneAtTheClosingBoundaryAndStuckOnceMalformed) {
  Recorder recorder;
  MultipartParser parser(B, recorder);
  EXPECT_TRUE(parser.feed("--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n--frontier-"));
  // One dash does not close the body; the second, fed alone, does.
  EXPECT_FALSE(parser.done());
  EXPECT_TRUE(parser.feed("-"));
  EXPECT_TRUE(parser.done());
  // After the closing boundary the rest is ignored, so a line that would be a malformed head
  // changes nothing.
  EXPECT_TRUE(parser.feed("\r\n--frontier\r\nanything\n"));
  EXPECT_TRUE(parser.finish());
  EXPECT_EQ(recorder.parts, std::vector<GotPart>{field("a", "x")});

  Recorder later;
  MultipartParser broken(B, later);
  EXPECT_FALSE(broken.feed("--frontier\r\nno colon\r\n\r\n"));
  // A complete, valid body fed after the fault must neither revive the parser nor reach the
  // receiver.
  EXPECT_FALSE(broken.feed("\r\n--frontier\r\n" + CD + "name=a\r\n\r\nx\r\n--frontier--"));
  EXPECT_FALSE(broken.finish());
  EXPECT_TRUE(later.parts.empty());
}

TEST(Multipart, ReceiverThatThrowsLeavesTheParserFailed) {
  class Throws : public PartReceiver {
   public:
    int calls = 0;
    void on_part_begin(const PartHead &) override { ++calls; }
    void on_part_data(std::string_view) override { throw std::runtime_error("disk full"); }
    void on_part_end() override { ++calls; }
  } receiver;
  MultipartParser parser(B, receiver);
  // "xyz" cannot start a delimiter, so it is delivered within this feed, and the receiver's
  // exception passes out through it.
  EXPECT_THROW(parser.feed("--frontier\r\n" + CD + "name=a\r\n\r\nxyz"), std::runtime_error);
  EXPECT_FALSE(parser.feed("\r\n--frontier--"));
  EXPECT_FALSE(parser.finish());
  // Only the begin was counted: although the second feed holds the closing boundary, the receiver
  // is not told that the part it failed to store has ended.
  EXPECT_EQ(receiver.calls, 1);
}

TEST(FormBoundary, ContentTypes) {
  const std::string seventy(70, 'b');
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // The media type must match in full, ignoring letter case, so form-data-x is refused. Quotes
  // allow a blank inside the boundary but not at its end, and a boundary given twice is refused
  // rather than one being picked. 70 characters pass and 71 do not, the same limit the parser
  // applies.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryu7Ab", "----WebKitFormBoundaryu7Ab"},
      {"Multipart/Form-Data; BOUNDARY=x", "x"},
      {"multipart/form-data; boundary=\"a b\"", "a b"},
      {"multipart/form-data;boundary=abc;charset=utf-8", "abc"},
      {"multipart/form-data; charset=utf-8; boundary = abc ", "abc"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
      {"multipart/form-data; boundary=\"a\r\nb\"", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data; boundary=abc def", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data-x; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    // Comparing optionals keeps "no boundary" apart from an empty one; the brackets make blanks at
    // the ends and an empty value visible in a failure.
    EXPECT_EQ(form_boundary(c.content_type), c.boundary) << "[" << c.content_type << "]";
  }
}

}  // namespace
