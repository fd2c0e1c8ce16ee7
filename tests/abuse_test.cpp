// The conversion route under faults, bad input and load, on a real socket: each
// case must end in an error reply or a closed connection, leave the gate free
// and the temporary directory empty, and leave the server serving.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/multipart.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/local_server.h"
#include "support/processes.h"
#include "support/raw_http.h"

namespace {

using namespace tarnquill::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string BOUNDARY = "----tqBoundary7MA4YWxk";
const std::string VIDEO = "not really a video, but the fake ffmpeg copies any bytes";

Part file_part(const std::string &filename, const std::string &content = VIDEO) {
  return {"name=\"file\"; filename=\"" + filename + "\"", content,
          "Content-Type: application/octet-stream\r\n"};
}

Part text_part(const std::string &name, const std::string &value) {
  return {"name=\"" + name + "\"", value, ""};
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak resident memory since the last reset, in MiB; -1 where the system
// cannot tell (only Linux resets the peak, through /proc).
#ifdef __linux__
long peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
#else
long peak_rss_mib() { return -1; }
void reset_peak_rss() {}
#endif

// AddressSanitizer keeps freed memory resident in its quarantine, so the peak
// says nothing about what the server holds.
#if !defined(__linux__)
constexpr bool PEAK_RSS_MEANINGFUL = false;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool PEAK_RSS_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PEAK_RSS_MEANINGFUL = false;
#else
constexpr bool PEAK_RSS_MEANINGFUL = true;
#endif
#else
constexpr bool PEAK_RSS_MEANINGFUL = true;
#endif

class Abuse : public ::testing::Test {
 protected:
  Sandbox sandbox{TQ_FAKE_FFMPEG};
  std::unique_ptr<LocalServer> server = std::make_unique<LocalServer>(sandbox.settings());

  int port() const { return server->port(); }

  RawResponse convert(const std::vector<Part> &parts, std::chrono::milliseconds timeout = 10s) {
    return raw_request(port(), convert_request(BOUNDARY, parts), timeout);
  }

  // The state every case must leave behind: nothing in the temporary
  // directory, the gate free (a good upload converts), the server serving.
  void expect_clean_and_serving() {
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }))
        << "left behind: " << testing::PrintToString(sandbox.temp_entries());
    auto res = convert({file_part("after.mp4")});
    EXPECT_EQ(res.status, 200) << res.head << res.body;
    EXPECT_EQ(res.body, VIDEO);
    EXPECT_EQ(get_status(port(), "/api/check-ffmpeg"), 200);
#ifdef _WIN32
    // Without POSIX delete semantics the download's name goes when the server
    // closes the file, which may come just after the client has the last byte.
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));
#else
    EXPECT_TRUE(sandbox.temp_entries().empty());
#endif
  }

  // With forward slashes: the fake's settings read "\t" and the like as escapes.
  std::string marker(const std::string &name) const {
    return (fs::path(sandbox.root()) / name).generic_string();
  }
};

TEST_F(Abuse, ParallelRequestsWhileTheGateIsHeld) {
  sandbox.configure("sleep_ms=1500\n");
  constexpr int COUNT = 20;
  std::atomic<int> ready{0};
  struct Outcome {
    int status;
    Clock::time_point at;
  };
  std::vector<std::future<Outcome>> replies;
  for (int i = 0; i < COUNT; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      RawConnection conn(port());
      auto request = convert_request(BOUNDARY, {file_part("clip.mp4")});
      ++ready;
      while (ready < COUNT) std::this_thread::yield();
      auto res = parse_response(conn.exchange(request, 20s));
      return Outcome{res.status, Clock::now()};
    }));
  }
  std::vector<Outcome> outcomes;
  for (auto &r : replies) outcomes.push_back(r.get());

  int ok = 0, busy = 0;
  Clock::time_point success_at{};
  for (const auto &o : outcomes) {
    ok += o.status == 200;
    busy += o.status == 429;
    if (o.status == 200) success_at = o.at;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, COUNT - 1);
  // Refused at once: every 429 is out before the one conversion ends.
  for (const auto &o : outcomes) {
    if (o.status == 429) {
      EXPECT_LT(o.at, success_at);
    }
  }
  sandbox.configure("");
  expect_clean_and_serving();
}

// A client that leaves ends its request wherever it is: while it is admitted
// (its ffmpeg check), during the upload (ffmpeg never runs) or during the
// conversion (ffmpeg's tree is killed), by an orderly close or by a reset,
// whatever it sent after the body. Both files are deleted, and once the client
// can see that its request has ended (its files gone and the progress free, or
// its connection closed by the server) the next request is accepted at once:
// the page starts its next file right then.
TEST_F(Abuse, ClientThatLeavesEndsItsRequest) {
  enum class Where { probe, upload, conversion };
  struct Case {
    const char *what;
    Where where;
    std::size_t after_body;  // bytes sent after the body
  };
  const Case cases[] = {
      {"during the ffmpeg check", Where::probe, 0},
      {"during the upload", Where::upload, 0},
      {"during the conversion", Where::conversion, 0},
      {"during the conversion, 20 KiB after the body", Where::conversion, 20 * 1024},
      {"during the conversion, 40 KiB after the body", Where::conversion, 40 * 1024},
  };
  enum class Leave { reset, close, half_close };
  const std::pair<Leave, const char *> ways[] = {
      {Leave::reset, ", reset"},
      {Leave::close, ", closed"},
      {Leave::half_close, ", half-closed until the server closes"},
  };
  // Only half of the upload's body is sent, so it is cut off inside the file.
  const std::string upload =
      convert_request(BOUNDARY, {file_part("clip.mp4", std::string(1 << 20, 'v'))});
  const auto progress_free = [&] {
    const auto res = raw_request(port(), "GET /api/progress HTTP/1.1\r\nHost: t\r\n\r\n");
    return res.status == 200 &&
           nlohmann::json::parse(res.body, nullptr, false).value("busy", true) == false;
  };
  for (const auto &c : cases) {
    for (const auto &[leave, how] : ways) {
      const std::string what = c.what + std::string(how);
      // The previous download's name may go just after its last byte (Windows).
      ASSERT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); })) << what;
      for (const char *name : {"pid", "done", "runs"}) fs::remove(marker(name));
      sandbox.configure("sleep_ms=20000\npid_file=" + marker("pid") + "\ndone_file=" +
                        marker("done") + "\nversion_sleep_ms=1000\nversion_runs_file=" +
                        marker("runs") + "\n");
      RawConnection conn(port());
      switch (c.where) {
        case Where::probe:
          ASSERT_TRUE(conn.send_all(upload.substr(0, upload.find("\r\n\r\n") + 4))) << what;
          ASSERT_TRUE(wait_for_file(marker("runs"))) << what;
          break;
        case Where::upload:
          ASSERT_TRUE(conn.send_all(std::string_view(upload).substr(0, upload.size() / 2)));
          // The upload is saved as it arrives: the server is now inside it.
          ASSERT_TRUE(eventually([&] { return !sandbox.temp_entries().empty(); })) << what;
          break;
        case Where::conversion:
          ASSERT_TRUE(conn.send_all(convert_request(BOUNDARY, {file_part("clip.mp4")}) +
                                    std::string(c.after_body, 'n')));
          ASSERT_TRUE(wait_for_file(marker("pid"))) << what;
          break;
      }
      sandbox.configure("");
      if (leave == Leave::half_close) {
        conn.shutdown_write();
        ASSERT_TRUE(conn.wait_closed(30s)) << what;
      } else {
        conn.close(leave == Leave::reset);
        ASSERT_TRUE(eventually([&] { return sandbox.temp_entries().empty() && progress_free(); }))
            << what << ": left behind " << testing::PrintToString(sandbox.temp_entries());
      }
      // Ended as the client sees it: no slack before the next request.
      const auto next = convert({file_part("next.mp4")});
      EXPECT_EQ(next.status, 200) << what << ": the gate stayed held\n" << next.head << next.body;

      if (c.where == Where::conversion) {
        const int pid = std::stoi(read_text(marker("pid")));
        EXPECT_TRUE(eventually([&] { return !tarnquill::testing::process_alive(pid); }))
            << what << ": ffmpeg runs on";
        if (tarnquill::testing::process_alive(pid)) tarnquill::testing::kill_process(pid);
        EXPECT_FALSE(fs::exists(marker("done"))) << what;
      } else {
        EXPECT_FALSE(fs::exists(marker("pid"))) << what << ": ffmpeg ran for a cut-off upload";
      }
    }
  }
  expect_clean_and_serving();
}

// A client that, while its conversion runs, sends far more after its body
// than a next request's head is no client to wait for: its conversion ends as
// if it had left, and so does the connection.
TEST_F(Abuse, FloodAfterTheBodyEndsTheRequest) {
  fs::remove(marker("pid"));
  sandbox.configure("sleep_ms=20000\npid_file=" + marker("pid") + "\ndone_file=" + marker("done") + "\n");
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_request(BOUNDARY, {file_part("clip.mp4")})));
  ASSERT_TRUE(wait_for_file(marker("pid")));
  const int pid = std::stoi(read_text(marker("pid")));
  const std::string chunk(1 << 20, 'n');
  for (int i = 0; i < 64 && conn.send_all(chunk); ++i) {
  }
  EXPECT_TRUE(eventually([&] { return !tarnquill::testing::process_alive(pid); }, 10s)) << "ffmpeg runs on";
  if (tarnquill::testing::process_alive(pid)) tarnquill::testing::kill_process(pid);
  EXPECT_TRUE(conn.wait_closed(10s));
  EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));
  EXPECT_FALSE(fs::exists(marker("done")));
  sandbox.configure("");
  EXPECT_EQ(convert({file_part("next.mp4")}).status, 200) << "the gate stayed held";
}

// Sends `head`, then `count` bytes made of `pattern` repeated, then `tail`,
// reading whatever comes back; the server may answer and close at any point.
RawResponse streamed_request(int port, const std::string &head, const std::string &pattern,
                             std::size_t count, const std::string &tail) {
  RawConnection conn(port);
  if (!conn.send_all(head)) return parse_response(conn.read_reply(10s));
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += pattern;
  for (std::size_t sent = 0; sent < count; sent += chunk.size()) {
    if (!conn.send_all(chunk)) return parse_response(conn.read_reply(10s));
  }
  return parse_response(conn.exchange(tail, 20s));
}

TEST_F(Abuse, MalformedMultipartBodies) {
  const std::string type = "multipart/form-data; boundary=" + BOUNDARY;
  const std::string good = multipart_body(BOUNDARY, {file_part("clip.mp4")});
  std::vector<Part> tiny_texts(5000, text_part("quality", "18"));
  std::vector<Part> tiny_nameless(3000, {"filename=\"t.mp4\"", "v", ""});

  struct Case {
    const char *what;
    std::string request;
  };
  const Case cases[] = {
      {"no boundary", post_request("/api/convert", "multipart/form-data", good)},
      {"wrong boundary",
       post_request("/api/convert", "multipart/form-data; boundary=other", good)},
      {"truncated last part", post_request("/api/convert", type, good.substr(0, good.size() - 20))},
      {"cut inside the part head",
       post_request("/api/convert", type, good.substr(0, good.find("filename")))},
      {"part without a name",
       post_request("/api/convert", type,
                    multipart_body(BOUNDARY, {{"filename=\"clip.mp4\"", VIDEO, ""}}))},
      {"part without a disposition",
       post_request("/api/convert", type,
                    "--" + BOUNDARY + "\r\nContent-Type: video/mp4\r\n\r\n" + VIDEO + "\r\n--" +
                        BOUNDARY + "--\r\n")},
      {"thousands of tiny text parts",
       post_request("/api/convert", type, multipart_body(BOUNDARY, tiny_texts))},
      {"thousands of tiny nameless parts",
       post_request("/api/convert", type, multipart_body(BOUNDARY, tiny_nameless))},
      {"over-long request header line",
       "POST /api/convert HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100000, 'a') +
           "\r\nContent-Length: 0\r\n\r\n"},
      {"length beyond any size",
       "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: 99999999999999999999999\r\n\r\n" + good},
      {"bad chunk size",
       "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + good + "\r\n0\r\n\r\n"},
  };
  for (const auto &c : cases) {
    auto res = raw_request(port(), c.request, 20s);
    if (res.status != 0) {
      EXPECT_GE(res.status, 400) << c.what << "\n" << res.head << res.body;
    }
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); })) << c.what;
    EXPECT_EQ(get_status(port(), "/api/check-ffmpeg"), 200) << c.what;
  }
  // Well-formed, but as many uploads as a form may hold: the first one counts, and the rest
  // leave no files behind.
  std::vector<Part> tiny_files(tarnquill::http::MAX_PARTS - 1, file_part("t.mp4", "v"));
  tiny_files.front().content = "first";
  auto res = convert(tiny_files, 20s);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "first");
  expect_clean_and_serving();
}

// Fields and part heads far larger than any accepted value: the server may
// refuse them or skip them, but must not hold them in memory.
TEST_F(Abuse, HugeFieldsStayOutOfMemory) {
  constexpr long ALLOWED_GROWTH_MIB = 64;
  const std::string type = "multipart/form-data; boundary=" + BOUNDARY;
  const std::string prefix = "--" + BOUNDARY + "\r\n";
  const std::string rest = multipart_body(BOUNDARY, {file_part("clip.mp4")});

  struct Case {
    const char *what;
    std::string before;   // the body before the fill
    std::string pattern;  // repeated to make up the fill
    std::size_t size;
    std::string after;  // the body after the fill
  };
  const Case cases[] = {
      {"huge text field", prefix + "Content-Disposition: form-data; name=\"quality\"\r\n\r\n",
       "1", 192u << 20, "\r\n" + rest},
      {"over-long part header line", prefix + "Content-Disposition: form-data; name=\"", "n",
       192u << 20, "\"\r\n\r\nvalue\r\n" + rest},
      {"millions of part header lines",
       prefix + "Content-Disposition: form-data; name=\"file\"; filename=\"a.mp4\"\r\n",
       "X-A: b\r\n", 32u << 20, "\r\nxx\r\n--" + BOUNDARY + "--\r\n"},
  };
  for (const auto &c : cases) {
    std::size_t length = c.before.size() + c.size + c.after.size();
    std::string head = "POST /api/convert HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "Content-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(length) + "\r\n\r\n" + c.before;
    reset_peak_rss();
    long before = peak_rss_mib();
    auto res = streamed_request(port(), head, c.pattern, c.size, c.after);
    long growth = peak_rss_mib() - before;
    if (PEAK_RSS_MEANINGFUL) {
      EXPECT_LT(growth, ALLOWED_GROWTH_MIB) << c.what;
    }
    if (res.status != 0) {
      EXPECT_TRUE(res.status == 200 || res.status >= 400) << c.what;
    }
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); })) << c.what;
  }
  expect_clean_and_serving();
}

// A body that cannot be read to its end leaves the rest of it unread on the
// connection; those bytes must never be taken for requests of their own, so
// the connection ends after the error reply.
TEST_F(Abuse, UnreadBodyIsNeverTakenForRequests) {
  std::string requests;
  while (requests.size() < 64 * 1024) requests += "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head = "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string form = "Content-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n";
  auto with_length = [](const std::string &body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string long_head = "--" + BOUNDARY +
                                "\r\nContent-Disposition: form-data; name=\"" +
                                std::string(64 * 1024, 'n') + "\"\r\n\r\n";
  struct Case {
    const char *what;
    std::string request;
  };
  const Case cases[] = {
      {"form without a boundary",
       head + "Content-Type: multipart/form-data\r\n" + with_length(requests)},
      {"over-long part head", head + form + with_length(long_head + requests)},
      {"bad chunk size", head + form + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + requests},
  };
  for (const auto &c : cases) {
    RawConnection conn(port());
    conn.exchange(c.request, 10s);
    EXPECT_TRUE(conn.wait_closed(4s)) << c.what << ": the connection stayed open";
    const auto &raw = conn.received();
    auto first = raw.find("HTTP/1.1 ");
    if (first != std::string::npos) {
      EXPECT_GE(parse_response(raw).status, 400) << c.what;
      EXPECT_EQ(raw.find("HTTP/1.1 ", first + 1), std::string::npos)
          << c.what << ": body bytes were answered as requests\n" << raw.substr(0, 2000);
    }
  }
  expect_clean_and_serving();
}

// Every header line of a reply is "Name: value" in printable ASCII.
void expect_well_formed_head(const RawResponse &res, const std::string &what) {
  ASSERT_NE(res.status, 0) << what;
  for (const auto &[name, value] : res.headers) {
    EXPECT_FALSE(name.empty()) << what;
    for (char ch : name + value) {
      auto c = static_cast<unsigned char>(ch);
      EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7f))
          << what << ": byte " << static_cast<int>(c) << " in " << name;
    }
  }
}

std::string percent_decode(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST_F(Abuse, FileNamesCannotBreakTheAttachmentHeader) {
  struct Case {
    std::string name;
    std::string download;  // what the browser is to save; empty: not checked
  };
  const std::string long_base(4000, 'L');
  const Case cases[] = {
      {"a\"b.mp4", "a\"b-converted.mp4"},
      {"say \"hi\".mp4", "say \"hi\"-converted.mp4"},
      {"a;b=c.mp4", "a;b=c-converted.mp4"},
      {"x; filename=evil.sh; .mp4", "x; filename=evil.sh; -converted.mp4"},
      {"C:\\dir\\c.mp4", "c-converted.mp4"},
      {"back\\\\slash.mp4", "slash-converted.mp4"},
      {"ctl\x01\x07\x1f\x7f.mp4", ""},
      {"tab\there.mp4", ""},
      {"lone\rcr.mp4", ""},
      {"lone\nlf.mp4", ""},
      {"bad\xff\xfe utf8.mp4", ""},
      {"cut\xe6\x98.mp4", ""},
      {"영상 파일.mp4", "영상 파일-converted.mp4"},
      {"%22%0D%0A.mp4", "%22%0D%0A-converted.mp4"},
      // Cut so the whole name fits a Windows file name (255 UTF-16 units).
      {long_base + ".mp4", long_base.substr(0, 255 - 14) + "-converted.mp4"},
      {std::string(300, '\xea') + ".mp4", ""},
  };
  for (const auto &c : cases) {
    auto res = convert({file_part(c.name)});
    expect_well_formed_head(res, c.name);
    // A bare quote inside the quoted name makes a head the form parser cannot
    // read: refused as such, never taken apart at the wrong place.
    const bool unreadable =
        res.status == 500 && res.body.find("업로드한 내용을 읽을 수 없습니다.") != std::string::npos;
    ASSERT_TRUE(res.status == 200 || res.status == 400 || unreadable) << c.name << res.body;
    if (res.status != 200) continue;
    EXPECT_EQ(res.body, VIDEO) << c.name;
    int dispositions = 0;
    for (const auto &header : res.headers) dispositions += header.first == "Content-Disposition";
    EXPECT_EQ(dispositions, 1) << c.name;
    auto disposition = res.header("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment", 0), 0u) << c.name << ": " << disposition;
    if (c.download.empty()) continue;
    auto encoded = disposition.find("filename*=UTF-8''");
    ASSERT_NE(encoded, std::string::npos) << disposition;
    auto value = disposition.substr(encoded + 17);
    EXPECT_EQ(percent_decode(value.substr(0, value.find(';'))), c.download) << disposition;
  }
  expect_clean_and_serving();
}

TEST_F(Abuse, FfmpegFaultsGiveErrorReplies) {
  const std::string flood(8u << 20, 'x');
  struct Case {
    const char *what;
    std::string conf;
    std::string error;  // expected "error" text; empty: only checked for being text
  };
  const Case cases[] = {
      {"killed by a signal, silent", "output=none\nsignal=9\n", "ffmpeg 변환 실패"},
      // Not SIGSEGV: a sanitizer build of the fake would report it on stderr.
      {"terminated after writing", "stderr=frame 12\\n\nsignal=15\n", "frame 12\n"},
      {"aborts", "stdout=partial\nsignal=6\n", "partial"},
      // The process layer keeps a bounded part of a flooding log.
      {"floods both streams", "flood_bytes=" + std::to_string(flood.size()) + "\nexit=1\n", ""},
      {"invalid UTF-8 on stderr", "stderr=bad \\xff\\xfe \\xc3(\nexit=1\n", ""},
      {"invalid UTF-8 on stdout only", "stdout=\\xe6\\x98\nexit=1\n", ""},
      {"success without output", "output=delete\n", "변환된 파일이 생성되지 않았습니다."},
  };
  for (const auto &c : cases) {
    sandbox.configure(c.conf);
    auto res = convert({file_part("clip.mp4")}, 30s);
    ASSERT_EQ(res.status, 500) << c.what << "\n" << res.head;
    nlohmann::json reply;
    ASSERT_NO_THROW(reply = nlohmann::json::parse(res.body)) << c.what;
    EXPECT_EQ(reply["success"], false) << c.what;
    ASSERT_TRUE(reply["error"].is_string()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error) << c.what;
    }
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); })) << c.what;
  }
  sandbox.configure("");
  expect_clean_and_serving();
}

TEST_F(Abuse, UnwritableTemporaryDirectory) {
  auto settings = sandbox.settings();
#ifdef _WIN32
  // A directory's attributes do not keep files out on Windows; a path through
  // a regular file does.
  const auto file = fs::path(sandbox.root()) / "not-a-directory";
  std::ofstream(file) << "x";
  settings.temp_dir = (file / "tmp").string();
#else
  // Not even root may create files in /proc.
  settings.temp_dir = "/proc";
#endif
  LocalServer proc_server(settings);
  auto res = raw_request(proc_server.port(), convert_request(BOUNDARY, {file_part("clip.mp4")}));
  EXPECT_EQ(res.status, 500) << res.head << res.body;
  nlohmann::json reply;
  ASSERT_NO_THROW(reply = nlohmann::json::parse(res.body));
  EXPECT_EQ(reply["success"], false);
  expect_clean_and_serving();
}

// A temporary folder that does not exist (TMP naming a folder since deleted):
// the reply names it and says what to do.
TEST_F(Abuse, MissingTemporaryFolderIsNamed) {
  auto settings = sandbox.settings();
  settings.temp_dir = tarnquill::platform::join_path(sandbox.root(), "없는 폴더");
  LocalServer missing_server(settings);
  auto res =
      raw_request(missing_server.port(), convert_request(BOUNDARY, {file_part("clip.mp4")}));
  EXPECT_EQ(res.status, 500) << res.head << res.body;
  nlohmann::json reply;
  ASSERT_NO_THROW(reply = nlohmann::json::parse(res.body));
  const auto error = reply.value("error", "");
  EXPECT_NE(error.find("임시 폴더 \"" + settings.temp_dir + "\"가 없습니다."), std::string::npos)
      << error;
  EXPECT_NE(error.find("다시 시작하세요"), std::string::npos) << error;
  expect_clean_and_serving();
}

// Probes are not serialised: many at once, beside a conversion that holds the
// gate, all answer.
TEST_F(Abuse, ConcurrentProbesBesideAConversion) {
  sandbox.configure("sleep_ms=600\n");
  auto conversion = std::async(std::launch::async, [&] { return convert({file_part("c.mp4")}); });
  std::vector<std::future<int>> probes;
  for (int i = 0; i < 16; ++i) {
    probes.push_back(std::async(std::launch::async,
                                [&] { return get_status(port(), "/api/check-ffmpeg"); }));
  }
  for (auto &p : probes) EXPECT_EQ(p.get(), 200);
  EXPECT_EQ(conversion.get().status, 200);
  sandbox.configure("");
  expect_clean_and_serving();
}

}  // namespace
