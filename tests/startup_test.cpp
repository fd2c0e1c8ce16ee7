// The real executables, started from a private copy of the build directory:
// banner, template directory, packaged mode's browser, and a port that cannot
// be had.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include "support/eventually.h"
#include "support/raw_http.h"

#include "support/blackbox.h"

namespace {

using namespace std::chrono_literals;
using tarnquill::testing::Clock;
using tarnquill::testing::Installation;
namespace fs = std::filesystem;

constexpr int PORT = 5001;
const std::string SEPARATOR(60, '=');
const std::string MISSING_LINE =
    "경고: ffmpeg가 설치되어 있지 않습니다. 변환 기능을 사용하려면 ffmpeg를 설치하세요.";
const std::string AVAILABLE_LINE = "ffmpeg 사용 가능";
const std::string ADDRESS_LINE = "브라우저에서 http://127.0.0.1:5001 을 여세요.";
const std::string ALREADY_RUNNING =
    "Tarnquill이 이미 실행 중입니다: http://127.0.0.1:5001\n브라우저에서 이 주소를 여세요.\n";
const std::string PORT_TAKEN = "다른 프로그램이 이 포트를 이미 쓰고 있습니다.";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line break>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void expect_banner(const std::string &out, const std::string &line4) {
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0], SEPARATOR);
  EXPECT_EQ(lines[1], "Tarnquill");
  EXPECT_EQ(lines[2], SEPARATOR);
  EXPECT_EQ(lines[3], line4);
  EXPECT_EQ(lines[4], ADDRESS_LINE);
  EXPECT_EQ(lines[5], "종료하려면 Ctrl+C를 누르거나 이 창을 닫으세요.");
  EXPECT_EQ(lines[6], SEPARATOR);
  EXPECT_EQ(lines[7], "");
  const std::string credit = "제작자 : Quorvane (";
  EXPECT_EQ(lines[8].rfind(credit, 0), 0u) << lines[8];
  EXPECT_GT(lines[8].size(), credit.size() + 1);
  EXPECT_EQ(lines[8].back(), ')');
  EXPECT_EQ(lines[9], "");
}

// The local addresses on which something listens on `port`, as the kernel
// lists them (hex "AABBCCDD").
std::vector<std::string> listening_addresses(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  std::vector<std::string> found;
  char wanted_port[8];
  std::snprintf(wanted_port, sizeof wanted_port, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (state == "0A" && local.substr(colon + 1) == wanted_port) {
      found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

std::string get_body(const std::string &path) {
  tarnquill::testing::Client client("127.0.0.1", PORT);
  client.set_read_timeout(15, 0);
  auto res = client.Get(path.c_str());
  if (!res) return "<no answer>";
  return std::to_string(res->status) + " " + res->body;
}

// An ffmpeg in the installation's ffmpeg_bin that adds a line to the returned
// file at each run (the banner's probe), then waits for the test's word, the
// file "go" in the root: never more than about 10 s, so it cannot outlive a
// failed test whose server died before the probe's limit.
fs::path install_waiting_probe(const Installation &inst) {
  auto log = inst.root() / "probes.log";
  tarnquill::testing::write_script(
      inst.app() / "ffmpeg_bin" / "ffmpeg",
      "printf 'probe\\n' >> '" + log.string() + "'\n"
      "i=0\n"
      "while [ ! -e '" + (inst.root() / "go").string() +
          "' ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n");
  return log;
}

TEST(Startup, BannerWithAndWithoutFfmpeg) {
  for (bool with_ffmpeg : {false, true}) {
    SCOPED_TRACE(with_ffmpeg ? "stub in ffmpeg_bin" : "no ffmpeg anywhere");
    Installation inst;
    if (with_ffmpeg) Installation::install_fake_ffmpeg(inst.app() / "ffmpeg_bin" / "ffmpeg");
    auto server = inst.start("tarnquill");
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
    // Served while the probe runs: the banner's end follows it.
    tarnquill::testing::eventually([&] { return lines_of(server->std_out()).size() >= 10; }, 20s);
    expect_banner(server->std_out(), with_ffmpeg ? AVAILABLE_LINE : MISSING_LINE);
  }
}

// Lines 1-3 show while the probe runs, and the port is served by then (a
// second start asking who holds it gets its answer at once); the rest of the
// banner follows the probe, which runs exactly once at start.
TEST(Startup, BannerHeadShowsWhileTheProbeRuns) {
  Installation inst;
  const auto log = install_waiting_probe(inst);
  auto server = inst.start("tarnquill");
  ASSERT_TRUE(tarnquill::testing::wait_for_file(log, 10s));
  EXPECT_EQ(get_body("/favicon.ico"), "204 ");
  EXPECT_EQ(server->std_out(), SEPARATOR + "\nTarnquill\n" + SEPARATOR + "\n");
  tarnquill::testing::write_file(inst.root() / "go", "go");
  ASSERT_TRUE(tarnquill::testing::eventually(
      [&] { return lines_of(server->std_out()).size() >= 10; }, 20s))
      << server->std_out();
  expect_banner(server->std_out(), AVAILABLE_LINE);
  EXPECT_EQ(tarnquill::testing::read_file(log), "probe\n");
}

// Started alone from a folder without the page (as Explorer runs an exe
// opened inside a zip): the banner says to unpack the whole zip and where the
// program runs, and "/" serves a page that says the same.
TEST(Startup, BannerSaysWhenThePageIsMissing) {
  Installation inst;
  fs::remove_all(inst.app() / "templates");
  auto server = inst.start("tarnquill");
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
  ASSERT_TRUE(tarnquill::testing::eventually(
      [&] { return server->std_out().find("제작자") != std::string::npos; }, 20s));
  const auto out = server->std_out();
  EXPECT_NE(out.find("경고: 프로그램의 페이지 파일(templates\\index.html)이 없습니다. 압축 파일(zip)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("지금 실행 중인 위치: " + inst.app().string() + "\n"), std::string::npos)
      << out;
  const auto page = get_body("/");
  EXPECT_EQ(page.rfind("500 <!doctype html>", 0), 0u) << page;
  EXPECT_NE(page.find("압축 파일 전체를 폴더에 푼 다음"), std::string::npos);
}

TEST(Startup, TemplateDirectory) {
  struct Case {
    const char *what;
    const char *executable;
    const char *bundle;  // nullptr: no bundle; "": empty bundle; "file", "dir"
    const char *served;
  };
  const Case cases[] = {
      {"plain mode", "tarnquill", nullptr, "beside"},
      // The zip carries the page in bundle/ for both executables.
      {"plain mode, bundle with templates", "tarnquill", "dir", "bundle"},
      {"plain mode, bundle holds a file named templates", "tarnquill", "file", "beside"},
      {"packaged without a bundle", "tarnquill-app", nullptr, "beside"},
      {"packaged, bundle without templates", "tarnquill-app", "", "beside"},
      {"packaged, bundle holds a file named templates", "tarnquill-app", "file", "beside"},
      {"packaged, bundle with templates", "tarnquill-app", "dir", "bundle"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    tarnquill::testing::write_file(inst.app() / "templates" / "index.html", "beside");
    // The working directory holds a page too; it must never be the one served.
    tarnquill::testing::write_file(inst.root() / "templates" / "index.html", "working directory");
    if (c.bundle != nullptr) {
      fs::create_directories(inst.app() / "bundle");
      if (std::string(c.bundle) == "file") {
        tarnquill::testing::write_file(inst.app() / "bundle" / "templates", "bundle");
      } else if (std::string(c.bundle) == "dir") {
        tarnquill::testing::write_file(inst.app() / "bundle" / "templates" / "index.html", "bundle");
      }
    }
    auto server = inst.start(c.executable);
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
    EXPECT_EQ(get_body("/"), std::string("200 ") + c.served);
  }
}

// Packaged mode prints nothing, runs no probe at start, and opens the browser
// once, about 1.8 s after start, on the loopback address.
TEST(Startup, PackagedModeOpensTheBrowserOnce) {
  Installation inst;
  auto browser = inst.record_browser();
  auto probes = inst.root() / "probes.log";
  tarnquill::testing::write_script(inst.app() / "ffmpeg_bin" / "ffmpeg",
                                   "printf 'probe\\n' >> '" + probes.string() + "'\nexit 0\n");
  auto server = inst.start("tarnquill-app");
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
  // How soon after the delay is a timed goal (bench/); here: not before it.
  ASSERT_TRUE(tarnquill::testing::wait_for_file(browser, 30s));
  const double opened_after = tarnquill::testing::seconds_since(server->started());
  EXPECT_GT(opened_after, 1.5);
  EXPECT_TRUE(tarnquill::testing::holds_for(
      [&] { return tarnquill::testing::read_file(browser) == "1|http://127.0.0.1:5001\n"; },
      1500ms))
      << tarnquill::testing::read_file(browser);
  EXPECT_FALSE(fs::exists(probes));
  EXPECT_EQ(get_body("/favicon.ico"), "204 ");
  EXPECT_EQ(server->std_out(), "");
  EXPECT_EQ(server->std_err(), "");
  EXPECT_TRUE(server->running());
}

// Another program on port 5001, silent or answering HTTP as itself: the
// reason on stderr, in Korean with the system's words, and a non-zero exit
// status; no banner, no browser. SO_REUSEPORT on the other listener does not
// let us share the port.
TEST(Startup, PortTakenEndsStartWithTheReason) {
  struct Case {
    const char *what;
    const char *executable;
    bool reuse_port;
    bool answers;  // the holder replies to HTTP (404), as a web server would
  };
  const Case cases[] = {
      {"plain mode", "tarnquill", false, false},
      {"plain mode, holder with SO_REUSEPORT", "tarnquill", true, false},
      {"plain mode, holder is another web server", "tarnquill", false, true},
      {"packaged mode", "tarnquill-app", false, false},
      {"packaged mode, holder is another web server", "tarnquill-app", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    auto browser = inst.record_browser();
    tarnquill::testing::Listener holder(PORT, c.reuse_port);
    std::atomic<bool> done{false};
    std::thread web;
    if (c.answers) {
      web = std::thread([&] {
        while (!done) {
          pollfd p{holder.fd(), POLLIN, 0};
          if (::poll(&p, 1, 50) != 1) continue;
          int conn = ::accept(holder.fd(), nullptr, nullptr);
          if (conn < 0) continue;
          char buf[1024];
          (void)::recv(conn, buf, sizeof buf, 0);
          const std::string reply =
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
          (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(conn);
        }
      });
    }
    auto server = inst.start(c.executable);
    auto status = server->wait_exit(15s);
    done = true;
    if (web.joinable()) web.join();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "ended by a signal";
    EXPECT_EQ(server->std_err(), "포트 5001에서 서버를 시작할 수 없습니다: " + PORT_TAKEN +
                                     " (Address already in use)\n");
    EXPECT_EQ(server->std_out(), "");
    // Past the browser delay: the browser never opens for a server that
    // could not start.
    EXPECT_TRUE(tarnquill::testing::holds_for(
        [&] { return !fs::exists(browser); },
        std::string(c.executable) == "tarnquill" ? 0ms : 2500ms));
  }
}

// A second start while Tarnquill runs leads to the running one and ends with
// 0: the console program says where it runs, the packaged one opens the
// browser on it at once. The first is untouched.
TEST(Startup, SecondStartFindsTheFirst) {
  Installation inst;
  auto browser = inst.record_browser();
  auto first = inst.start("tarnquill");
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, first.get())) << first->std_err();
  // Every IPv4 interface, not only the loopback address.
  EXPECT_EQ(listening_addresses(PORT), std::vector<std::string>{"00000000"});

  auto second = inst.start("tarnquill");
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second->std_out(), ALREADY_RUNNING);
  EXPECT_EQ(second->std_err(), "");
  EXPECT_FALSE(fs::exists(browser));

  auto packaged = inst.start("tarnquill-app");
  status = packaged->wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // It ended, which a first start never does: it took the way back to the
  // running one (how soon is a timed goal, not a test's).
  EXPECT_EQ(packaged->std_out(), "");
  EXPECT_EQ(packaged->std_err(), "");
  ASSERT_TRUE(tarnquill::testing::wait_for_file(browser, 5s));
  EXPECT_EQ(tarnquill::testing::read_file(browser), "1|http://127.0.0.1:5001\n");

  EXPECT_TRUE(first->running());
  EXPECT_EQ(get_body("/favicon.ico"), "204 ");
  EXPECT_EQ(get_body("/api/about").substr(0, 26), R"(200 {"program":"Tarnquill")");
}

// A second start while the first still runs its banner's probe (the port held
// and served) finds the first at once.
TEST(Startup, SecondStartDuringTheFirstsProbe) {
  Installation inst;
  const auto log = install_waiting_probe(inst);
  auto first = inst.start("tarnquill");
  ASSERT_TRUE(tarnquill::testing::wait_for_file(log, 10s));
  auto second = inst.start("tarnquill");
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second->std_out(), ALREADY_RUNNING);
  EXPECT_FALSE(fs::exists(inst.root() / "go")) << "the first's probe was still running";
  tarnquill::testing::write_file(inst.root() / "go", "go");
  EXPECT_TRUE(first->running());
}

// What a forced end left in the temporary folder goes at the next start, once
// that start holds the port, and nothing else goes; a start that cannot have
// the port (another copy may be converting) deletes nothing, and neither does
// one that has it while a copy in another network converts with files in the
// same folder (written lately, so kept).
TEST(Startup, LeftoversOfAForcedEndGoOnceThePortIsHeld) {
  Installation inst;
  const auto tmp = inst.root() / "tmp";
  fs::create_directories(tmp);
  const std::vector<std::string> ours = {"tarnquill-Ab12Cd.mkv", "tarnquill-x9Y8z7.mp4"};
  const std::vector<std::string> others = {"keep-me.mkv", "tarnquill-Ab12Cd.txt",
                                           "tarnquill-notours.mp4"};
  const std::vector<std::string> live = {"tarnquill-Li1ve2.webm"};
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  for (const auto &name : ours) tarnquill::testing::write_file(tmp / name, "left");
  for (const auto &name : others) tarnquill::testing::write_file(tmp / name, "other");
  for (const auto &name : ours) fs::last_write_time(tmp / name, long_ago);
  for (const auto &name : others) fs::last_write_time(tmp / name, long_ago);
  for (const auto &name : live) tarnquill::testing::write_file(tmp / name, "converting");
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(tmp)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto before = names();
  tarnquill::testing::StartOptions options;
  options.env = tarnquill::testing::environment_with_path(inst.bin().string());
  options.env->push_back("TMPDIR=" + tmp.string());
  {
    tarnquill::testing::Listener holder(PORT, false);
    auto refused = inst.start("tarnquill", options);
    ASSERT_TRUE(refused->wait_exit(15s).has_value());
    EXPECT_EQ(names(), before) << "a start without the port deleted files";
  }
  auto server = inst.start("tarnquill", options);
  ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
  auto expected = others;
  expected.insert(expected.end(), live.begin(), live.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// Ctrl+C, or closing the console, ends a plain-mode server.
TEST(Startup, ConsoleSignalsEndThePlainServer) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Installation inst;
    auto server = inst.start("tarnquill");
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server.get())) << server->std_err();
    ::kill(server->pid(), sig);
    auto status = server->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    // Freed with the process; waited for, since once, under load, the port
    // still answered right after the end.
    EXPECT_TRUE(tarnquill::testing::eventually([] { return !tarnquill::testing::port_open(PORT); }));
  }
}

}  // namespace
