// The page, icon, probe and exit endpoints, the route table and cross-origin
// access: the application served in-process from its settings, and for the
// exit the real executables.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/handlers.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/raw_http.h"
#ifndef _WIN32
#include "support/blackbox.h"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace platform = tarnquill::platform;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

json json_of(const tarnquill::testing::Result &res) {
  if (!res) return "<no answer>";
  return json::parse(res->body, nullptr, false);
}

void expect_cors(const tarnquill::testing::Result &res, const std::string &what) {
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(res->header("Access-Control-Expose-Headers"), "Content-Disposition") << what;
}

void write_file(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  tarnquill::testing::write_file(path, content);
}

// The stub ffmpeg in `dir` under the name the search looks for, driven by
// `conf` (KEY=VALUE lines).
void install_fake_ffmpeg(const fs::path &dir, const std::string &conf = "") {
  const auto exe = dir / std::string(platform::ffmpeg_executable_name());
  fs::create_directories(dir);
  fs::remove(exe);
  fs::copy_file(platform::to_fs_path(TQ_FAKE_FFMPEG), exe);
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  write_file(exe.string() + ".conf", conf);
}

// The application as an installation lays it out: `app` is the executable's
// directory, holding the page in templates/ and ffmpeg in ffmpeg_bin/ with a
// working stub; `bin` stands for PATH (empty at first). Served in-process on a
// free port.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    fs::create_directories(app());
    fs::copy(platform::to_fs_path(std::string(TQ_SOURCE_DIR) + "/templates"), app() / "templates",
             fs::copy_options::recursive);
    fs::create_directories(bin());
    install_fake_ffmpeg(app() / "ffmpeg_bin");
  }

  // The run mode as the program sets it: either mode takes a bundle
  // directory beside the executable.
  // A first probe has the ordinary limit unless one is given.
  void start(bool packaged = false,
             std::chrono::milliseconds probe_limit = tarnquill::converter::PROBE_LIMIT,
             std::optional<std::chrono::milliseconds> first_probe_limit = std::nullopt) {
    server_.reset();
    auto s = sandbox_.settings(platform::from_fs_path(app() / "templates"));
    s.probe_limit = probe_limit;
    s.first_probe_limit = first_probe_limit.value_or(probe_limit);
    s.program_dir = platform::from_fs_path(app() / "a<b>&\"c");
    s.locator.exe_dir = s.locator.script_dir = platform::from_fs_path(app());
    s.locator.packaged = packaged;
    if (fs::is_directory(app() / "bundle")) {
      s.locator.bundle_dir = platform::from_fs_path(app() / "bundle");
    }
    const auto on_path = platform::join_path(platform::from_fs_path(bin()),
                                             platform::ffmpeg_executable_name());
    // PATH holds `bin` alone: the search ends there, found or not (a bare
    // "ffmpeg" would be looked up on this process's PATH).
    s.locator.search_path = [on_path]() -> std::optional<std::string> { return on_path; };
    server_ = std::make_unique<tarnquill::testing::LocalServer>(std::move(s));
  }

  tarnquill::testing::Client client() const {
    tarnquill::testing::Client c("127.0.0.1", server_->port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    return c;
  }

  // A request that reached the exit handler would have ended this process
  // already; this says whether it began to.
  bool stopping() { return server_->app().stopping(); }

  fs::path app() const { return platform::to_fs_path(sandbox_.root()) / "app"; }
  fs::path bin() const { return platform::to_fs_path(sandbox_.root()) / "bin"; }

  tarnquill::testing::Sandbox sandbox_{TQ_FAKE_FFMPEG};
  std::unique_ptr<tarnquill::testing::LocalServer> server_;
};

TEST_F(Endpoints, CrossOriginHeadersOnEveryAnswer) {
  start();
  auto c = client();
  const tarnquill::testing::Headers origin = {{"Origin", "http://elsewhere.example"}};
  expect_cors(c.Get("/", origin), "GET /");
  expect_cors(c.Get("/favicon.ico", origin), "GET /favicon.ico");
  expect_cors(c.Get("/api/check-ffmpeg", origin), "GET /api/check-ffmpeg");
  expect_cors(c.Get("/no/such/path", origin), "GET /no/such/path");
  expect_cors(c.Get("/api/convert", origin), "GET /api/convert");
  expect_cors(c.Post("/api/convert", origin, "x", "text/plain"), "POST /api/convert");
  expect_cors(c.Post("/api/exit", origin, "x", "text/plain"), "POST /api/exit");
  fs::remove(app() / "templates" / "index.html");
  expect_cors(c.Get("/", origin), "GET / without a page");
}

TEST_F(Endpoints, PreflightAnsweredOnAnyPath) {
  start();
  auto c = client();
  const tarnquill::testing::Headers preflight = {{"Origin", "http://elsewhere.example"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}};
  for (const char *path : {"/", "/api/convert", "/api/exit", "/favicon.ico", "/no/such/path"}) {
    SCOPED_TRACE(path);
    auto res = c.Options(path, preflight);
    expect_cors(res, path);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 200);
    EXPECT_LT(res->status, 300);
    EXPECT_NE(res->header("Access-Control-Allow-Methods").find("POST"),
              std::string::npos);
  }
  // A preflight of the exit path does not stop the program.
  EXPECT_TRUE(tarnquill::testing::holds_for([&] { return !stopping(); }, 1s));
}

// Methods and paths outside the table reach no handler: no page, no icon, no
// probe, and the program does not stop.
TEST_F(Endpoints, NothingOutsideTheTableReachesAHandler) {
  start();
  auto c = client();
  auto not_handled = [](const tarnquill::testing::Result &res, const std::string &what) {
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
  EXPECT_TRUE(tarnquill::testing::holds_for([&] { return !stopping(); }, 1s));
}

TEST_F(Endpoints, PageIconAndProbeIgnoreQueryParameters) {
  write_file(app() / "templates" / "index.html", "<p>페이지</p>");
  start();
  auto c = client();
  for (const char *query : {"", "?x=1", "?available=false&ok=1"}) {
    SCOPED_TRACE(query);
    auto page = c.Get((std::string("/") + query).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>페이지</p>");
    EXPECT_EQ(page->header("Content-Type").rfind("text/html", 0), 0u);

    auto icon = c.Get((std::string("/favicon.ico") + query).c_str());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->status, 204);
    EXPECT_EQ(icon->body, "");

    auto probe = c.Get((std::string("/api/check-ffmpeg") + query).c_str());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(json_of(probe)["available"], true);
  }
}

// An ffmpeg that cannot make one of the formats is said to before any upload:
// the format, in Korean, with what it lacks and its version.
TEST_F(Endpoints, ProbeSaysWhichFormatTheFfmpegCannotMake) {
  install_fake_ffmpeg(app() / "ffmpeg_bin",
                      "version_stdout=ffmpeg version 7.1.5 Copyright\\nlibavcodec     61. 19.101\\n\n"
                      "encoders_stdout= V....D libx264 H.264\\n V....D libvpx-vp9 VP9\\n"
                      " A....D aac AAC\\n\n");
  start();
  const auto answer = json_of(client().Get("/api/check-ffmpeg"));
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["version"], "7.1.5");
  ASSERT_EQ(answer["unsupported"].size(), 1u) << answer.dump();
  const auto webm = answer["unsupported"]["webm"].get<std::string>();
  for (const char *part : {"7.1.5", "WebM", "libopus"}) {
    EXPECT_NE(webm.find(part), std::string::npos) << part << ": " << webm;
  }
}

// Every request probes afresh: ffmpeg removed, put on PATH, a file that cannot
// run at an earlier place (a damaged or quarantined ffmpeg.exe), which is
// passed over and named, and one that fails its "-version" alone.
TEST_F(Endpoints, ProbeFollowsTheFilesOnEveryRequest) {
  start();
  auto c = client();
  auto probe = [&] { return json_of(c.Get("/api/check-ffmpeg")); };
  const auto exe = std::string(platform::ffmpeg_executable_name());
  const auto in_bin = platform::from_fs_path(app() / "ffmpeg_bin" / exe);
  const auto on_path = platform::from_fs_path(bin() / exe);
  const auto beside = platform::from_fs_path(app() / exe);
  EXPECT_EQ(probe(), json({{"available", true}, {"version", "fake"}, {"unsupported", json::object()}, {"ffmpeg", in_bin}}));

  // The stand-in for the PATH search names bin's ffmpeg, there or not.
  fs::remove_all(app() / "ffmpeg_bin");
  EXPECT_EQ(probe(), json({{"available", false}, {"skipped", json::array({on_path})}}));

  install_fake_ffmpeg(bin());
  EXPECT_EQ(probe(), json({{"available", true}, {"version", "fake"}, {"unsupported", json::object()}, {"ffmpeg", on_path}}));

  write_file(app() / exe, "not a program");
  fs::permissions(app() / exe, fs::perms::owner_all);
  EXPECT_EQ(probe(), json({{"available", true}, {"version", "fake"}, {"unsupported", json::object()}, {"ffmpeg", on_path}, {"skipped", json::array({beside})}}));

  fs::remove(bin() / exe);
  EXPECT_EQ(probe(), json({{"available", false}, {"skipped", json::array({beside, on_path})}}));

  fs::remove(app() / exe);
  install_fake_ffmpeg(app() / "ffmpeg_bin", "version_exit=1\n");
  EXPECT_EQ(probe(), json({{"available", false}, {"skipped", json::array({in_bin, on_path})}}));
}

// The bundle's ffmpeg is taken first in both run modes, before a broken one in
// ffmpeg_bin; a broken one in the bundle (empty, as a quarantine leaves it)
// hides neither a working one in ffmpeg_bin nor the conversion it runs.
TEST_F(Endpoints, BundleFfmpegIsProbedInBothModes) {
  const auto exe = std::string(platform::ffmpeg_executable_name());
  fs::remove_all(app() / "ffmpeg_bin");
  install_fake_ffmpeg(app() / "bundle");
  write_file(app() / "ffmpeg_bin" / exe, "not a program");
  fs::permissions(app() / "ffmpeg_bin" / exe, fs::perms::owner_all);
  for (bool packaged : {true, false}) {
    SCOPED_TRACE(packaged ? "packaged" : "plain");
    start(packaged);
    EXPECT_EQ(json_of(client().Get("/api/check-ffmpeg")),
              json({{"available", true}, {"version", "fake"}, {"unsupported", json::object()},
                    {"ffmpeg", platform::from_fs_path(app() / "bundle" / exe)}}));
    server_.reset();
  }

  fs::remove_all(app() / "bundle");
  fs::remove_all(app() / "ffmpeg_bin");
  write_file(app() / "bundle" / exe, "");
  fs::permissions(app() / "bundle" / exe, fs::perms::owner_all);
  install_fake_ffmpeg(app() / "ffmpeg_bin");
  start(true);
  EXPECT_EQ(json_of(client().Get("/api/check-ffmpeg")),
            json({{"available", true}, {"version", "fake"}, {"unsupported", json::object()},
                  {"ffmpeg", platform::from_fs_path(app() / "ffmpeg_bin" / exe)},
                  {"skipped", json::array({platform::from_fs_path(app() / "bundle" / exe)})}}));
  const auto res = tarnquill::testing::raw_request(
      server_->port(), tarnquill::testing::convert_request(
                           "b", {{"name=\"file\"; filename=\"clip.mp4\"", "video", ""}}));
  EXPECT_EQ(res.status, 200) << res.body;
}

// Probes that overlap share one run: requests at once are answered after
// about one probe's time, and at most one probe child runs at any moment,
// whoever asks (the probe of a conversion request too, refused or not). A
// probe after the run has ended runs anew.
TEST_F(Endpoints, OverlappingProbesShareOneRun) {
  // With forward slashes: the fake's settings read "\t" and the like as escapes.
  const auto runs = (platform::to_fs_path(sandbox_.root()) / "probe-runs").generic_string();
  install_fake_ffmpeg(app() / "ffmpeg_bin",
                      "version_sleep_ms=1500\nversion_runs_file=" + runs + "\n");
  start();
  const auto asked = Clock::now();
  std::vector<std::thread> requests;
  std::vector<json> answers(8);
  std::vector<int> converts(4, 0);
  for (auto &answer : answers) {
    requests.emplace_back([this, &answer] { answer = json_of(client().Get("/api/check-ffmpeg")); });
  }
  for (auto &status : converts) {
    requests.emplace_back([this, &status] {
      auto res = client().Post("/api/convert", "x", "text/plain");
      status = res ? res->status : -1;
    });
  }
  for (auto &r : requests) r.join();
  for (const auto &answer : answers) EXPECT_EQ(answer["available"], true);
  // Each probed first; then no file (400), or the gate held by another (429).
  for (int status : converts) EXPECT_TRUE(status == 400 || status == 429) << status;
  // Well below twelve probes one after another (18 s), however busy the machine.
  EXPECT_LT(seconds_since(asked), 12.0);

  auto count_runs = [&] {
    std::ifstream in(platform::to_fs_path(runs));
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_NE(line, "overlap") << "two probe children ran at once";
      count += line == "run";
    }
    return count;
  };
  const int shared = count_runs();
  EXPECT_GE(shared, 1);
  EXPECT_LT(shared, 6) << "the overlapping probes did not share";
  EXPECT_EQ(json_of(client().Get("/api/check-ffmpeg"))["available"], true);
  EXPECT_EQ(count_runs(), shared + 1) << "a later probe must run anew";
}

// The probe's limit (5 s in the program, from the settings): an ffmpeg that
// hangs on -version is killed and reported unavailable.
TEST_F(Endpoints, ProbeGivesUpAfterItsLimit) {
  EXPECT_EQ(tarnquill::app::Settings{}.probe_limit, std::chrono::seconds(5));
  install_fake_ffmpeg(app() / "ffmpeg_bin", "version_sleep_ms=9000\n");
  start(false, std::chrono::milliseconds(400));
  auto c = client();
  const auto asked = Clock::now();
  auto res = c.Get("/api/check-ffmpeg");
  const double took = seconds_since(asked);
  EXPECT_EQ(json_of(res)["available"], false);
  EXPECT_GT(took, 0.35);
  EXPECT_LT(took, 8.0) << "waited for the hung ffmpeg (9 s)";
}

// A candidate's first probe gets the longer limit (20 s in the program), as a
// virus scanner may hold a new executable's first start; later probes of it
// have the ordinary one.
TEST_F(Endpoints, FirstProbeOfACandidateHasALongerChance) {
  EXPECT_EQ(tarnquill::app::Settings{}.first_probe_limit, std::chrono::seconds(20));
  install_fake_ffmpeg(app() / "ffmpeg_bin", "version_sleep_ms=1500\n");
  start(false, std::chrono::milliseconds(400), std::chrono::seconds(30));
  auto c = client();
  EXPECT_EQ(json_of(c.Get("/api/check-ffmpeg"))["available"], true);
  EXPECT_EQ(json_of(c.Get("/api/check-ffmpeg"))["available"], false);
}

// The exe started from inside the zip runs alone in a temporary folder: the
// user gets a page that says what to do, never a blank error.
TEST_F(Endpoints, MissingPageSaysWhatToDoAndServingGoesOn) {
  start();
  auto c = client();
  const fs::path page = app() / "templates" / "index.html";
  fs::remove(page);
  auto missing = c.Get("/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(missing->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(missing->body.find(tarnquill::app::MISSING_PAGE_ADVICE), std::string::npos);
  // Where it runs, escaped as HTML.
  EXPECT_NE(missing->body.find("a&lt;b&gt;&amp;&quot;c</code>"), std::string::npos)
      << missing->body;
  EXPECT_NE(missing->body.find("/api/exit"), std::string::npos);
  auto icon = c.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 204);

  fs::create_directory(page);  // something that is no page at all
  auto not_a_file = c.Get("/");
  ASSERT_TRUE(not_a_file);
  EXPECT_EQ(not_a_file->status, 500);

  fs::remove(page);
  write_file(page, "back");
  auto back = c.Get("/");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(back->body, "back");
}

#ifndef _WIN32  // the process ends: the real executables; tests/windows/e2e.sh has them under Wine
// One installation of the real executables with a working stub ffmpeg, on the
// fixed port.
class ExitEndpoint : public ::testing::Test {
 protected:
  static constexpr int PORT = 5001;

  void SetUp() override {
    tarnquill::testing::Installation::install_fake_ffmpeg(inst_.app() / "ffmpeg_bin" / "ffmpeg");
  }
  void start(const std::string &executable) {
    server_ = inst_.start(executable);
    ASSERT_TRUE(tarnquill::testing::wait_for_port(PORT, 20s, server_.get())) << server_->std_err();
  }
  static tarnquill::testing::Client client() {
    tarnquill::testing::Client c("127.0.0.1", PORT);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    return c;
  }

  tarnquill::testing::Installation inst_;
  std::unique_ptr<tarnquill::testing::Background> server_;
};

// GET /api/exit answers at once and the process ends with status 0 about 0.5 s
// later, in both run modes; a second request within that time is answered too;
// query parameters change nothing.
TEST_F(ExitEndpoint, ExitAnswersThenEndsWithStatusZero) {
  for (const char *executable : {"tarnquill", "tarnquill-app"}) {
    for (bool twice : {false, true}) {
      SCOPED_TRACE(std::string(executable) + (twice ? ", two requests" : ""));
      start(executable);
      auto c = client();
      const auto asked = Clock::now();
      auto first = c.Get("/api/exit?status=3");
      expect_cors(first, "GET /api/exit");
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(json_of(first), json({{"ok", true}}));
      if (twice) {
        auto second = client().Get("/api/exit");
        ASSERT_TRUE(second);
        EXPECT_EQ(json_of(second), json({{"ok", true}}));
      }
      auto status = server_->wait_exit(10s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
      // Ended not before the delay; how soon after it is a timed goal, not a
      // test's.
      EXPECT_GT(std::chrono::duration<double>(server_->ended() - asked).count(), 0.35);
      EXPECT_FALSE(tarnquill::testing::port_open(PORT));
    }
  }
}
#endif

}  // namespace
