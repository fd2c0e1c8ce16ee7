// platform::send_file on a real loopback TCP connection: the file's bytes from
// the given offset and no more than asked, a full socket told as would_block
// with every byte counted, and the system's error for a bad handle.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/tempfile.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tarnquill::platform;

constexpr std::size_t SIZE = 3 * 1024 * 1024 + 5;

std::string content_bytes() {
  std::string out(SIZE, '\0');
  for (std::size_t i = 0; i < SIZE; ++i) out[i] = static_cast<char>((i >> 2) ^ (i * 131));
  return out;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::file_send_supported()) GTEST_SKIP() << "no file send on this system";
    connect_pair();
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("tq-file-send-" + std::to_string(rd()));
    fs::create_directory(dir_);
    auto file = platform::TempFile::create(dir_.string(), ".bin");
    file.write(content_.data(), content_.size());
    auto read = file.open_and_unlink();
    ASSERT_EQ(read.size(), SIZE);
    file_ = std::make_unique<Descriptor>(static_cast<int>(read.release()));
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A connected pair on the loopback address: the sending end (accepted, as
  // the server's) and the receiving end.
  void connect_pair() {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    receiver_ = std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(receiver_->get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    sender_ =
        std::make_unique<Descriptor>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(sender_->get(), 0);
  }

  platform::native_socket sock() const {
    return static_cast<platform::native_socket>(sender_->get());
  }
  std::intptr_t file() const { return file_->get(); }

  // Exactly `n` bytes from the receiving end.
  std::string receive(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{receiver_->get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const auto r = ::recv(receiver_->get(), out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Sends `count` bytes from `offset`, call after call, waiting for the
  // socket whenever it is full; the bytes sent, until a call sends none.
  std::size_t send_whole(std::uint64_t offset, std::size_t count) const {
    std::size_t total = 0;
    while (total < count) {
      const auto sent = platform::send_file(sock(), file(), offset + total, count - total);
      EXPECT_EQ(sent.error, 0);
      EXPECT_LE(sent.bytes, count - total);
      if (sent.would_block) {
        pollfd p{sender_->get(), POLLOUT, 0};
        ::poll(&p, 1, 10000);
        continue;
      }
      if (sent.bytes == 0) break;
      total += sent.bytes;
    }
    return total;
  }

  const std::string content_ = content_bytes();
  fs::path dir_;
  std::unique_ptr<Descriptor> sender_, receiver_, file_;
};

// The bytes of [offset, offset + count) as far as the file goes, in any
// order of calls: the file's own position plays no part.
TEST_F(FileSend, SendsFromTheOffsetNoMoreThanAsked) {
  struct Case {
    std::uint64_t offset;
    std::size_t count, expected;
  };
  const Case cases[] = {
      {1000003, 70001, 70001},
      {0, 4096, 4096},
      {17, 1, 1},
      {SIZE - 10, 1000, 10},
      {SIZE, 100, 0},
      {0, SIZE, SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", count " + std::to_string(c.count));
    std::string got;
    std::thread reading([&] { got = receive(c.expected); });
    EXPECT_EQ(send_whole(c.offset, c.count), c.expected);
    reading.join();
    EXPECT_TRUE(got == content_.substr(c.offset, c.expected)) << got.size() << " bytes came";
  }
}

// On a non-blocking socket whose peer reads nothing, a call comes back at once
// with would_block once the buffers are full; every byte it said it sent
// arrives, and the rest follows as the peer reads.
TEST_F(FileSend, FullSocketSaysWouldBlock) {
  const int small = 32 * 1024;
  ::setsockopt(sender_->get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(receiver_->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::fcntl(sender_->get(), F_SETFL, ::fcntl(sender_->get(), F_GETFL) | O_NONBLOCK), 0);
  std::size_t sent = 0;
  bool blocked = false;
  while (sent < SIZE && !blocked) {
    const auto r = platform::send_file(sock(), file(), sent, SIZE - sent);
    ASSERT_EQ(r.error, 0);
    blocked = r.would_block;
    if (blocked) {
      EXPECT_EQ(r.bytes, 0u);
    } else {
      ASSERT_GT(r.bytes, 0u);
    }
    sent += r.bytes;
  }
  ASSERT_TRUE(blocked) << "the whole file fit the socket's buffers";
  EXPECT_LT(sent, SIZE);

  std::string got;
  std::thread reading([&] { got = receive(SIZE); });
  const auto rest = send_whole(sent, SIZE - sent);
  reading.join();
  EXPECT_EQ(sent + rest, SIZE);
  EXPECT_EQ(got.size(), SIZE);
  EXPECT_TRUE(got == content_) << "the bytes that came differ from the file's";
}

// A handle that is no open file, or no open socket: the system's error, no
// bytes, and no call to wait.
TEST_F(FileSend, BadHandleIsAnError) {
  Descriptor directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(directory.get(), 0);
  struct Case {
    const char *what;
    platform::native_socket sock;
    std::intptr_t file;
    int error;  // 0: any
  };
  const Case cases[] = {
      {"no file", sock(), -1, EBADF},
      {"a file handle that is not open", sock(), 1000000, EBADF},
      {"a directory for the file", sock(), directory.get(), 0},
      {"no socket", static_cast<platform::native_socket>(-1), file(), EBADF},
  };
  for (const auto &c : cases) {
    const auto r = platform::send_file(c.sock, c.file, 0, 4096);
    if (c.error != 0) {
      EXPECT_EQ(r.error, c.error) << c.what;
    }
    EXPECT_NE(r.error, 0) << c.what;
    EXPECT_EQ(r.bytes, 0u) << c.what;
    EXPECT_FALSE(r.would_block) << c.what;
  }
}

// A peer that ended its sending and then reset the connection: the calls
// fail with the system's error, and none raises SIGPIPE (which would end the
// program) nor leaves it pending.
TEST_F(FileSend, PeerThatLeftIsAnErrorNotASignal) {
  ASSERT_EQ(::shutdown(receiver_->get(), SHUT_WR), 0);
  pollfd end{sender_->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 10000), 1);
  char byte;
  ASSERT_EQ(::recv(sender_->get(), &byte, 1, 0), 0) << "the peer's end did not come";
  const linger abort{1, 0};
  ::setsockopt(receiver_->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  receiver_->reset();
  pollfd reset{sender_->get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&reset, 1, 10000), 1);

  for (int call = 0; call < 3; ++call) {
    const auto r = platform::send_file(sock(), file(), 0, 4096);
    EXPECT_TRUE(r.error == EPIPE || r.error == ECONNRESET) << "call " << call << ": " << r.error;
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(r.would_block);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
