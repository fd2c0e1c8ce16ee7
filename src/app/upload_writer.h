#pragma once
// An upload's bytes written to its file on a thread of its own, so the one I/O
// thread never waits for the disk. What is not written yet is bounded: past a
// few MiB the writer says it is behind, the caller stops reading the socket,
// and the writer calls `resume` once it has caught up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnquill::app {

class UploadWriter {
 public:
  // `write_to_file` writes one piece on the writer's thread (what it throws is
  // the failure); `resume` is called on that thread, only after write()
  // returned false.
  UploadWriter(std::function<void(std::string_view)> write_to_file,
               std::function<void()> resume);
  // What is not written yet is dropped; a write in progress ends first.
  ~UploadWriter();
  UploadWriter(const UploadWriter &) = delete;
  UploadWriter &operator=(const UploadWriter &) = delete;

  // Queues a copy of the bytes. False when the writer is behind: no more
  // should come until `resume` is called.
  bool write(std::string_view bytes);
  // Waits until everything queued is in the file. Throws std::runtime_error
  // with the first write's failure.
  void finish();
  // The first write's failure, once there is one.
  std::optional<std::string> failure() const;

 private:
  void run();

  std::function<void(std::string_view)> write_to_file_;
  std::function<void()> resume_;
  std::string filling_;  // collects bytes for one write; touched by the caller only

  mutable std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // written pieces, emptied, for reuse
  std::size_t queued_ = 0;
  bool behind_ = false;
  bool writing_ = false;
  bool stop_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace tarnquill::app
