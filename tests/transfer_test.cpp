// Large transfers through the server layer alone, on a real socket, with routes
// of the test's own: a download many pieces long that a slow client reads with
// pauses or leaves half-way, by either way a file goes out; and an upload whose
// receiver holds the socket while it is behind, then resumes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "http/server.h"
#include "platform/socket.h"
#include "platform/tempfile.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace {

namespace fs = std::filesystem;
namespace http = tarnquill::http;
namespace platform = tarnquill::platform;
using namespace tarnquill::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The byte at `offset` of a content whose every 4-byte word holds its own
// offset (little-endian): a piece skipped, sent twice or out of place shows as
// a word that names another place.
char pattern_byte(std::uint64_t offset) {
  const auto word = static_cast<std::uint32_t>(offset & ~std::uint64_t{3});
  return static_cast<char>((word >> (8 * (offset & 3))) & 0xff);
}

std::string pattern(std::uint64_t from, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(from + i);
  return out;
}

// Empty when `got` is the pattern's first `size` bytes, else where it is not.
std::string pattern_fault(std::string_view got, std::size_t size) {
  if (got.size() != size) {
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(size);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (got[i] != pattern_byte(i)) return "the first wrong byte is at " + std::to_string(i);
  }
  return "";
}

class PrivateDir {
 public:
  PrivateDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto dir = fs::temp_directory_path() / ("tq-transfer-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(dir, ec)) path_ = dir.string();
    }
    if (path_.empty()) throw std::runtime_error("cannot make a private directory");
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir &) = delete;
  PrivateDir &operator=(const PrivateDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A bare server on the loopback address, serving on a thread of its own until
// it is stopped or goes away.
class Served {
 public:
  explicit Served(http::Limits limits) : server(limits) {}
  ~Served() { stop(); }
  Served(const Served &) = delete;
  Served &operator=(const Served &) = delete;

  void start() {
    if (auto ec = server.listen("127.0.0.1", 0)) throw std::runtime_error(ec.message());
    thread_ = std::thread([this] { server.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  int port() const { return server.port(); }

  http::Server server;

 private:
  std::thread thread_;
};

// --- Downloads ---------------------------------------------------------------

// What one reply's callbacks reported.
struct Sending {
  std::atomic<std::uint64_t> sent{0};
  std::mutex mutex;
  std::vector<bool> ends;  // each on_done's `whole`

  std::vector<bool> done() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

// The parameter: whether the system's own file send is allowed (Linux).
class Download : public ::testing::TestWithParam<bool> {
 protected:
  // Five of the server's 4 MiB pieces and a part of one more: the read ahead
  // of each piece goes into both of its buffers in turn.
  static constexpr std::size_t PIECE = 4 * MiB;
  static constexpr std::size_t SIZE = 5 * PIECE + 1234;
  static constexpr int SMALL_BUFFER = 64 * 1024;

  void SetUp() override {
    if (GetParam() && !platform::file_send_supported()) {
      GTEST_SKIP() << "this system has no file send of its own";
    }
    http::Limits limits;
    limits.system_file_send = GetParam();
    served_ = std::make_unique<Served>(limits);
    served_->server.get(
        "/file", [this](const http::Request &) { return file_reply(); }, http::Runs::on_worker);
    served_->server.get("/ping", [](const http::Request &) { return http::Response{}; });
    served_->start();
  }

  int port() const { return served_->port(); }

  // The content in a file of its own, as a conversion's output is sent.
  http::Response file_reply() {
    auto file = platform::TempFile::create(dir_.path(), ".bin");
    file.write(content_.data(), content_.size());
    http::Response res;
    res.set_header("Content-Type", "application/octet-stream");
    res.file = file.open_and_unlink();
    auto sending = std::make_shared<Sending>();
    res.on_sent = [sending](std::uint64_t sent) { sending->sent = sent; };
    res.on_done = [sending](bool whole) {
      std::lock_guard lock(sending->mutex);
      sending->ends.push_back(whole);
    };
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(sending));
    return res;
  }

  // The reply to the n-th request of /file, once its handler has run.
  std::shared_ptr<Sending> reply(std::size_t n) {
    std::shared_ptr<Sending> found;
    eventually([&] {
      std::lock_guard lock(mutex_);
      if (replies_.size() > n) found = replies_[n];
      return found != nullptr;
    });
    return found;
  }

  const std::string content_ = pattern(0, SIZE);
  PrivateDir dir_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Sending>> replies_;
  // Last: the server ends before what its handlers use.
  std::unique_ptr<Served> served_;
};

#ifdef __linux__
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::string descriptor_list() {
  std::string out;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    out += entry.path().filename().string() + " -> " +
           fs::read_symlink(entry.path(), ec).string() + "\n";
  }
  return out;
}
#endif

// A client that reads a piece at a time, and now and then nothing for a
// while, gets every byte in its place; the server's send meets a full socket
// over and over meanwhile. The connection then serves its next request.
TEST_P(Download, SlowReaderGetsEveryByte) {
  RawConnection conn(port());
  ASSERT_TRUE(conn.connected());
  conn.set_buffer_sizes(SMALL_BUFFER, SMALL_BUFFER);
  ASSERT_TRUE(conn.send_all("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  conn.read_some(256 * KiB);
  auto sending = reply(0);
  ASSERT_NE(sending, nullptr) << "the handler never ran";
  std::this_thread::sleep_for(300ms);
  // The socket's buffers hold a few MiB at most: the send waits for the client.
  EXPECT_LT(sending->sent.load(), SIZE) << "the whole file fit the socket's buffers";

  const auto head_end = conn.received().find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << "no head came";
  // Never more than the reply: a read that waits beyond it would wait for the
  // keep-alive time to end.
  const auto reply_size = head_end + 4 + SIZE;
  const auto until = Clock::now() + 120s;
  for (int round = 1; conn.received().size() < reply_size && Clock::now() < until; ++round) {
    const auto left = reply_size - conn.received().size();
    if (conn.read_some(std::min<std::size_t>(left, 128 * KiB), 10s) == 0) break;
    std::this_thread::sleep_for(round % 16 == 0 ? 150ms : 2ms);
  }
  const auto first = conn.received();
  auto res = parse_response(first);
  ASSERT_TRUE(res.complete) << first.size() << " bytes came";
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(SIZE));
  EXPECT_EQ(pattern_fault(res.body, SIZE), "");
  EXPECT_TRUE(eventually([&] { return sending->done() == std::vector<bool>{true}; }));
  EXPECT_EQ(sending->sent.load(), SIZE);

  ASSERT_TRUE(conn.send_all("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(conn.wait_closed(10s));
  EXPECT_EQ(parse_response(conn.received().substr(first.size())).status, 200)
      << conn.received().size() - first.size() << " bytes after the first reply: "
      << conn.received().substr(first.size(), 300);
}

// A client that leaves half-way, however it leaves, ends its reply as not
// whole; the file is closed, and the server goes on serving whole downloads.
TEST_P(Download, ClientLeavingMidwayEndsTheReply) {
#ifdef __linux__
  const auto descriptors = open_descriptors();
#endif
  enum class Leaving { close, reset, half_close_then_close };
  struct Case {
    const char *what;
    Leaving leaving;
  };
  const Case cases[] = {
      {"closes with bytes unread", Leaving::close},
      {"resets", Leaving::reset},
      // The server's side is in CLOSE_WAIT when the reset comes.
      {"ends its sending, then closes", Leaving::half_close_then_close},
  };
  std::size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Sending> sending;
    {
      RawConnection conn(port());
      ASSERT_TRUE(conn.connected());
      conn.set_buffer_sizes(SMALL_BUFFER, SMALL_BUFFER);
      ASSERT_TRUE(conn.send_all("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
      conn.read_some(MiB);
      sending = reply(n++);
      ASSERT_NE(sending, nullptr) << "the handler never ran";
      // Until the first piece is out, and for two pieces at most.
      for (std::size_t read = MiB; sending->sent.load() == 0 && read < 2 * PIECE;) {
        read += conn.read_some(MiB);
      }
      if (c.leaving == Leaving::half_close_then_close) {
        // While the reply goes out: the server reads nothing meanwhile.
        conn.shutdown_write();
        conn.read_some(256 * KiB);
      }
      ASSERT_GT(sending->sent.load(), 0u) << "left before the reply began";
      ASSERT_LT(sending->sent.load(), SIZE) << "the whole file fit the socket's buffers";
      conn.close(c.leaving == Leaving::reset);
    }
    EXPECT_TRUE(eventually([&] { return sending->done() == std::vector<bool>{false}; }))
        << "the reply's end was not told, or told as whole";
  }

#ifdef __linux__
  // The files of the replies that ended early are closed, and their
  // connections.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == descriptors; }))
      << open_descriptors() << " open descriptors, " << descriptors << " before:\n"
      << descriptor_list();
#endif

  {
    RawConnection conn(port());
    auto res = parse_response(
        conn.exchange("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 60s));
    ASSERT_TRUE(res.complete);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(SIZE));
    EXPECT_EQ(pattern_fault(res.body, SIZE), "");
  }
  auto sending = reply(n);
  ASSERT_NE(sending, nullptr);
  EXPECT_TRUE(eventually([&] { return sending->done() == std::vector<bool>{true}; }));
  EXPECT_EQ(get_status(port(), "/ping"), 200);
}

// A reply must go out at the floor rate, counted window by window: a reader
// well above it gets every byte over many windows; one that trickles, reading
// a little every few tens of milliseconds so that no step is ever idle for
// long, has its reply ended, and what it held with it.
TEST_P(Download, FloorRateEndsRepliesNobodyReads) {
  struct Case {
    const char *what;
    std::size_t per_read;
    std::chrono::milliseconds pause;
    bool whole;
  };
  const Case cases[] = {
      {"reads on", 128 * KiB, 20ms, true},
      {"trickles", 1, 100ms, false},
  };
  std::size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    http::Limits limits;
    limits.system_file_send = GetParam();
    // A window must carry 768 KiB: the reader that reads on takes that many
    // times over, however long a loaded machine keeps it from its next read.
    limits.send_floor = 256 * KiB;
    limits.send_window = 3s;
    if (!c.whole) limits.send_floor = 4 * MiB;
    Served floor(limits);
    floor.server.get(
        "/file", [this](const http::Request &) { return file_reply(); }, http::Runs::on_worker);
    floor.start();
    RawConnection conn(floor.port());
    ASSERT_TRUE(conn.connected());
    conn.set_buffer_sizes(SMALL_BUFFER, SMALL_BUFFER);
    ASSERT_TRUE(conn.send_all("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto sending = reply(n++);
    ASSERT_NE(sending, nullptr) << "the handler never ran";
    const auto until = Clock::now() + 120s;
    while (sending->done().empty() && Clock::now() < until) {
      if (conn.read_some(c.per_read, 10s) == 0) break;
      std::this_thread::sleep_for(c.pause);
    }
    EXPECT_TRUE(eventually([&] { return sending->done() == std::vector<bool>{c.whole}; }));
    if (c.whole) {
      conn.wait_closed(10s);
      EXPECT_EQ(pattern_fault(parse_response(conn.received()).body, SIZE), "");
    } else {
      EXPECT_LT(sending->sent.load(), SIZE);
      EXPECT_TRUE(conn.wait_closed(10s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SendPaths, Download, ::testing::Values(true, false),
                         [](const auto &test) { return test.param ? "system_send" : "pieces"; });

// --- Uploads held by their receiver -------------------------------------------

// What the receiver of one upload saw; shared with the test's thread.
struct Received {
  std::mutex mutex;
  std::function<void()> resume;
  bool begun = false;
  bool data_before_begin = false;
  std::uint64_t bytes = 0;
  std::uint64_t wrong_at = UINT64_MAX;  // the first byte that is not the pattern's
  std::size_t data_calls = 0;
  std::size_t waits = 0;
  bool waiting = false;             // said Flow::wait, not resumed yet
  std::size_t data_while_waiting = 0;
  bool completed = false, gone = false, destroyed = false;

  // Resumes the upload when it waits; true when it did.
  bool resume_if_waiting() {
    std::function<void()> go;
    {
      std::lock_guard lock(mutex);
      if (!waiting) return false;
      waiting = false;
      go = resume;
    }
    go();
    return true;
  }
};

// An upload that says "wait" every `pause_every` bytes and checks every byte
// against the pattern as it comes.
class HeldUpload final : public http::Upload {
 public:
  HeldUpload(std::shared_ptr<Received> seen, std::uint64_t pause_every)
      : seen_(std::move(seen)), pause_every_(pause_every), next_pause_(pause_every) {}
  ~HeldUpload() override {
    std::lock_guard lock(seen_->mutex);
    seen_->destroyed = true;
  }

  void on_begin(std::function<void()> resume) override {
    std::lock_guard lock(seen_->mutex);
    seen_->resume = std::move(resume);
    seen_->begun = true;
  }

  std::variant<Flow, http::Response> on_data(std::string_view bytes) override {
    std::lock_guard lock(seen_->mutex);
    auto &s = *seen_;
    ++s.data_calls;
    if (!s.begun) s.data_before_begin = true;
    if (s.waiting) ++s.data_while_waiting;
    for (std::size_t i = 0; i < bytes.size() && s.wrong_at == UINT64_MAX; ++i) {
      if (bytes[i] != pattern_byte(s.bytes + i)) s.wrong_at = s.bytes + i;
    }
    s.bytes += bytes.size();
    if (s.bytes < next_pause_) return Flow::more;
    while (next_pause_ <= s.bytes) next_pause_ += pause_every_;
    s.waiting = true;
    ++s.waits;
    return Flow::wait;
  }

  http::Response on_complete() override {
    std::lock_guard lock(seen_->mutex);
    seen_->completed = true;
    http::Response res;
    res.body = std::to_string(seen_->bytes);
    return res;
  }

  http::Response on_stalled() override {
    http::Response res;
    res.status = 500;
    res.close = true;
    return res;
  }

  void on_gone() override {
    std::lock_guard lock(seen_->mutex);
    seen_->gone = true;
  }

 private:
  std::shared_ptr<Received> seen_;
  const std::uint64_t pause_every_;
  std::uint64_t next_pause_;
};

// A POST of `size` pattern bytes to /hold, by its length or in chunks, sent on
// a thread of its own; counts the body bytes the socket has taken.
class Sender {
 public:
  Sender(int port, std::uint64_t size, bool chunked) : conn_(port) {
    // Small buffers on this side: what the client has pushed is near what
    // the server's side holds.
    conn_.set_buffer_sizes(64 * 1024, 64 * 1024);
    thread_ = std::thread([this, size, chunked] { run(size, chunked); });
  }
  ~Sender() { join(); }
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;

  std::uint64_t sent() const { return sent_; }
  bool finished() const { return finished_; }
  // Once everything is sent (or sending failed): the reply.
  RawResponse reply() {
    join();
    return parse_response(conn_.read_reply(30s));
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // An odd size: pieces and chunks lie across the server's reads.
  static constexpr std::size_t PIECE = 65521;

  void run(std::uint64_t size, bool chunked) {
    const std::string framing = chunked ? "Transfer-Encoding: chunked\r\n"
                                        : "Content-Length: " + std::to_string(size) + "\r\n";
    if (!conn_.send_all("POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing +
                        "\r\n")) {
      return;
    }
    for (std::uint64_t at = 0; at < size; at += PIECE) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - at));
      auto bytes = pattern(at, n);
      if (chunked) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        bytes = line + bytes + "\r\n";
      }
      if (!conn_.send_all(bytes)) return;
      sent_ += n;
    }
    if (chunked && !conn_.send_all("0\r\n\r\n")) return;
    finished_ = true;
  }

  RawConnection conn_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The parameter: the body is chunked (else framed by its length).
class HeldUploads : public ::testing::TestWithParam<bool> {
 protected:
  void serve(std::uint64_t pause_every) {
    served_ = std::make_unique<Served>(http::Limits{});
    served_->server.post_upload(
        "/hold",
        [this, pause_every](
            const http::Request &) -> std::variant<http::Response, std::unique_ptr<http::Upload>> {
          return std::make_unique<HeldUpload>(seen_, pause_every);
        });
    served_->server.get("/ping", [](const http::Request &) { return http::Response{}; });
    served_->start();
  }

  // Resumes each wait of the upload soon after it came, from a thread of
  // its own, until the test ends.
  void keep_resuming() {
    resumer_ = std::thread([this] {
      while (!stop_resuming_) {
        seen_->resume_if_waiting();
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  void TearDown() override {
    stop_resuming_ = true;
    if (resumer_.joinable()) resumer_.join();
    // The resume posts to the server's context: no resume once it is gone.
    served_.reset();
  }

  template <typename F>
  auto seen(F f) {
    std::lock_guard lock(seen_->mutex);
    return f(*seen_);
  }

  int port() const { return served_->port(); }

  std::shared_ptr<Received> seen_ = std::make_shared<Received>();
  std::unique_ptr<Served> served_;
  std::atomic<bool> stop_resuming_{false};
  std::thread resumer_;
};

// Until the sender's count stays the same for a while: the socket is full.
bool settles(const Sender &sender) {
  return eventually(
      [&] {
        const auto before = sender.sent();
        std::this_thread::sleep_for(300ms);
        return sender.sent() == before;
      },
      30s);
}

// While the upload waits the server reads nothing more of its socket: the
// client is held back by the socket's buffers, the receiver is given no byte,
// and other connections are served meanwhile. Resumed at every wait, the whole
// body arrives in order.
TEST_P(HeldUploads, ServerStopsReadingWhileTheUploadWaits) {
  constexpr std::uint64_t SIZE = 96 * MiB;
  // The loopback's buffers of both ends hold some MiB; on Linux by default at
  // most 32 MiB (tcp_rmem) on the server's side, 128 KiB on the client's.
  constexpr std::uint64_t BUFFERED = 48 * MiB;
  serve(3 * MiB + 17);
  Sender sender(port(), SIZE, GetParam());
  ASSERT_TRUE(eventually([&] { return seen([](auto &s) { return s.waiting; }); }, 30s));
  const auto at_wait = seen([](auto &s) { return s.bytes; });
  ASSERT_TRUE(settles(sender)) << "the client's sending never stopped";

  EXPECT_EQ(get_status(port(), "/ping"), 200) << "another connection was not served";
  const auto pushed = sender.sent();
  EXPECT_FALSE(sender.finished());
  EXPECT_LT(pushed, SIZE);
  EXPECT_LE(pushed - at_wait, BUFFERED) << pushed << " bytes pushed, " << at_wait << " taken";
  seen([&](auto &s) {
    EXPECT_EQ(s.bytes, at_wait) << "bytes were given while the upload waited";
    EXPECT_EQ(s.data_while_waiting, 0u);
    EXPECT_LT(s.bytes, 3 * MiB + 17 + 1 * MiB) << "read far past the wait";
  });

  keep_resuming();
  auto res = sender.reply();
  EXPECT_TRUE(sender.finished());
  EXPECT_EQ(res.status, 200) << res.head;
  EXPECT_EQ(res.body, std::to_string(SIZE));
  seen([&](auto &s) {
    EXPECT_TRUE(s.begun);
    EXPECT_FALSE(s.data_before_begin) << "on_begin came after body bytes";
    EXPECT_EQ(s.bytes, SIZE);
    EXPECT_EQ(s.wrong_at, UINT64_MAX) << "the first wrong byte is at " << s.wrong_at;
    EXPECT_EQ(s.data_while_waiting, 0u);
    EXPECT_GE(s.waits, SIZE / (3 * MiB + 17));
    EXPECT_TRUE(s.completed);
    EXPECT_FALSE(s.gone);
  });
  EXPECT_TRUE(eventually([&] { return seen([](auto &s) { return s.destroyed; }); }));
}

// Many short waits, each resumed from another thread while the I/O thread
// goes on with other connections: no byte is lost, repeated or reordered.
TEST_P(HeldUploads, ManyShortWaitsLoseNoByte) {
  constexpr std::uint64_t SIZE = 24 * MiB + 5;
  serve(200 * KiB + 3);
  keep_resuming();
  Sender sender(port(), SIZE, GetParam());
  for (int i = 0; i < 20 && !sender.finished(); ++i) EXPECT_EQ(get_status(port(), "/ping"), 200);
  auto res = sender.reply();
  EXPECT_EQ(res.status, 200) << res.head;
  EXPECT_EQ(res.body, std::to_string(SIZE));
  seen([&](auto &s) {
    EXPECT_EQ(s.wrong_at, UINT64_MAX) << "the first wrong byte is at " << s.wrong_at;
    EXPECT_EQ(s.data_while_waiting, 0u);
    // One read may cross two of the waiting points.
    EXPECT_GE(s.waits, SIZE / (200 * KiB + 3) / 2);
  });
}

// A server that stops while an upload waits ends it: the upload is told the
// client is gone and is released, and the client's connection ends.
TEST_P(HeldUploads, StoppingWhileTheUploadWaitsReleasesIt) {
  serve(1 * MiB);
  Sender sender(port(), 64 * MiB, GetParam());
  ASSERT_TRUE(eventually([&] { return seen([](auto &s) { return s.waiting; }); }, 30s));
  served_->stop();
  seen([](auto &s) {
    EXPECT_TRUE(s.gone);
    EXPECT_TRUE(s.destroyed);
    EXPECT_FALSE(s.completed);
  });
  sender.join();
  EXPECT_FALSE(sender.finished());
}

INSTANTIATE_TEST_SUITE_P(Framings, HeldUploads, ::testing::Values(false, true),
                         [](const auto &test) { return test.param ? "chunked" : "by_length"; });

}  // namespace
