// The life of one connection on a real socket, through the application served
// in-process: framing by RFC 9112, bounds on what a chunked body may make the
// server hold, the deadlines of the head and of slow bodies, what refused
// connections cost, one connection through every phase, and an acceptor that
// runs out of descriptors. Deadlines are shortened in the settings.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/eventually.h"
#include "support/local_server.h"
#include "support/raw_http.h"
#include "support/served_app.h"

namespace {

using namespace tarnquill::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string BOUNDARY = "connBoundary9";
const std::string FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY;
const std::string FAVICON = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";

std::vector<int> statuses(const std::string &raw) {
  std::vector<int> found;
  for (auto at = raw.find("HTTP/1."); at != std::string::npos; at = raw.find("HTTP/1.", at + 1)) {
    found.push_back(std::atoi(raw.c_str() + at + 9));
  }
  return found;
}

std::string form(const std::string &content) {
  return multipart_body(BOUNDARY, {{"name=\"file\"; filename=\"clip.mp4\"", content, ""}});
}

// `body` in chunks of `size` bytes, with the last chunk and no trailers.
std::string chunked(const std::string &body, std::size_t size) {
  std::string out;
  char line[32];
  for (std::size_t at = 0; at < body.size(); at += size) {
    const auto piece = body.substr(at, size);
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += line + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

using Connection = ServedApp;

// Framing that cannot be trusted is answered 400 and the connection ends, so
// nothing that follows is taken for a request; sound framing is served.
TEST_F(Connection, FramingByTheRfc) {
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<int> replies;  // in order; the connection then ends
  };
  const std::string next = FAVICON;
  const Case cases[] = {
      {"coding gzip", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       {400}},
      {"chunked, then gzip",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next,
       {400}},
      {"identity", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + next,
       {400}},
      {"chunked in HTTP/1.0",
       "GET /favicon.ico HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {400}},
      {"chunked and a length",
       "POST /api/convert HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n" + next,
       {400}},
      // Codings the server does not decode are not implemented; chunked
      // twice, or one list split over two lines, is judged as one list.
      {"gzip, then chunked",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next,
       {501}},
      {"gzip and chunked on two lines",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n" + next,
       {501}},
      {"chunked twice",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" +
           next,
       {400}},
      {"chunked with empty list elements",
       "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked ,\r\nConnection: close\r\n\r\n"
       "0\r\n\r\n",
       {204}},
      // A target in absolute form is routed by its path.
      {"absolute form",
       "GET http://x/favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET HTTP://x:5001/favicon.ico?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {204, 204}},
      {"absolute form, no such path", "GET http://x/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {404}},
      // A refused POST ends its connection, even with no body behind it.
      {"POST without a body", "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + next,
       {400}},
      {"POST to no route", "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + next, {404}},
      {"HTTP/1.1 without Host", "GET /favicon.ico HTTP/1.1\r\n\r\n" + next, {400}},
      {"two Host lines", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + next, {400}},
      {"HTTP/1.0 without Host", "GET /favicon.ico HTTP/1.0\r\n\r\n", {204}},
      {"empty lines before the request line",
       "\r\n\r\n\nGET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
       "\r\nGET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {204, 204}},
      {"a chunked body that is no chunked body",
       "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM_TYPE +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + next,
       {400}},
  };
  for (const auto &c : cases) {
    RawConnection conn(port());
    EXPECT_TRUE(conn.exchange_to_end(c.bytes, 10s)) << c.what << ": the connection stayed open";
    EXPECT_EQ(statuses(conn.received()), c.replies) << c.what << "\n" << conn.received();
  }
  EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); }));
  EXPECT_EQ(get_status(port(), "/favicon.ico"), 204);
}

// One client's idle sockets, however many, can neither fill the server nor
// keep another client out: each takes the place of its client's longest idle
// one, and a request from another address is answered at once.
TEST_F(Connection, OneClientCannotHoldEverySlot) {
  serve([](auto &s) { s.template_dir = std::string(TQ_SOURCE_DIR) + "/templates"; });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RawConnection other(port(), 30s, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  auto res = parse_response(other.exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s));
  EXPECT_EQ(res.status, 200);
  // The first client too is served on a new connection.
  EXPECT_EQ(get_status(port(), "/favicon.ico"), 204);
  // Its oldest sockets made room; its newest ones are still open.
  EXPECT_TRUE(idle.front()->wait_closed(10s));
  EXPECT_FALSE(idle.back()->wait_closed(200ms));
}

// "100 Continue" is for HTTP/1.1 clients; an HTTP/1.0 client that asks still
// gets none, and its upload is served.
TEST_F(Connection, NoContinueForHttp10) {
  const auto body = form("ten");
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all("POST /api/convert HTTP/1.0\r\nContent-Type: " + FORM_TYPE +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nExpect: 100-continue\r\n\r\n"));
  conn.read_reply(500ms);
  EXPECT_EQ(conn.received(), "") << "an HTTP/1.0 client was sent " << conn.received();
  auto res = parse_response(conn.exchange(body, 10s));
  EXPECT_EQ(res.status, 200) << res.head;
  EXPECT_EQ(res.body, "ten");
}

// A chunked body's size lines and trailers are held to a few KiB: one that
// never ends is refused with 400 long before it could cost memory.
TEST_F(Connection, ChunkLinesAreBounded) {
  const std::string head = "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM_TYPE +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto part = form("v");
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
  struct Case {
    const char *what;
    std::string start;
    char filler;
  };
  const Case cases[] = {
      {"an extension without end", "10;ext=", 'a'},
      {"leading zeros without end", "", '0'},
      {"a trailer without end", size_line + part + "\r\n0\r\nX-Trailer: ", 't'},
  };
  for (const auto &c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send_all(head + c.start));
    // Up to 8 MiB more of the same line, sent while the reply is awaited.
    auto res = parse_response(conn.exchange(std::string(8 << 20, c.filler), 10s));
    EXPECT_EQ(res.status, 400) << c.what << "\n" << res.head;
    EXPECT_EQ(res.header("Connection"), "close") << c.what;
    EXPECT_TRUE(conn.wait_closed(10s)) << c.what;
    EXPECT_TRUE(eventually([&] { return sandbox.temp_entries().empty(); })) << c.what;
  }
  // Many small chunks, each line well within the bound, make a good upload.
  auto res = raw_request(port(), head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n" +
                                     chunked(form(std::string(100000, 'c')), 7));
  EXPECT_EQ(res.status, 200) << res.head;
  EXPECT_TRUE(res.body == std::string(100000, 'c')) << res.body.size() << " bytes";
}

// A body that keeps arriving, however slowly, is never cut: the idle time
// starts again with every byte, for both kinds of body.
TEST_F(Connection, SlowButLivingBodiesAreServed) {
  // The idle time is well above the gaps between pieces even on a loaded
  // machine, and the body takes three times as long.
  serve([](auto &s) { s.limits.body_idle = 1s; });
  const auto body = form(std::string(1500, 's'));
  for (bool chunks : {false, true}) {
    const std::string framing =
        chunks ? "Transfer-Encoding: chunked\r\n"
               : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string wire = chunks ? chunked(body, 64) : body;
    RawConnection conn(port());
    ASSERT_TRUE(conn.send_all("POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " + FORM_TYPE +
                              "\r\n" + framing + "Connection: close\r\n\r\n"));
    // About 3 s in all, well past the idle time, with no gap near it.
    const std::size_t step = wire.size() / 30 + 1;
    bool sent = true;
    for (std::size_t at = 0; at < wire.size() && sent; at += step) {
      sent = conn.send_all(wire.substr(at, step));
      std::this_thread::sleep_for(100ms);
    }
    auto res = parse_response(conn.read_reply(10s));
    EXPECT_EQ(res.status, 200) << (chunks ? "chunked" : "by length") << "\n" << res.head
                               << res.body.substr(0, 300);
    EXPECT_TRUE(res.body == std::string(1500, 's')) << res.body.size() << " bytes";
  }
}

// The head is due within its time of the accept, however the waiting for its
// first byte and the trickling of the rest add up.
TEST_F(Connection, HeadDeadlineCountsFromTheAccept) {
  serve([](auto &s) { s.limits.head_timeout = 2s; });
  RawConnection conn(port());
  const auto connected = Clock::now();
  std::this_thread::sleep_for(1800ms);
  bool closed = false;
  for (char c : std::string("GET /favicon.ico HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz")) {
    if (!conn.send_all(std::string(1, c)) || conn.wait_closed(100ms)) {
      closed = true;
      break;
    }
    if (Clock::now() - connected > 6s) break;
  }
  const auto after = Clock::now() - connected;
  EXPECT_TRUE(closed) << "a trickling head was never cut off";
  // Cut at 2 s; a deadline that started at the first byte would cut at 3.8 s.
  EXPECT_LT(after, 3200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  EXPECT_EQ(statuses(conn.received()), std::vector<int>{});
}

#ifdef __linux__
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A refused request's connection costs the server next to nothing while it
// lingers: the bytes it still sends go to one shared buffer.
TEST_F(Connection, LingeringConnectionsHoldNoBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
#endif
  constexpr int COUNT = 200;
  const auto before = resident_kib();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < COUNT; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(held.back()->send_all(
        "POST /favicon.ico HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nzz"));
  }
  for (auto &conn : held) {
    EXPECT_EQ(parse_response(conn->read_reply(5s)).status, 404);
    EXPECT_TRUE(conn->send_all(std::string(100, 'z')));
  }
  const auto grown_mib = (resident_kib() - before) / 1024;
  // Each used to hold a buffer of 1 MiB.
  EXPECT_LT(grown_mib, 40) << COUNT << " lingering connections";
}
#endif

// One connection through every phase: heads pipelined after each other, an
// upload that asks for "100 Continue", its conversion and reply, then a refused
// body that lingers until the client ends.
TEST_F(Connection, OneConnectionThroughEveryPhase) {
  const auto body = form("phases");
  RawConnection conn(port());
  ASSERT_TRUE(conn.send_all(FAVICON + FAVICON + "POST /api/convert HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                            FORM_TYPE + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    conn.wait_closed(50ms);
    return conn.received().find("100 Continue") != std::string::npos;
  }));
  ASSERT_TRUE(conn.send_all(body));
  ASSERT_TRUE(eventually([&] {
    conn.wait_closed(50ms);
    return conn.received().find("phases") != std::string::npos;
  }));
  ASSERT_TRUE(conn.send_all("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                            std::string(50000, 'r')));
  ASSERT_TRUE(eventually([&] {
    conn.wait_closed(50ms);
    return statuses(conn.received()).size() == 5;
  }));
  EXPECT_EQ(statuses(conn.received()), (std::vector<int>{204, 204, 100, 200, 404}));
  // Lingering: what the client still sends is read, until it ends.
  EXPECT_TRUE(conn.send_all(std::string(50000, 'r')));
  conn.shutdown_write();
  EXPECT_TRUE(conn.wait_closed(5s));
}

#ifndef _WIN32
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of file descriptors, with a connection waiting to be accepted, the
// server waits between tries instead of spinning, and serves it once
// descriptors are free again.
TEST_F(Connection, AcceptBacksOffWithoutDescriptors) {
  // The sanitizers' runtime needs descriptors of its own for its checks (it
  // probes memory through a pipe), and reports false faults without them.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors";
#endif
#endif
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket takes: the
  // server has none left for the accept.
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  std::this_thread::sleep_for(200ms);
  const double cpu = cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double used = cpu_seconds() - cpu;
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(connected);
  EXPECT_LT(used, 0.3) << "CPU seconds in one second without descriptors";

  // The waiting connection is served.
  const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply(64, '\0');
  const auto got = ::recv(client, reply.data(), reply.size(), 0);
  ::close(client);
  ASSERT_GT(got, 0);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204");
}
#endif

}  // namespace
