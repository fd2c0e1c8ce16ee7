// The page, icon, probe and exit endpoints, the route table and cross-origin
// access, on the real executables.

#include <gtest/gtest.h>
#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include "support/blackbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tqtest::Clock;
using tqtest::Installation;
namespace fs = tqtest::fs;

constexpr int PORT = 5001;

tqtest::http::Client client() {
  tqtest::http::Client c("127.0.0.1", PORT);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(30, 0);
  return c;
}

json json_of(const tqtest::http::Result &res) {
  if (!res) return "<no answer>";
  return json::parse(res->body, nullptr, false);
}

void expect_cors(const tqtest::http::Result &res, const std::string &what) {
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(res->get_header_value("Access-Control-Expose-Headers"), "Content-Disposition") << what;
}

// One installation with a working stub ffmpeg, its server running.
class Endpoints : public ::testing::Test {
 protected:
  void start(const std::string &executable = "tarnquill") {
    server_ = inst_.start(executable);
    ASSERT_TRUE(tqtest::wait_for_port(PORT, 20s, server_.get())) << server_->std_err();
  }
  void SetUp() override {
    Installation::install_fake_ffmpeg(inst_.app() / "ffmpeg_bin" / "ffmpeg");
  }

  Installation inst_;
  std::unique_ptr<tqtest::Background> server_;
};

TEST_F(Endpoints, CrossOriginHeadersOnEveryAnswer) {
  start();
  auto c = client();
  const tqtest::http::Headers origin = {{"Origin", "http://elsewhere.example"}};
  expect_cors(c.Get("/", origin), "GET /");
  expect_cors(c.Get("/favicon.ico", origin), "GET /favicon.ico");
  expect_cors(c.Get("/api/check-ffmpeg", origin), "GET /api/check-ffmpeg");
  expect_cors(c.Get("/no/such/path", origin), "GET /no/such/path");
  expect_cors(c.Get("/api/convert", origin), "GET /api/convert");
  expect_cors(c.Post("/api/convert", origin, "x", "text/plain"), "POST /api/convert");
  expect_cors(c.Post("/api/exit", origin, "x", "text/plain"), "POST /api/exit");
  fs::remove(inst_.app() / "templates" / "index.html");
  expect_cors(c.Get("/", origin), "GET / without a page");
}

TEST_F(Endpoints, PreflightAnsweredOnAnyPath) {
  start();
  auto c = client();
  const tqtest::http::Headers preflight = {{"Origin", "http://elsewhere.example"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}};
  for (const char *path : {"/", "/api/convert", "/api/exit", "/favicon.ico", "/no/such/path"}) {
    SCOPED_TRACE(path);
    auto res = c.Options(path, preflight);
    expect_cors(res, path);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 200);
    EXPECT_LT(res->status, 300);
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("POST"),
              std::string::npos);
  }
  // A preflight of the exit path does not stop the program.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(server_->running());
}

// Methods and paths outside the table reach no handler: no page, no icon, no
// probe, and the program does not stop.
TEST_F(Endpoints, NothingOutsideTheTableReachesAHandler) {
  start();
  auto c = client();
  auto not_handled = [](const tqtest::http::Result &res, const std::string &what) {
    ASSERT_TRUE(res) << what;
    EXPECT_TRUE(res->status == 404 || res->status == 405) << what << ": " << res->status;
    EXPECT_EQ(res->body, "") << what;
  };
  not_handled(c.Get("/api/convert"), "GET /api/convert");
  for (const char *path : {"/", "/favicon.ico", "/api/check-ffmpeg", "/api/exit"}) {
    not_handled(c.Post(path, "x", "text/plain"), std::string("POST ") + path);
  }
  // Route paths are fixed texts, not patterns.
  for (const char *path : {"/faviconXico", "/api/exit/", "/api/exitx", "/API/EXIT",
                           "/api/check_ffmpeg", "/index.html"}) {
    not_handled(c.Get(path), std::string("GET ") + path);
  }
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(server_->running());
}

TEST_F(Endpoints, PageIconAndProbeIgnoreQueryParameters) {
  tqtest::write_file(inst_.app() / "templates" / "index.html", "<p>페이지</p>");
  start();
  auto c = client();
  for (const char *query : {"", "?x=1", "?available=false&ok=1"}) {
    SCOPED_TRACE(query);
    auto page = c.Get((std::string("/") + query).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>페이지</p>");
    EXPECT_EQ(page->get_header_value("Content-Type").rfind("text/html", 0), 0u);

    auto icon = c.Get((std::string("/favicon.ico") + query).c_str());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 204);
    EXPECT_EQ(icon->body, "");

    auto probe = c.Get((std::string("/api/check-ffmpeg") + query).c_str());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(json_of(probe), json({{"available", true}}));
  }
}

// Every request probes afresh: ffmpeg removed, replaced by a file that cannot
// run (which hides a working one on PATH), and a working one again.
TEST_F(Endpoints, ProbeFollowsTheFilesOnEveryRequest) {
  start();
  auto c = client();
  auto available = [&] { return json_of(c.Get("/api/check-ffmpeg")); };
  EXPECT_EQ(available(), json({{"available", true}}));

  fs::remove_all(inst_.app() / "ffmpeg_bin");
  EXPECT_EQ(available(), json({{"available", false}}));

  Installation::install_fake_ffmpeg(inst_.bin() / "ffmpeg");
  EXPECT_EQ(available(), json({{"available", true}}));

  tqtest::write_file(inst_.app() / "ffmpeg", "not a program", fs::perms::owner_all);
  EXPECT_EQ(available(), json({{"available", false}}));

  fs::remove(inst_.app() / "ffmpeg");
  Installation::install_fake_ffmpeg(inst_.app() / "ffmpeg_bin" / "ffmpeg", "version_exit=1\n");
  EXPECT_EQ(available(), json({{"available", false}}));
}

// The run mode decides where the search begins: packaged mode takes the
// bundle's ffmpeg first, plain mode never looks there.
TEST_F(Endpoints, RunModeDecidesWhichFfmpegIsProbed) {
  fs::remove_all(inst_.app() / "ffmpeg_bin");
  Installation::install_fake_ffmpeg(inst_.app() / "bundle" / "ffmpeg");
  tqtest::write_file(inst_.app() / "ffmpeg_bin" / "ffmpeg", "not a program",
                     fs::perms::owner_all);
  for (auto [executable, expected] : {std::pair{"tarnquill-app", true},
                                      std::pair{"tarnquill", false}}) {
    SCOPED_TRACE(executable);
    start(executable);
    EXPECT_EQ(json_of(client().Get("/api/check-ffmpeg")), json({{"available", expected}}));
    server_.reset();
  }
}

// Probes are not serialised: requests at once are answered after about one
// probe's time, not one after another.
TEST_F(Endpoints, ProbesRunSideBySide) {
  Installation::install_fake_ffmpeg(inst_.app() / "ffmpeg_bin" / "ffmpeg",
                                    "version_sleep_ms=1500\n");
  start("tarnquill-app");
  const auto asked = Clock::now();
  std::vector<std::thread> requests;
  std::vector<json> answers(4);
  for (auto &answer : answers) {
    requests.emplace_back([&answer] { answer = json_of(client().Get("/api/check-ffmpeg")); });
  }
  for (auto &r : requests) r.join();
  for (const auto &answer : answers) EXPECT_EQ(answer, json({{"available", true}}));
  EXPECT_LT(tqtest::seconds_since(asked), 4.5);
}

// The probe's own limit, 5 s: an ffmpeg that hangs on -version is killed and
// reported unavailable.
TEST_F(Endpoints, ProbeGivesUpAfterItsLimit) {
  Installation::install_fake_ffmpeg(inst_.app() / "ffmpeg_bin" / "ffmpeg",
                                    "version_sleep_ms=9000\n");
  start("tarnquill-app");  // no probe at start
  auto c = client();
  const auto asked = Clock::now();
  auto res = c.Get("/api/check-ffmpeg");
  const double took = tqtest::seconds_since(asked);
  EXPECT_EQ(json_of(res), json({{"available", false}}));
  EXPECT_GT(took, 4.0);
  EXPECT_LT(took, 8.5);
}

TEST_F(Endpoints, MissingPageIsAServerErrorAndServingGoesOn) {
  start();
  auto c = client();
  const fs::path page = inst_.app() / "templates" / "index.html";
  fs::remove(page);
  auto missing = c.Get("/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  auto icon = c.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);

  fs::create_directory(page);  // something that is no page at all
  auto not_a_file = c.Get("/");
  ASSERT_TRUE(not_a_file);
  EXPECT_EQ(not_a_file->status, 500);

  fs::remove(page);
  tqtest::write_file(page, "back");
  auto back = c.Get("/");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, "back");
}

// GET /api/exit answers at once and the process ends with status 0 about 0.5 s
// later, in both run modes; a second request within that time is answered too;
// query parameters change nothing.
TEST_F(Endpoints, ExitAnswersThenEndsWithStatusZero) {
  for (const char *executable : {"tarnquill", "tarnquill-app"}) {
    for (bool twice : {false, true}) {
      SCOPED_TRACE(std::string(executable) + (twice ? ", two requests" : ""));
      start(executable);
      auto c = client();
      const auto asked = Clock::now();
      auto first = c.Get("/api/exit?status=3");
      const double answered = tqtest::seconds_since(asked);
      expect_cors(first, "GET /api/exit");
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(json_of(first), json({{"ok", true}}));
      EXPECT_LT(answered, 0.4);
      if (twice) {
        std::this_thread::sleep_for(150ms);
        auto second = client().Get("/api/exit");
        ASSERT_TRUE(second);
        EXPECT_EQ(json_of(second), json({{"ok", true}}));
      }
      auto status = server_->wait_exit(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
      const double ended = std::chrono::duration<double>(server_->ended() - asked).count();
      EXPECT_GT(ended, 0.35);
      EXPECT_LT(ended, 3.0);
      EXPECT_FALSE(tqtest::port_open(PORT));
    }
  }
}

}  // namespace
