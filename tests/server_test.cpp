// The server layer on a real socket, through the application served in-process:
// its limits (head size, deadlines, idle connections, the connection cap),
// refusals sent before the body, the download sent from the output file, and
// the progress route in every phase. Deadlines are shortened in the settings.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/local_server.h"
#include "support/raw_http.h"
#include "support/served_app.h"

namespace {

using namespace tarnquill::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string BOUNDARY = "srvBoundary42";
const std::string FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY;

// The head of a conversion request whose body is `length` bytes long.
std::string convert_head(std::uint64_t length, const std::string &extra = "") {
  return "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM_TYPE +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string file_part_head(const std::string &name) {
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

json progress(int port) {
  auto res = raw_request(port, "GET /api/progress HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 200) << res.head;
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  return json::parse(res.body, nullptr, false);
}

class Server : public ServedApp {
 protected:
  // With forward slashes: the fake's settings read "\t" and the like as escapes.
  std::string marker(const std::string &name) const {
    return (fs::path(sandbox.root()) / name).generic_string();
  }
};

// Heads beyond 32 KiB are refused and the connection ends: 414 for a request
// line without end, 431 for header lines, however they are split.
TEST_F(Server, OverLongHeadsAreRefused) {
  struct Case {
    const char *what;
    std::string request;
    int status;
  };
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"request line", "GET /" + std::string(40 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"one header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(40 * 1024, 'a') + "\r\n\r\n",
       431},
      {"many header lines", "GET / HTTP/1.1\r\n" + many + "\r\n", 431},
  };
  for (const auto &c : cases) {
    RawConnection conn(port());
    auto res = parse_response(conn.exchange(c.request, 10s));
    EXPECT_EQ(res.status, c.status) << c.what << "\n" << res.head;
    EXPECT_EQ(res.header("Connection"), "close") << c.what;
    EXPECT_TRUE(conn.wait_closed(10s)) << c.what;
  }
  // Just under the limit is fine.
  auto res = raw_request(port(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nX-Long: " +
                                     std::string(30 * 1024, 'a') + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.status, 204);
}

// A head that trickles in is cut off at its deadline; an idle keep-alive
// connection is closed after its own; neither holds anything else up.
TEST_F(Server, DeadlinesCloseSlowAndIdleConnections) {
  serve([](auto &s) {
    s.limits.head_timeout = 600ms;
    s.limits.keep_alive = 300ms;
  });
  RawConnection slow(port());
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz")) {
    if (!slow.send_all(std::string(1, c))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - started > 5s) break;
  }
  EXPECT_TRUE(closed || slow.wait_closed(3s)) << "a trickling head was not cut off";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(parse_response(slow.received()).status, 0) << "a cut-off head got a reply";

  RawConnection idle(port());
  auto first = parse_response(idle.exchange("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 5s));
  EXPECT_EQ(first.status, 204);
  EXPECT_TRUE(idle.wait_closed(3s)) << "an idle keep-alive connection stayed open";

  // Requests that follow each other on one connection are all served.
  RawConnection busy(port());
  ASSERT_TRUE(busy.send_all("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(busy.wait_closed(5s));
  const auto &both = busy.received();
  EXPECT_NE(both.find("HTTP/1.1 204", both.find("HTTP/1.1 204") + 1), std::string::npos) << both;
}

// A conversion's reply keeps the connection for the next request, as every
// other reply does.
TEST_F(Server, ConversionsFollowEachOtherOnOneConnection) {
  const auto body = multipart_body(BOUNDARY, {{"name=\"file\"; filename=\"a.mp4\"", "one", ""}});
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_head(body.size()) + body + convert_head(body.size()) + body +
                            "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(conn.wait_closed(20s));
  const auto &raw = conn.received();
  std::vector<std::string> statuses;
  for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(raw.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "204"})) << raw;
}

// An upload far larger than what the writer holds back arrives whole, byte
// for byte, however often the socket waits for the disk meanwhile.
TEST_F(Server, LargeUploadArrivesWhole) {
  std::string content(128 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  const auto body = multipart_body(BOUNDARY, {{"name=\"file\"; filename=\"big.mp4\"", content, ""}});
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_head(body.size(), "Connection: close\r\n") + body));
  EXPECT_TRUE(conn.wait_closed(120s));
  auto res = parse_response(conn.received());
  ASSERT_EQ(res.status, 200) << res.head;
  EXPECT_EQ(res.body.size(), content.size());
  EXPECT_TRUE(res.body == content) << "the download differs from the upload";
}

// At the cap a new connection takes the place of the one idle the longest.
TEST_F(Server, ConnectionCap) {
  serve([](auto &s) {
    s.limits.max_connections = 4;
    s.limits.keep_alive = 60s;  // the four stay however slow the machine
  });
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    // A head begun counts as idle too, from its last bytes.
    if (i == 0) {
      ASSERT_TRUE(held.back()->send_all("GET /fav"));
    }
  }
  EXPECT_EQ(get_status(port(), "/favicon.ico", 5s), 204);
  EXPECT_TRUE(held[0]->wait_closed(5s)) << "the longest idle connection was kept";
  EXPECT_FALSE(held[3]->wait_closed(200ms));
}

// A body that stops arriving ends its request: the reply says the upload did
// not arrive whole, and nothing is left behind.
TEST_F(Server, StalledBodyEndsItsRequest) {
  serve([](auto &s) { s.limits.body_idle = 500ms; });
  const auto part = file_part_head("clip.mp4") + std::string(100000, 'v');
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_head(10 * 1024 * 1024) + part));
  auto res = parse_response(conn.read_reply(10s));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::parse(res.body, nullptr, false),
            json({{"success", false}, {"error", "업로드를 끝까지 받지 못했습니다. 다시 시도해 주세요."}}));
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));
}

// Refusals decided on the head, or on the file part's head, come while the
// body is still on its way, without "100 Continue" when it was asked for.
TEST_F(Server, RefusalsComeBeforeTheBody) {
  const std::uint64_t gib = 1ull << 30;
  {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send_all(convert_head(gib) + file_part_head("clip.mp3") + "some bytes"));
    auto res = parse_response(conn.read_reply(5s));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::parse(res.body, nullptr, false)["error"],
              "지원 형식: WebM, MP4, MOV, AVI, MKV, M4V, OGV");
    EXPECT_EQ(res.header("Connection"), "close");
  }
  EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));

  sandbox.configure("sleep_ms=3000\npid_file=" + marker("pid") + "\n");
  auto running = std::async(std::launch::async, [&] {
    return raw_request(port(), convert_request(BOUNDARY, {{"name=\"file\"; filename=\"a.mp4\"", "x", ""}}), 20s);
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(marker("pid")); }));
  {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send_all(convert_head(gib, "Expect: 100-continue\r\n")));
    auto raw = conn.read_reply(5s);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    auto res = parse_response(raw);
    EXPECT_EQ(res.status, 429) << raw;
    EXPECT_EQ(res.header("Connection"), "close");
    // The rest of the body is read and dropped, then the connection ends.
    EXPECT_TRUE(conn.send_all(std::string(1 << 20, 'z')));
    conn.shutdown_write();
    EXPECT_TRUE(conn.wait_closed(10s));
  }
  {
    // With no body to drop the refusal still ends the connection: what was
    // pipelined behind it is never served.
    RawConnection conn(port());
    EXPECT_TRUE(conn.exchange_to_end(convert_head(0) + "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", 10s));
    auto res = parse_response(conn.received());
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_EQ(conn.received().find("HTTP/1.1 204"), std::string::npos) << conn.received();
  }
  EXPECT_EQ(running.get().status, 200);
}

// A refusal's connection ends once the client stops sending, or after the
// lingering time at the latest.
TEST_F(Server, LingeringCloseIsBounded) {
  serve([](auto &s) {
    s.limits.linger_idle = 300ms;
    s.limits.linger_total = 1500ms;
  });
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_head(1ull << 30) + file_part_head("clip.mp3")));
  EXPECT_EQ(parse_response(conn.read_reply(5s)).status, 400);
  // Silent client: closed after the idle time.
  EXPECT_TRUE(conn.wait_closed(3s));

  RawConnection chatty(port());
  ASSERT_TRUE(chatty.send_all(convert_head(1ull << 30) + file_part_head("clip.mp3")));
  EXPECT_EQ(parse_response(chatty.read_reply(5s)).status, 400);
  const auto started = std::chrono::steady_clock::now();
  const std::string chunk(4096, 'z');
  while (std::chrono::steady_clock::now() - started < 6s && chatty.send_all(chunk)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "lingering had no end";
}

// The download is read from the output file: the bytes are right, and the
// temporary directory is empty while the download is still being read.
TEST_F(Server, DownloadComesFromTheFile) {
  constexpr long SIZE = 48l << 20;
  sandbox.configure("output=fill\noutput_bytes=" + std::to_string(SIZE) + "\n");
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_request(BOUNDARY, {{"name=\"file\"; filename=\"a.mp4\"", "x", ""}})));
  // The head and the first bytes are in; the rest waits in the socket.
  ASSERT_TRUE(eventually([&] {
    conn.read_reply(50ms);
    return conn.received().find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(conn.received().substr(0, 12), "HTTP/1.1 200");
#ifndef _WIN32
  EXPECT_TRUE(sandbox.temp_entries().empty()) << "the output file still has a name";
#endif
  EXPECT_TRUE(conn.wait_closed(120s));
  // Without POSIX delete semantics (Wine) the name goes when the file closes.
  EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));
  auto res = parse_response(conn.received());
  ASSERT_TRUE(res.complete);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(SIZE));
  EXPECT_EQ(res.body.size(), static_cast<std::size_t>(SIZE));
  EXPECT_EQ(res.body.find_first_not_of('o'), std::string::npos);
}

// /api/progress: idle, then every phase of one conversion, with unknown
// figures as null and a percent that never goes back.
TEST_F(Server, ProgressInEveryPhase) {
  EXPECT_EQ(progress(port()), json({{"busy", false}}));

  // Upload: half the body is in.
  sandbox.configure(
      "stderr=Input #0, matroska, from 'in':\\n  Duration: 00:00:10.00, start: 0\\n\n"
      "progress=out_time_us=2500000\\nspeed=2.5x\\nprogress=continue\\n"
      "out_time_us=1000000\\nprogress=continue\\nout_time_us=10000000\\nprogress=end\n"
      "progress_interval_ms=400\npid_file=" + marker("pid") + "\n");
  const std::string content(1 << 20, 'v');
  const auto body = multipart_body(BOUNDARY, {{"name=\"file\"; filename=\"clip.mp4\"", content, ""}});
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_head(body.size()) + body.substr(0, body.size() / 2)));
  json p;
  ASSERT_TRUE(eventually([&] {
    p = progress(port());
    return p.value("uploaded", 0u) >= body.size() / 2;
  }));
  EXPECT_EQ(p["busy"], true);
  EXPECT_EQ(p["phase"], "upload");
  EXPECT_EQ(p["upload_size"], body.size());
  EXPECT_TRUE(p["duration"].is_null());
  EXPECT_TRUE(p["percent"].is_null());
  EXPECT_TRUE(p["eta"].is_null());
  EXPECT_TRUE(p["elapsed"].is_number());
  EXPECT_EQ(p.dump().find("clip"), std::string::npos) << "a file name in the progress";

  // Convert: the reported figures, then a position that goes back.
  ASSERT_TRUE(conn.send_all(body.substr(body.size() / 2)));
  ASSERT_TRUE(eventually([&] {
    p = progress(port());
    return p.value("phase", "") == "convert" && p["position"].is_number();
  }));
  EXPECT_DOUBLE_EQ(p["duration"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(p["position"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(p["percent"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(p["speed"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(p["eta"].get<double>(), 3.0);
  double highest = 0;
  ASSERT_TRUE(eventually([&] {
    p = progress(port());
    if (p["percent"].is_number()) {
      EXPECT_GE(p["percent"].get<double>(), highest);
      highest = p["percent"].get<double>();
    }
    return p.value("phase", "") != "convert";
  }));
  auto res = parse_response(conn.read_reply(20s));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(eventually([&] { return progress(port()) == json({{"busy", false}}); }));
}

// Send phase: while a large download goes out slowly, progress says how much.
TEST_F(Server, ProgressWhileSending) {
  constexpr long SIZE = 64l << 20;
  sandbox.configure("output=fill\noutput_bytes=" + std::to_string(SIZE) + "\n");
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(convert_request(BOUNDARY, {{"name=\"file\"; filename=\"a.mp4\"", "x", ""}})));
  json p;
  ASSERT_TRUE(eventually([&] {
    p = progress(port());
    return p.value("phase", "") == "send";
  }));
  EXPECT_EQ(p["output_size"], SIZE);
  EXPECT_TRUE(p["sent"].is_number());
  EXPECT_LT(p["sent"].get<long>(), SIZE);
  EXPECT_TRUE(conn.wait_closed(120s));
  auto res = parse_response(conn.received());
  EXPECT_EQ(res.body.size(), static_cast<std::size_t>(SIZE));
  EXPECT_TRUE(eventually([&] { return progress(port()) == json({{"busy", false}}); }));
}

// What a refused connection may still send is read and dropped only up to a
// bound: its own share, the share of all lingering connections together, and
// a few connections at once. Past it the connection is read no more, so the
// client's sending stalls, until the lingering time ends it; the client has
// its reply all the same.
TEST_F(Server, LingeringIsBoundedInBytesAndConnections) {
  struct Case {
    const char *what;
    std::size_t per_connection;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {"its own share", 256 * 1024, 1ull << 30},
      {"the share of all", 1ull << 30, 256 * 1024},
  };
  const auto refused = convert_head(1ull << 30) + file_part_head("clip.mp3");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    serve([&](auto &s) {
      s.limits.linger_bytes = c.per_connection;
      s.limits.linger_rate = c.rate;
      s.limits.max_lingering = 1;
      s.limits.linger_total = 1500ms;
    });
    // The first lingers and reads its share; the second is read no more at once.
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 2; ++i) {
      conns.push_back(std::make_unique<RawConnection>(port()));
      conns.back()->set_buffer_sizes(64 * 1024, 64 * 1024);
      ASSERT_TRUE(conns.back()->send_all(refused));
      EXPECT_EQ(parse_response(conns.back()->read_reply(5s)).status, 400);
    }
    const std::string chunk(64 * 1024, 'z');
    for (auto &conn : conns) {
      std::size_t sent = 0;
      while (sent < (64u << 20) && conn->send_all(chunk)) sent += chunk.size();
      EXPECT_LT(sent, 64u << 20) << "lingering read without bound";
      EXPECT_TRUE(conn->wait_closed(10s));
    }
  }
}

// Downloads nobody reads hold their outputs: only so many may be on their way
// at once, and beyond them a conversion is refused as busy until one ends.
TEST_F(Server, UnreadDownloadsAreBounded) {
  constexpr long SIZE = 64l << 20;
  serve([](auto &s) { s.max_downloads = 2; });
  const auto request = convert_request(BOUNDARY, {{"name=\"file\"; filename=\"a.mp4\"", "x", ""}});
  std::vector<std::unique_ptr<RawConnection>> unread;
  for (long i = 0; i < 2; ++i) {
    // Told apart in the progress by their sizes.
    sandbox.configure("output=fill\noutput_bytes=" + std::to_string(SIZE + i) + "\n");
    unread.push_back(std::make_unique<RawConnection>(port()));
    unread.back()->set_buffer_sizes(64 * 1024, 64 * 1024);
    ASSERT_TRUE(unread.back()->send_all(request));
    // Writing the output may take a while on a busy machine under Wine.
    ASSERT_TRUE(eventually([&] {
      auto p = progress(port());
      return p.value("phase", "") == "send" && p.value("output_size", 0l) == SIZE + i;
    }, 120s)) << i;
  }
  sandbox.configure("output=fill\noutput_bytes=" + std::to_string(SIZE) + "\n");
  auto busy = raw_request(port(), request, 20s);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(json::parse(busy.body, nullptr, false)["error"], "다른 변환이 진행 중입니다. 잠시 후 다시 시도해주세요.");
  // One client leaves: its place is free for the next conversion.
  unread.front()->close(true);
  RawConnection next(port());
  ASSERT_TRUE(next.send_all(request));
  EXPECT_TRUE(next.wait_closed(120s));
  auto res = parse_response(next.received());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), static_cast<std::size_t>(SIZE));
}

}  // namespace
