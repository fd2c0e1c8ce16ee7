// POST /api/convert on a real socket: the application built in-process from its
// settings and served on a free port, with the ffmpeg stub (or real ffmpeg)
// found through the locator's inputs and a private temporary directory that
// must be empty after every reply.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/app.h"
#include "platform/tempfile.h"
#include "converter/explain.h"
#include "converter/transcode.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/real_ffmpeg.h"
#include "text/ascii.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Conf = std::map<std::string, std::string>;

constexpr const char *FFMPEG_MISSING =
    "ffmpeg가 설치되어 있지 않습니다. ffmpeg를 설치한 후 다시 시도하세요.";
constexpr const char *BUSY = "다른 변환이 진행 중입니다. 잠시 후 다시 시도해주세요.";
constexpr const char *NO_FILE = "파일이 없습니다.";
constexpr const char *NO_FILENAME = "파일을 선택해주세요.";
constexpr const char *FORMATS = "지원 형식: WebM, MP4, MOV, AVI, MKV, M4V, OGV";

constexpr const char *BOUNDARY = "tqBoundary7MA4YWxkTrZu0gW";
const std::string MULTIPART = std::string("multipart/form-data; boundary=") + BOUNDARY;

using tarnquill::platform::from_fs_path;
using tarnquill::platform::to_fs_path;
using tarnquill::testing::RawConnection;
using tarnquill::testing::read_file;
using tarnquill::testing::split_nul;
using tarnquill::testing::without_size_limit;
using tarnquill::testing::write_file;

// The input path in an ffmpeg argument list: the element after "-i".
std::string input_of(const std::vector<std::string> &argv) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-i") return argv[i + 1];
  }
  return {};
}

// Bytes that look like a form's own syntax, so a parser that cut or joined the
// upload at the wrong place would show.
std::string tricky_bytes(std::size_t size) {
  std::string out;
  const std::string pieces[] = {"\r\n--", std::string("--") + BOUNDARY + "X", "\r\n\r\n",
                                std::string("\0\xff\x80", 3), "plain text "};
  unsigned seed = 7;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += pieces[(seed >> 16) % 5];
    out += static_cast<char>(seed >> 8);
  }
  out.resize(size);
  return out;
}

// One part of a multipart/form-data body, written out by hand so the tests
// control every byte (an empty file name, repeated fields, odd orders).
struct Part {
  std::string disposition;  // after "Content-Disposition: "
  std::string content;
};

Part file_part(const std::string &filename, const std::string &content,
               const std::string &name = "file") {
  return {"form-data; name=\"" + name + "\"; filename=\"" + filename + "\"", content};
}

Part field(const std::string &name, const std::string &value) {
  return {"form-data; name=\"" + name + "\"", value};
}

std::string form(const std::vector<Part> &parts) {
  std::string body;
  for (const auto &p : parts) {
    body += std::string("--") + BOUNDARY + "\r\n";
    body += "Content-Disposition: " + p.disposition + "\r\n";
    if (p.disposition.find("filename=") != std::string::npos) {
      body += "Content-Type: application/octet-stream\r\n";
    }
    body += "\r\n" + p.content + "\r\n";
  }
  body += std::string("--") + BOUNDARY + "--\r\n";
  return body;
}

// The error text of a failure reply, which may carry an explanation and the
// word that a retry cannot help beside it.
std::string error_text(const tarnquill::testing::Result &res) {
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body.size(), 2u + body.contains("explanation") + body.contains("retry")) << res->body;
  if (body.contains("retry")) {
    EXPECT_EQ(body["retry"], false) << res->body;
  }
  EXPECT_EQ(body.at("success"), false) << res->body;
  return body.at("error").get<std::string>();
}

std::string explanation_of(const tarnquill::testing::Result &res) {
  auto body = nlohmann::json::parse(res->body);
  return body.value("explanation", "");
}

// The file name a browser would save the download under.
std::string attachment_name(const tarnquill::testing::Result &res) {
  auto value = res->header("Content-Disposition");
  auto at = value.find("filename*=UTF-8''");
  if (at == std::string::npos) return "";
  return tarnquill::testing::percent_decode(value.substr(at + 17));
}

#ifndef _WIN32
std::string program_on_path(const char *name) {
  auto found = tarnquill::platform::find_executable_on_path(name);
  return found ? *found : name;
}
#endif

// `extra`: whole header lines, each ending in "\r\n".
std::string request_head(std::size_t content_length, const std::string &extra = "") {
  return "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + MULTIPART +
         "\r\nContent-Length: " + std::to_string(content_length) + "\r\n" + extra + "\r\n";
}

// What comes after a leading "100 Continue" interim reply, if there is one.
std::string after_continue(const std::string &raw) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  return raw.rfind(interim, 0) == 0 ? raw.substr(interim.size()) : raw;
}

// A server whose settings name its ffmpeg and its temporary directory: the
// sandbox's, where ffmpeg is sought in `bin` alone.
class Endpoint : public ::testing::Test {
 protected:
  // With the stub copied to `bin` as ffmpeg, or with a path that does not run.
  void start(bool with_ffmpeg) {
    with_ffmpeg_ = with_ffmpeg;
    fs::create_directories(work());
    serve(settings());
  }

  tarnquill::app::Settings settings() const {
    const auto templates = std::string(TQ_SOURCE_DIR) + "/templates";
    return with_ffmpeg_ ? sandbox_.settings(templates)
                        : sandbox_.settings_without_ffmpeg(templates);
  }

  void serve(tarnquill::app::Settings s) {
    server_.reset();
    server_ = std::make_unique<tarnquill::testing::LocalServer>(std::move(s));
    port_ = server_->port();
  }

  void TearDown() override { server_.reset(); }

  fs::path bin() const { return to_fs_path(sandbox_.root()); }
  fs::path tmp() const { return to_fs_path(sandbox_.temp_dir()); }
  fs::path work() const { return bin() / "work"; }
  // The command the server runs, as the locator joins it.
  std::string ffmpeg_path() const {
    return tarnquill::platform::join_path(sandbox_.root(),
                                          tarnquill::platform::ffmpeg_executable_name());
  }
  // A path for the stub's settings: with forward slashes, as it reads "\t"
  // and the like as escapes.
  static std::string conf_path(const fs::path &path) { return path.generic_string(); }

  void configure(const Conf &conf) {
    std::ostringstream text;
    for (const auto &[key, value] : conf) text << key << '=' << value << '\n';
    sandbox_.configure(text.str());
  }

  tarnquill::testing::Client client() const {
    tarnquill::testing::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(120, 0);
    cli.set_write_timeout(120, 0);
    return cli;
  }

  tarnquill::testing::Result post(const std::string &body, const std::string &type = MULTIPART) {
    return client().Post("/api/convert", body, type);
  }

  std::vector<std::string> tmp_entries() const { return sandbox_.temp_entries(); }

  void expect_tmp_empty(const std::string &after) {
#ifdef _WIN32
    // Without POSIX delete semantics the download's name goes when the server
    // closes the file, which may come just after the client has the last byte.
    tarnquill::testing::eventually([&] { return tmp_entries().empty(); });
#endif
    EXPECT_TRUE(tmp_entries().empty()) << "left behind after " << after << ": "
                                       << ::testing::PrintToString(tmp_entries());
  }

  // Waits for a file the stub writes, so a test knows the conversion runs.
  bool wait_for(const fs::path &path, std::chrono::milliseconds limit = 20s) {
    return tarnquill::testing::wait_for_file(path, limit);
  }

#ifndef _WIN32
  // curl streams its upload as a browser does; its output is the replies and
  // the `-w` lines. Transfers after "--next" reuse the connection if they can.
  std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {program_on_path("curl")};
    argv.insert(argv.end(), args.begin(), args.end());
    tarnquill::platform::ProcessResult result;
    tarnquill::platform::ProcessOptions options;
    options.timeout = 90s;
    auto ec = tarnquill::platform::run_process(argv, options, result);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(result.exit_status, 0) << result.std_err;
    return result.std_out;
  }
#endif

  // A reply decided before the body is read, for an upload of a few MB. A
  // client that asks for "100 Continue" gets the reply instead; one that sends
  // the whole body sees the reply with "Connection: close", and the rest of the
  // body is never taken for a request: the connection ends after it. curl,
  // streaming the upload as a browser does, sees the reply too.
  void expect_reply_before_body(int status, const std::string &message) {
    const auto upload = tricky_bytes(6 * 1024 * 1024);
    const auto reply = nlohmann::json({{"success", false}, {"error", message}}).dump();
    const auto body = form({file_part("big.mkv", upload)});
    const auto status_line = "HTTP/1.1 " + std::to_string(status);

    RawConnection asking(port_);
    ASSERT_TRUE(asking.connected());
    asking.exchange(request_head(body.size(), "Expect: 100-continue\r\n"), 30s);
    EXPECT_EQ(asking.received().substr(0, 12), status_line) << asking.received();

    RawConnection sending(port_);
    ASSERT_TRUE(sending.connected());
    const std::string next = "GET /api/check-ffmpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_TRUE(sending.exchange_to_end(request_head(body.size()) + body + next, 30s));
    const auto &received = sending.received();
    EXPECT_EQ(received.substr(0, 12), status_line);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    ASSERT_GE(received.size(), reply.size());
    EXPECT_EQ(received.substr(received.size() - reply.size()), reply);
    EXPECT_EQ(received.find("HTTP/1.1 ", 1), std::string::npos) << received;

#ifndef _WIN32  // curl is a program of the build host, not of the Windows system
    write_file(work() / "big.mkv", upload);
    EXPECT_EQ(curl({"-sS", "-F", "file=@" + (work() / "big.mkv").string(), "-w",
                    "\n%{http_code}", url("/api/convert")}),
              reply + "\n" + std::to_string(status));
    const auto verbose = curl({"-sS", "-v", "-o", "/dev/null", "-H", "Expect: 100-continue",
                               "-F", "file=@" + (work() / "big.mkv").string(),
                               url("/api/convert"), "--stderr", "-"});
    EXPECT_EQ(verbose.find("100 Continue"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("< " + status_line), std::string::npos) << verbose;
#endif
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  tarnquill::testing::Sandbox sandbox_{TQ_FAKE_FFMPEG};
  bool with_ffmpeg_ = true;
  std::unique_ptr<tarnquill::testing::LocalServer> server_;
  int port_ = 0;
};

class WithStub : public Endpoint {
 protected:
  void SetUp() override { start(true); }
  fs::path args_file() const { return work() / "args"; }
  fs::path pid_file() const { return work() / "pid"; }
  fs::path release_file() const { return work() / "release"; }
  void release_gate() const { tarnquill::testing::write_file(release_file(), "go"); }

  // A conversion of `content` that holds the gate for `hold`; returns once the
  // stub runs.
  // A conversion that holds the gate until release_gate() (or a minute).
  std::future<tarnquill::testing::Result> hold_gate(const std::string &content) {
    fs::remove(release_file());
    configure({{"sleep_ms", "60000"},
               {"release_file", conf_path(release_file())},
               {"pid_file", conf_path(pid_file())}});
    auto running = std::async(std::launch::async, [this, content] {
      return post(form({file_part("first.mkv", content)}));
    });
    EXPECT_TRUE(wait_for(pid_file())) << "the conversion did not start";
    return running;
  }
};

TEST_F(WithStub, DefaultsGiveMp4AndTheUploadReachesFfmpegByteForByte) {
  configure({{"args_file", conf_path(args_file())}});
  const auto upload = tricky_bytes(3 * 1024 * 1024 + 17);
  auto res = post(form({file_part("clip.WEBM", upload)}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "video/mp4");
  EXPECT_EQ(attachment_name(res), "clip-converted.mp4");
  // The stub copies its input to its output: the download is the upload.
  EXPECT_TRUE(res->body == upload) << "download differs from upload";
  expect_tmp_empty("200");

  auto argv = without_size_limit(split_nul(read_file(args_file())));
  ASSERT_EQ(argv.size(), 31u);
  const auto in = input_of(argv);
  const auto &out = argv.back();
  EXPECT_EQ(argv, tarnquill::converter::build_ffmpeg_command(ffmpeg_path(), in, out, "mp4", "23",
                                                             "128k"));
  EXPECT_EQ(to_fs_path(in).parent_path(), tmp());
  EXPECT_EQ(to_fs_path(out).parent_path(), tmp());
  EXPECT_EQ(to_fs_path(in).extension(), ".webm");
  EXPECT_EQ(to_fs_path(out).extension(), ".mp4");
  EXPECT_EQ(from_fs_path(to_fs_path(in).filename()).find("clip"), std::string::npos)
      << "the client's name reached a path: " << in;
}

// An accepted upload that asks for "100 Continue" gets it, then its reply.
TEST_F(WithStub, ExpectContinueIsAnsweredForAnAcceptedUpload) {
  const auto upload = tricky_bytes(3 * 1024 * 1024);
  const auto body = form({file_part("clip.mkv", upload)});
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  conn.exchange(request_head(body.size(), "Expect: 100-continue\r\nConnection: close\r\n"), 30s);
  EXPECT_EQ(conn.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.send_all(body));
  EXPECT_TRUE(conn.wait_closed(60s));
  auto res = tarnquill::testing::parse_response(after_continue(conn.received()));
  ASSERT_TRUE(res.complete) << res.head;
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == upload) << "download differs from upload";
  expect_tmp_empty("200");

#ifndef _WIN32  // curl is a program of the build host, not of the Windows system
  write_file(work() / "clip.mkv", upload);
  const auto out = work() / "out.mp4";
  const auto verbose = curl({"-sS", "-v", "-H", "Expect: 100-continue", "-o", out.string(), "-F",
                             "file=@" + (work() / "clip.mkv").string(), url("/api/convert"),
                             "--stderr", "-"});
  EXPECT_NE(verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("< HTTP/1.1 200"), std::string::npos) << verbose;
  EXPECT_TRUE(read_file(out) == upload);
  expect_tmp_empty("200");
#endif
}

TEST_F(WithStub, OptionsMapOntoTheArgumentList) {
  struct Case {
    const char *what;
    std::vector<Part> parts;  // the file part is added in front
    std::string format, crf, bitrate;
    unsigned max_size = 0;
  };
  const std::string huge(1 << 20, '1');
  const Case cases[] = {
      {"WEBM, 18, 96", {field("output_format", "WEBM"), field("quality", "18"),
                        field("audio_bitrate", "96")}, "webm", "30", "96k"},
      {"mkv, 20, 192k", {field("output_format", "mkv"), field("quality", "20"),
                         field("audio_bitrate", "192k")}, "mp4", "23", "128k"},
      {"leading blank", {field("output_format", " webm"), field("quality", "28"),
                         field("audio_bitrate", "192")}, "mp4", "28", "192k"},
      {"webm only", {field("output_format", "webm")}, "webm", "35", "128k"},
      {"first occurrence counts", {field("output_format", "webm"), field("quality", "28"),
                                   field("output_format", "mp4"), field("quality", "18")},
       "webm", "40", "128k"},
      {"too long for any table", {field("output_format", "webm" + std::string(5000, ' ')),
                                  field("quality", huge)}, "mp4", "23", "128k"},
      {"empty values", {field("output_format", ""), field("quality", ""),
                        field("audio_bitrate", "")}, "mp4", "23", "128k"},
      {"a field sent as a file does not count",
       {file_part("fmt.txt", "webm", "output_format")}, "mp4", "23", "128k"},
      {"size 720 for WebM", {field("output_format", "webm"), field("max_size", "720")},
       "webm", "35", "128k", 720},
      {"size 480, first occurrence", {field("max_size", "480"), field("max_size", "1080")},
       "mp4", "23", "128k", 480},
      {"size outside the table", {field("max_size", "360")}, "mp4", "23", "128k"},
      {"size with its unit", {field("max_size", "720p")}, "mp4", "23", "128k"},
  };
  for (const auto &c : cases) {
    for (bool fields_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fields_first ? ", fields first" : ", file first"));
      fs::remove(args_file());
      configure({{"args_file", conf_path(args_file())}});
      std::vector<Part> parts = c.parts;
      if (fields_first) {
        parts.push_back(file_part("my.holiday.mov", "video"));
      } else {
        parts.insert(parts.begin(), file_part("my.holiday.mov", "video"));
      }
      auto res = post(form(parts));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
      EXPECT_EQ(res->header("Content-Type"), "video/" + c.format);
      EXPECT_EQ(attachment_name(res), "my.holiday-converted." + c.format);
      expect_tmp_empty("200");
      auto argv = without_size_limit(split_nul(read_file(args_file())));
      ASSERT_GE(argv.size(), 19u);
      EXPECT_EQ(argv, tarnquill::converter::build_ffmpeg_command(
                          argv[0], input_of(argv), argv.back(), c.format, c.crf, c.bitrate, {},
                          {}, c.max_size));
      EXPECT_EQ(to_fs_path(input_of(argv)).extension(), ".mov");
      EXPECT_EQ(to_fs_path(argv.back()).extension(), "." + c.format);
    }
  }
}

TEST_F(WithStub, OnlyTheFirstFilePartCounts) {
  configure({{"args_file", conf_path(args_file())}});
  auto res = post(form({file_part("first.mkv", "AAAA"), file_part("second.mov", "BBBB")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "AAAA");
  EXPECT_EQ(attachment_name(res), "first-converted.mp4");

  // A refused first part is not saved by a good second one.
  res = post(form({file_part("first.mp3", "AAAA"), file_part("second.mov", "BBBB")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error_text(res), FORMATS);
  expect_tmp_empty("400");
}

TEST_F(WithStub, BadUploadsAreRefusedAndLeaveNothing) {
  configure({{"args_file", conf_path(args_file())}});
  struct Case {
    const char *what;
    std::string body;
    std::string type;
    std::string error;
  };
  const Case cases[] = {
      {"no file part", form({field("output_format", "webm")}), MULTIPART, NO_FILE},
      {"file part under another name", form({file_part("clip.mp4", "x", "video")}), MULTIPART,
       NO_FILE},
      {"empty file name", form({file_part("", "")}), MULTIPART, NO_FILENAME},
      {"no extension", form({file_part("clip", "x")}), MULTIPART, FORMATS},
      {"mp3", form({file_part("clip.mp3", "x")}), MULTIPART, FORMATS},
      {"trailing dot", form({file_part("clip.mp4.", "x")}), MULTIPART, FORMATS},
      {"trailing blank", form({file_part("clip.mp4 ", "x")}), MULTIPART, FORMATS},
      {"not a form", std::string(2 * 1024 * 1024, 'j'), "application/json", NO_FILE},
      {"url-encoded", "file=clip.mp4", "application/x-www-form-urlencoded", NO_FILE},
      {"multipart without a body", "", MULTIPART, NO_FILE},
      {"a form without parts", form({}), MULTIPART, NO_FILE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(error_text(res), c.error);
    expect_tmp_empty(c.what);
  }
  EXPECT_FALSE(fs::exists(args_file())) << "ffmpeg ran for a refused upload";

  // A form that cannot be read is a failure of its own; the rest of it is not
  // taken for a next request.
  for (const auto &broken : {std::string("--nope\r\n") + std::string(100000, 'x'),
                             form({file_part("clip.mkv", "x")}).substr(0, 150)}) {
    auto res = post(broken);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(error_text(res), "업로드한 내용을 읽을 수 없습니다.");
    EXPECT_EQ(res->header("Connection"), "close");
    expect_tmp_empty("a broken form");
  }

  // Nothing in the request, not even a length: refused at once.
  auto res = client().Post("/api/convert");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(error_text(res), NO_FILE);

  // The gate is free again.
  res = post(form({file_part(".webm", "x")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(attachment_name(res), ".webm-converted.mp4");
  // Named only by an extension, its file still ends in it, which the
  // start-up sweep knows.
  const auto input_name =
      to_fs_path(input_of(split_nul(read_file(args_file())))).filename().string();
  EXPECT_TRUE(input_name.size() > 5 && input_name.substr(input_name.size() - 5) == ".webm" &&
              tarnquill::platform::is_temp_file_name(input_name,
                                                     tarnquill::app::temp_file_suffixes()))
      << input_name;
}

TEST_F(WithStub, ConversionFailuresBecomeErrorReplies) {
  struct Case {
    const char *what;
    Conf conf;
    std::string error;
    std::string explanation = {};
  };
  const Case cases[] = {
      {"standard error wins", {{"exit", "1"}, {"stderr", "boom\\nline 2\\n"}, {"stdout", "out"}},
       "boom\nline 2\n"},
      {"standard output next", {{"exit", "1"}, {"stdout", "only out"}}, "only out"},
      {"nothing said", {{"exit", "3"}}, "ffmpeg 변환 실패"},
      {"invalid UTF-8 still makes JSON", {{"exit", "1"}, {"stderr", "bad \\xff\\xfe end"}},
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"no output", {{"output", "delete"}}, "변환된 파일이 생성되지 않았습니다."},
      {"an empty output", {{"output", "none"}}, "변환된 파일이 생성되지 않았습니다."},
      {"NUL bytes and the text after them", {{"exit", "1"}, {"stderr", "before\\x00after\\n"}},
       std::string("before\0after\n", 13)},
      {"CRLF line ends (ffmpeg.exe) become LF, and a known failure is explained",
       {{"exit", "1"}, {"stderr", "[mov @ 01] moov atom not found\\r\\nclip.mkv: Invalid data found "
                                  "when processing input\\r\\n"}},
       "[mov @ 01] moov atom not found\nclip.mkv: Invalid data found when processing input\n",
       tarnquill::converter::explain_failure("moov atom not found")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.conf);
    auto res = post(form({file_part("clip.mkv", "data")}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    EXPECT_FALSE(res->has_header("Content-Disposition"));
    EXPECT_EQ(error_text(res), c.error);
    EXPECT_EQ(explanation_of(res), c.explanation);
    expect_tmp_empty(c.what);
  }
}

// ffmpeg names both files by their temporary paths, in whatever spelling its
// platform gives; the reply names the upload and the download instead.
TEST_F(WithStub, TheLogNamesNeitherTemporaryFile) {
  configure({{"stderr_paths", "1"}, {"exit", "1"}});
  auto res = post(form({field("output_format", "webm"), file_part("내 클립.mkv", "data")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const auto text = error_text(res);
  EXPECT_EQ(text.find("tarnquill-"), std::string::npos) << text;
  EXPECT_NE(text.find("from '내 클립.mkv'"), std::string::npos) << text;
  EXPECT_NE(text.find("to '내 클립-converted.webm'"), std::string::npos) << text;
  EXPECT_NE(text.find("Error writing trailer of 내 클립-converted.webm"), std::string::npos)
      << text;
  expect_tmp_empty("500");
}

// A temporary folder that cannot take the files: said in Korean, the system's
// own text after it.
TEST_F(WithStub, AnUnusableTemporaryFolderIsSaidInKorean) {
  auto s = settings();
  s.temp_dir = sandbox_.temp_dir() + "/missing";
  serve(std::move(s));
  auto res = post(form({file_part("clip.mkv", "data")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  const auto text = error_text(res);
  const std::string korean = "임시 폴더에 파일을 만들 수 없습니다. (";
  EXPECT_EQ(text.substr(0, korean.size()), korean) << text;
  EXPECT_GT(text.size(), korean.size() + 3) << "no system text";
}

// Each note of a download's note header, decoded as the page decodes it.
std::vector<std::string> notes_of(const std::string &header) {
  std::vector<std::string> notes;
  std::istringstream parts(header);
  for (std::string part; parts >> part;) notes.push_back(tarnquill::testing::percent_decode(part));
  return notes;
}

// ffmpeg read past damage and converted half the input: the download is sent,
// and the note that says so goes with it, in its header and in the progress
// while it goes out. A sound conversion carries none.
TEST_F(WithStub, ADamagedInputConvertsAndSaysSo) {
  const std::string listing =
      "Input #0, matroska,webm, from '{input}':\\n  Duration: 00:02:30.00, start: 0.000000\\n"
      "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps (default)\\n";
  const std::string note = "원본 파일이 손상되어 앞부분 1분 15초만 변환했습니다 (원본 길이 2분 30초).";
  constexpr long SIZE = 64l << 20;  // more than the socket holds: the download lingers
  // The converted file's own listing agrees that it is shorter.
  const std::string converted =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '{input}':\\n  Duration: 00:01:15.00, start: 0.000000\\n";
  configure({{"look_stderr", listing},
             {"output_look_stderr", converted},
             {"stderr", listing + "[matroska,webm @ 0x1] File ended prematurely\\n"},
             {"progress", "out_time_us=75000000\\nprogress=end\\n"},
             {"output", "fill"},
             {"output_bytes", std::to_string(SIZE)}});
  const auto body = form({file_part("휴가.mkv", "data")});
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send_all(request_head(body.size()) + body));
  nlohmann::json p;
  ASSERT_TRUE(tarnquill::testing::eventually([&] {
    auto reply = client().Get("/api/progress");
    p = reply ? nlohmann::json::parse(reply->body, nullptr, false) : nlohmann::json();
    return p.is_object() && p.value("phase", "") == "send";
  }, 60s));
  EXPECT_EQ(p["notes"], nlohmann::json({note}));
  ASSERT_TRUE(conn.wait_closed(120s));
  const auto res = tarnquill::testing::parse_response(conn.received());
  ASSERT_TRUE(res.complete);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), static_cast<std::size_t>(SIZE));
  EXPECT_EQ(notes_of(res.header("X-Tarnquill-Note")), std::vector<std::string>{note});
  bool exposed = false;
  for (const auto &[name, value] : res.headers) {
    exposed = exposed || (tarnquill::text::iequals(name, "Access-Control-Expose-Headers") &&
                          value.find("X-Tarnquill-Note") != std::string::npos);
  }
  EXPECT_TRUE(exposed) << res.head;
  expect_tmp_empty("the damaged input");

  configure({{"look_stderr", listing}, {"stderr", listing},
             {"progress", "out_time_us=150000000\\nprogress=end\\n"}});
  auto sound = post(form({file_part("휴가.mkv", "data")}));
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->status, 200);
  EXPECT_FALSE(sound->has_header("X-Tarnquill-Note"));
}

TEST_F(WithStub, TimeOut) {
  auto limited = settings();
  // Room for the look at the input, a program start of its own (slow under Wine).
  limited.conversion_limit = 3s;
  serve(std::move(limited));
  configure({{"sleep_ms", "20000"}, {"pid_file", conf_path(pid_file())}});
  auto res = post(form({file_part("clip.mkv", "data")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(error_text(res), "변환 시간이 초과되었습니다.");
  expect_tmp_empty("time-out");
  // On a loaded machine (and under Wine) the stub may not have got as far as
  // its pid file before the limit killed it.
  const auto pid_text = read_file(pid_file());
  if (pid_text.empty()) return;
  auto pid = std::stoi(pid_text);
  EXPECT_FALSE(tarnquill::testing::process_alive(pid)) << "the stub outlived its time-out";
  if (tarnquill::testing::process_alive(pid)) tarnquill::testing::kill_process(pid);
}

// While one conversion runs: another is refused at once, even with a body of a
// few MB still to come, and the page and the probe are answered, even with many
// idle keep-alive connections open.
TEST_F(WithStub, GateRefusesASecondConversionAndOtherRoutesStayServed) {
  auto first = hold_gate("one");

  // Each has had a reply, so the server holds it as an idle keep-alive
  // connection.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(idle.back()->connected());
    const auto res = tarnquill::testing::parse_response(
        idle.back()->exchange("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(res.status, 204);
  }

  // Inside the server's keep-alive wait, so a request queued behind the idle
  // connections would not be answered in time.
  tarnquill::testing::Client quick("127.0.0.1", port_);
  quick.set_connection_timeout(4, 0);
  quick.set_read_timeout(4, 0);
  auto probe = quick.Get("/api/check-ffmpeg");
  ASSERT_TRUE(probe) << "probe not answered during a conversion";
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(nlohmann::json::parse(probe->body)["available"], true);
  auto page = quick.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  idle.clear();

  auto second = post(form({file_part("second.mkv", "two")}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(error_text(second), BUSY);

  expect_reply_before_body(429, BUSY);

  release_gate();
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "one");
  expect_tmp_empty("the first conversion");

  configure({});
  auto third = post(form({file_part("third.mkv", "three")}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "three");
}

// The probe comes before the gate: with ffmpeg gone, a request gets 500 even
// while a conversion holds the gate.
TEST_F(WithStub, ProbeComesBeforeTheGate) {
  auto first = hold_gate("one");
  configure({{"version_exit", "1"}});
  auto res = post(form({file_part("second.mkv", "two")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(error_text(res), FFMPEG_MISSING);
  release_gate();
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

class WithoutFfmpeg : public Endpoint {
 protected:
  void SetUp() override { start(false); }
};

TEST_F(WithoutFfmpeg, EveryConversionGetsTheInstallMessage) {
  auto probe = client().Get("/api/check-ffmpeg");
  ASSERT_TRUE(probe);
  EXPECT_EQ(nlohmann::json::parse(probe->body)["available"], false);

  struct Case {
    const char *what;
    std::string body, type;
  };
  const Case cases[] = {
      {"a good upload", form({file_part("clip.mkv", "data")}), MULTIPART},
      {"a refused name", form({file_part("clip.mp3", "data")}), MULTIPART},
      {"not a form", "{}", "application/json"},
      {"a broken form", "--nope\r\n", MULTIPART},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(error_text(res), FFMPEG_MISSING);
    expect_tmp_empty(c.what);
  }

  expect_reply_before_body(500, FFMPEG_MISSING);
}

// Real ffmpeg on a tiny generated clip, uploaded under a Korean name. On
// Windows the ffmpeg.exe of the Windows stage, and no ffprobe.
class WithRealFfmpeg : public Endpoint {
 protected:
  void SetUp() override {
    const auto beside = bin() / std::string(tarnquill::platform::ffmpeg_executable_name());
    fs::remove(beside);  // the sandbox's stub
#ifdef _WIN32
    const auto found = tarnquill::testing::real_ffmpeg();
    if (!found) GTEST_SKIP() << tarnquill::testing::no_real_ffmpeg();
    ffmpeg_ = *found;
    fs::copy_file(to_fs_path(ffmpeg_), beside);
#else
    ffmpeg_ = program_on_path("ffmpeg");
    ffprobe_ = program_on_path("ffprobe");
    fs::create_symlink(ffmpeg_, beside);
#endif
    start(true);
    ASSERT_EQ(run({ffmpeg_, "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=1", "-c:v", "mpeg4", "-c:a", "mp2",
                   from_fs_path(work() / "source.mkv")}),
              "");
  }

  tarnquill::platform::ProcessResult run_result(const std::vector<std::string> &argv) {
    tarnquill::platform::ProcessResult result;
    tarnquill::platform::ProcessOptions options;
    options.timeout = 60s;
    auto ec = tarnquill::platform::run_process(argv, options, result);
    EXPECT_FALSE(ec) << ec.message();
    return result;
  }

  std::string run(const std::vector<std::string> &argv) {
    auto result = run_result(argv);
    if (result.exit_status != 0) return "failed: " + result.std_err;
    return result.std_out;
  }

  // The codec of every stream and the container's names, a line each.
  std::pair<std::string, std::string> probe(const fs::path &file) {
#ifdef _WIN32
    // From ffmpeg's listing of its input: "Input #0, <names>, from '...'" and
    // "Stream #0:N...: Video: <codec> ...".
    const auto listing = run_result({ffmpeg_, "-hide_banner", "-i", from_fs_path(file)}).std_err;
    std::string streams, container;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (auto at = line.find("Input #0, "); at != std::string::npos) {
        container = line.substr(at + 10, line.find(", from") - at - 10) + "\n";
      }
      for (const char *kind : {": Video: ", ": Audio: "}) {
        if (auto at = line.find(kind); line.find("Stream #") != std::string::npos &&
                                       at != std::string::npos) {
          const auto codec = line.substr(at + 9);
          streams += codec.substr(0, codec.find_first_of(" ,")) + "\n";
        }
      }
    }
    return {streams, container};
#else
    const auto path = file.string();
    return {run({ffprobe_, "-v", "error", "-show_entries", "stream=codec_name", "-of",
                 "default=nw=1:nk=1", path}),
            run({ffprobe_, "-v", "error", "-show_entries", "format=format_name", "-of",
                 "default=nw=1:nk=1", path})};
#endif
  }

  std::string ffmpeg_, ffprobe_;
};

TEST_F(WithRealFfmpeg, ConvertsToMp4AndWebm) {
  struct Case {
    std::string format, mimetype, streams, container;
  };
  const Case cases[] = {
      {"mp4", "video/mp4", "h264\naac\n", "mov,mp4,m4a,3gp,3g2,mj2\n"},
      {"webm", "video/webm", "vp9\nopus\n", "matroska,webm\n"},
  };
  const auto source = read_file(work() / "source.mkv");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    auto res = post(form({field("output_format", c.format), field("quality", "28"),
                          file_part("테스트 클립.MKV", source)}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->header("Content-Type"), c.mimetype);
    EXPECT_EQ(attachment_name(res), "테스트 클립-converted." + c.format);
    expect_tmp_empty("200");

    const auto saved = work() / ("out." + c.format);
    write_file(saved, res->body);
    EXPECT_EQ(probe(saved), std::pair(c.streams, c.container));
  }
}

// Clients that leave during a real conversion, again and again at varied
// moments: each time ffmpeg is ended, both files go and the gate is free for
// the next. (On Windows a lost wake-up in the stop path once kept the gate held
// for good.)
TEST_F(WithRealFfmpeg, ManyCancelsNeverLeaveTheGateHeld) {
#ifdef _WIN32
  constexpr int ROUNDS = 300;
#else
  constexpr int ROUNDS = 60;
#endif
  ASSERT_EQ(run({ffmpeg_, "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=25:duration=30", "-c:v", "mpeg4",
                 from_fs_path(work() / "long.mkv")}),
            "");
  const auto body =
      form({field("output_format", "webm"), file_part("long.mkv", read_file(work() / "long.mkv"))});
  std::mt19937 random(18);
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      RawConnection conn(port_);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.send_all(request_head(body.size()) + body));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    }  // the client leaves
    const bool free = tarnquill::testing::eventually(
        [&] {
          auto p = client().Get("/api/progress");
          return p && nlohmann::json::parse(p->body, nullptr, false).value("busy", true) == false;
        },
        30s);
    ASSERT_TRUE(free) << "the gate stayed held";
  }
  expect_tmp_empty("the cancels");
}

// A few KB of VP9 describing a 2048x2048 picture takes ffmpeg past 600 MB;
// under a bound of 256 MiB the conversion fails, its log kept, with the Korean
// explanation beside it.
TEST_F(WithRealFfmpeg, AVideoNeedingMoreMemoryThanAllowedIsRefusedInKorean) {
#ifdef _WIN32
  // Wine takes a job's memory limit but does not enforce it.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not enforce a job's memory limit";
  }
#endif
  ASSERT_EQ(run({ffmpeg_, "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:s=2048x2048:r=25",
                 "-frames:v", "1", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used",
                 "8", from_fs_path(work() / "huge.webm")}),
            "");
  auto bounded = settings();
  bounded.conversion_memory = 256ull * 1024 * 1024;
  serve(std::move(bounded));
  auto res = post(form({field("output_format", "webm"),
                        file_part("huge.webm", read_file(work() / "huge.webm"))}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  const auto reply = nlohmann::json::parse(res->body, nullptr, false);
  EXPECT_EQ(reply.value("explanation", ""), tarnquill::converter::MEMORY_LIMIT_EXPLANATION)
      << res->body;
  EXPECT_FALSE(reply.value("error", "").empty());
  expect_tmp_empty("500");
}

// ffmpeg's own text, and beside it the word that the file is empty.
TEST_F(WithRealFfmpeg, EmptyUploadReportsFfmpegsOwnText) {
  auto res = post(form({file_part("empty.mp4", "")}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto text = error_text(res);
  EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
  EXPECT_EQ(explanation_of(res), tarnquill::converter::EMPTY_FILE_EXPLANATION);
  EXPECT_EQ(nlohmann::json::parse(res->body).value("retry", true), false) << res->body;
  // ffmpeg names its input by the temporary path; the reply names the upload.
  EXPECT_NE(text.find("empty.mp4"), std::string::npos) << text;
  EXPECT_EQ(text.find(sandbox_.temp_dir()), std::string::npos) << text;
  expect_tmp_empty("500");
}

// A real conversion of a 60 s clip, followed through /api/progress as the page
// follows it: the length from ffmpeg's log, a percent that grows and never goes
// back, the speed and the time left; then the download.
TEST_F(WithRealFfmpeg, ProgressOfARealConversion) {
  ASSERT_EQ(run({ffmpeg_, "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=10:duration=60", "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=60", "-c:v", "mpeg4", "-c:a", "mp2",
                 from_fs_path(work() / "long.mkv")}),
            "");
  const auto source = read_file(work() / "long.mkv");
  std::atomic<bool> answered{false};
  tarnquill::testing::Result res;
  std::thread upload([&] {
    res = post(form({field("output_format", "webm"), file_part("long.mkv", source)}));
    answered = true;
  });
  std::vector<nlohmann::json> converting;
  while (!answered) {
    auto reply = client().Get("/api/progress");
    if (reply && reply->status == 200) {
      auto p = nlohmann::json::parse(reply->body, nullptr, false);
      if (p.value("phase", "") == "convert") converting.push_back(p);
    }
    std::this_thread::sleep_for(20ms);
  }
  upload.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  expect_tmp_empty("200");

  ASSERT_FALSE(converting.empty()) << "never seen converting";
  double highest = -1;
  bool speed = false, eta = false;
  for (const auto &p : converting) {
    SCOPED_TRACE(p.dump());
    if (p["duration"].is_number()) {
      EXPECT_NEAR(p["duration"].get<double>(), 60.0, 0.5);
    }
    if (p["percent"].is_number()) {
      EXPECT_GE(p["percent"].get<double>(), highest);
      highest = p["percent"].get<double>();
    }
    speed = speed || (p["speed"].is_number() && p["speed"].get<double>() > 0);
    eta = eta || p["eta"].is_number();
  }
  EXPECT_GT(highest, 0) << "no percent while converting";
  EXPECT_TRUE(speed) << "no speed while converting";
  EXPECT_TRUE(eta) << "no time left while converting";
}

}  // namespace
