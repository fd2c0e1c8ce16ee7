// The upload writer against a disk that hangs until the test lets it go: the
// caller is never held up, what waits is bounded, the upload is resumed once
// the writer has caught up, and a failure or an early end is handled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/upload_writer.h"
#include "support/eventually.h"

namespace {

using tarnquill::app::UploadWriter;
using tarnquill::testing::eventually;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;
// An odd size, so the writer's own pieces never line up with the caller's.
constexpr std::size_t PIECE = 100003;

std::string bytes_from(std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) * 31 / 7);
  return out;
}

// A file whose writes hang until it is let go, and that fails the writes
// it is told to, after they began.
class Disk {
 public:
  Disk() : released_(release_.get_future().share()) {}

  std::function<void(std::string_view)> writer() {
    return [this](std::string_view bytes) {
      const auto n = ++writes_;
      if (held_) released_.wait();
      if (n == fail_from_) throw std::runtime_error("disk full at write " + std::to_string(n));
      if (n > fail_from_) throw std::runtime_error("a later failure");
      std::lock_guard lock(mutex_);
      content_.append(bytes);
    };
  }
  std::function<void()> resumer() {
    return [this] {
      ++resumes_;
      std::lock_guard lock(mutex_);
      resumed_on_ = std::this_thread::get_id();
    };
  }

  void hold() { held_ = true; }
  void let_go() { release_.set_value(); }
  void fail_from(std::size_t write) { fail_from_ = write; }

  std::size_t writes() const { return writes_; }
  std::size_t resumes() const { return resumes_; }
  std::string content() const {
    std::lock_guard lock(mutex_);
    return content_;
  }
  std::thread::id resumed_on() const {
    std::lock_guard lock(mutex_);
    return resumed_on_;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> fail_from_{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::size_t> writes_{0}, resumes_{0};
  mutable std::mutex mutex_;
  std::string content_;
  std::thread::id resumed_on_;
};

// Writes pieces from `offset` until the writer says it is behind or `limit`
// bytes went; how many bytes it took, on a thread of its own so that a write()
// that blocks shows as a future that is never ready.
std::future<std::size_t> fill(UploadWriter &writer, std::size_t offset, std::size_t limit) {
  return std::async(std::launch::async, [&writer, offset, limit] {
    std::size_t taken = 0;
    while (taken < limit) {
      const bool more = writer.write(bytes_from(offset + taken, PIECE));
      taken += PIECE;
      if (!more) break;
    }
    return taken;
  });
}

// With the disk hung, write() goes on taking bytes up to a bound of a few MiB
// and then says the writer is behind, never waiting itself. Once the disk
// moves the upload is resumed exactly once, from the writer's thread, and
// every byte reaches the file in order.
TEST(UploadWriter, BehindAtTheBoundThenResumedOnce) {
  Disk disk;
  disk.hold();
  UploadWriter writer(disk.writer(), disk.resumer());
  auto filling = fill(writer, 0, 256 * MiB);
  ASSERT_EQ(filling.wait_for(20s), std::future_status::ready) << "write() waited for the disk";
  const auto taken = filling.get();
  EXPECT_GT(taken, 2 * MiB) << "no more than a write's worth was taken while the disk hung";
  EXPECT_LE(taken, 32 * MiB) << "what waits for the disk is not bounded";
  EXPECT_TRUE(eventually([&] { return disk.writes() == 1; }));
  EXPECT_EQ(disk.resumes(), 0u) << "resumed while the disk still hung";

  disk.let_go();
  ASSERT_TRUE(eventually([&] { return disk.resumes() == 1; }));
  EXPECT_NE(disk.resumed_on(), std::this_thread::get_id());
  // Taken on as before; a tail shorter than one of the writer's pieces too.
  auto more = fill(writer, taken, 4 * MiB + 77);
  ASSERT_EQ(more.wait_for(20s), std::future_status::ready);
  const auto total = taken + more.get();
  writer.finish();
  EXPECT_EQ(disk.resumes(), 1u);
  const auto content = disk.content();
  EXPECT_EQ(content.size(), total);
  EXPECT_TRUE(content == bytes_from(0, total)) << "the file's bytes differ from the upload's";
}

// finish() returns only once everything is written, the last short piece too;
// a writer that never fell behind never resumes.
TEST(UploadWriter, FinishWaitsForTheDisk) {
  Disk disk;
  disk.hold();
  UploadWriter writer(disk.writer(), disk.resumer());
  const std::size_t size = 3 * MiB + 123;
  EXPECT_TRUE(writer.write(bytes_from(0, size)));
  auto finishing = std::async(std::launch::async, [&] { writer.finish(); });
  EXPECT_EQ(finishing.wait_for(200ms), std::future_status::timeout)
      << "finish() returned while the disk hung";
  disk.let_go();
  ASSERT_EQ(finishing.wait_for(20s), std::future_status::ready);
  finishing.get();
  EXPECT_TRUE(disk.content() == bytes_from(0, size));
  EXPECT_EQ(disk.resumes(), 0u);
}

// A write that fails while the writer is behind still resumes the upload, so
// it can learn of the failure; nothing more is written, later bytes are taken
// and dropped, and finish() throws the first failure.
TEST(UploadWriter, FirstFailureIsKeptAndRethrown) {
  Disk disk;
  disk.hold();
  disk.fail_from(1);
  UploadWriter writer(disk.writer(), disk.resumer());
  auto filling = fill(writer, 0, 256 * MiB);
  ASSERT_EQ(filling.wait_for(20s), std::future_status::ready);
  const auto taken = filling.get();
  ASSERT_LT(taken, 256 * MiB) << "the writer never fell behind";
  EXPECT_FALSE(writer.failure().has_value());

  disk.let_go();
  ASSERT_TRUE(eventually([&] { return disk.resumes() == 1; }));
  EXPECT_EQ(writer.failure(), "disk full at write 1");
  EXPECT_TRUE(writer.write(bytes_from(0, 2 * MiB)));
  try {
    writer.finish();
    ADD_FAILURE() << "finish() did not throw";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "disk full at write 1");
  }
  EXPECT_EQ(disk.writes(), 1u) << "written on after the failure";
  EXPECT_EQ(disk.content(), "");
}

// Destroyed while a write hangs and more waits: the write in progress ends
// first, what waits is dropped, and the upload is not resumed.
TEST(UploadWriter, DestroyedWhileAWriteHangs) {
  Disk disk;
  disk.hold();
  auto writer = std::make_unique<UploadWriter>(disk.writer(), disk.resumer());
  auto filling = fill(*writer, 0, 256 * MiB);
  ASSERT_EQ(filling.wait_for(20s), std::future_status::ready);
  filling.get();
  ASSERT_TRUE(eventually([&] { return disk.writes() == 1; }));
  auto ending = std::async(std::launch::async, [w = std::move(writer)]() mutable { w.reset(); });
  EXPECT_EQ(ending.wait_for(200ms), std::future_status::timeout)
      << "the writer went while its write still ran";
  disk.let_go();
  ASSERT_EQ(ending.wait_for(20s), std::future_status::ready) << "the writer did not end";
  ending.get();
  EXPECT_EQ(disk.writes(), 1u) << "what waited was written after all";
  const auto content = disk.content();
  EXPECT_FALSE(content.empty());
  EXPECT_TRUE(content == bytes_from(0, content.size()));
  EXPECT_EQ(disk.resumes(), 0u);
}

}  // namespace
