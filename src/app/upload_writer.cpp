#include "app/upload_writer.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace tarnquill::app {

namespace {

// Bytes collected before they go to the file in one write.
constexpr std::size_t WRITE_CHUNK = 1024 * 1024;
// Queued beyond this, the writer is behind; it resumes the upload once no more
// than the low mark is left.
constexpr std::size_t HIGH_MARK = 8 * WRITE_CHUNK;
constexpr std::size_t LOW_MARK = 2 * WRITE_CHUNK;
// Written pieces kept for the next ones: enough for a queue at its low mark.
constexpr std::size_t SPARE_CHUNKS = 3;

}  // namespace

UploadWriter::UploadWriter(std::function<void(std::string_view)> write_to_file,
                           std::function<void()> resume)
    : write_to_file_(std::move(write_to_file)), resume_(std::move(resume)), thread_([this] { run(); }) {
  filling_.reserve(WRITE_CHUNK);
}

UploadWriter::~UploadWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

bool UploadWriter::write(std::string_view bytes) {
  filling_.append(bytes);
  if (filling_.size() < WRITE_CHUNK) return true;
  std::string chunk;
  chunk.swap(filling_);
  std::lock_guard lock(mutex_);
  // A written piece's memory again: a fresh 1 MiB block is a fresh mapping
  // on Windows (and under Wine), every page of it faulted in and zeroed anew.
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_.reserve(WRITE_CHUNK);
  }
  if (failure_) return true;  // the caller learns of it through failure()
  queued_ += chunk.size();
  queue_.push_back(std::move(chunk));
  wake_.notify_one();
  if (queued_ <= HIGH_MARK) return true;
  behind_ = true;
  return false;
}

void UploadWriter::finish() {
  std::unique_lock lock(mutex_);
  if (!filling_.empty() && !failure_) {
    queued_ += filling_.size();
    queue_.push_back(std::move(filling_));
    filling_.clear();
    wake_.notify_one();
  }
  drained_.wait(lock, [&] { return failure_ || (queue_.empty() && !writing_); });
  if (failure_) throw std::runtime_error(*failure_);
}

std::optional<std::string> UploadWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void UploadWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    auto chunk = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    std::optional<std::string> failed;
    try {
      write_to_file_(chunk);
    } catch (const std::exception &e) {
      failed = e.what();
    }
    lock.lock();
    writing_ = false;
    queued_ -= chunk.size();
    if (spare_.size() < SPARE_CHUNKS && chunk.capacity() >= WRITE_CHUNK) {
      chunk.clear();
      spare_.push_back(std::move(chunk));
    }
    if (failed && !failure_) {
      failure_ = std::move(failed);
      queue_.clear();
      queued_ = 0;
    }
    // Resumed under the lock: once the owner has stopped the writer, it is
    // not called any more.
    if (behind_ && !stop_ && (failure_ || queued_ <= LOW_MARK)) {
      behind_ = false;
      if (resume_) resume_();
    }
    drained_.notify_all();
  }
}

}  // namespace tarnquill::app
