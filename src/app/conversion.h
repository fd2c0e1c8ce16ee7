#pragma once
// One conversion's shared state: its phase and progress as /api/progress
// reports them, its temporary files, its stop and its notes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "converter/transcode.h"
#include "platform/stop.h"
#include "platform/tempfile.h"

namespace tarnquill::app {

enum class Phase { upload, convert, send };

// What /api/progress reports of one conversion; unknown values are empty.
struct ProgressSnapshot {
  Phase phase = Phase::upload;
  double elapsed = 0;  // seconds since the gate was taken
  std::uint64_t uploaded = 0;
  std::optional<std::uint64_t> upload_size;
  converter::ConversionProgress ffmpeg;
  std::optional<double> percent;  // never goes backwards
  std::uint64_t sent = 0;
  std::uint64_t output_size = 0;
  // Korean sentences for the user about the result, in the order they came.
  std::vector<std::string> notes;
};

// The reply of /api/progress: {"busy": false}, or the snapshot's figures.
nlohmann::json progress_json(const std::optional<ProgressSnapshot> &snapshot);

// Percent done from ffmpeg's report: none without a duration; 100 only once
// ffmpeg reported the end; never below `before`.
std::optional<double> percent_done(const converter::ConversionProgress &progress,
                                   std::optional<double> before);

// One conversion's shared state, used by its request and read by others. It
// owns the conversion's two temporary files: it makes them, and deletes them on
// its one clean-up path, which its request takes on every way out and the stop
// path takes from another thread.
class Conversion {
 public:
  enum class File { input, output };

  explicit Conversion(std::optional<std::uint64_t> upload_size);

  platform::StopSource &stop() { return stop_; }

  // Makes the file in `dir`, its name ending in `suffix`, and returns its
  // path. Throws std::system_error when it cannot be made, also once the
  // clean-up has run (a file made after it would be left behind).
  std::string create(File file, const std::string &dir, std::string_view suffix);
  // Takes a file the converter made of its own (a segment of a WebM in
  // parallel), by its path, so that the clean-up deletes it too. Throws
  // std::system_error once the clean-up has run.
  void add_file(const std::string &path);
  // Writes to the input file. Throws std::system_error on failure.
  void write_input(const char *data, std::size_t size);
  // Closes both files' handles (ffmpeg opens them by name).
  void close_files();
  // The output opened for reading, its name already gone.
  platform::ReadFile take_output();
  // The clean-up: deletes whichever files exist, retrying briefly while a
  // killed child still holds one open (Windows). Nothing can be made after
  // it. Idempotent; never fails.
  void remove_files() noexcept;

  void set_phase(Phase phase);
  void add_uploaded(std::uint64_t bytes);
  void set_ffmpeg(const converter::ConversionProgress &progress);
  void set_output_size(std::uint64_t size);
  void set_sent(std::uint64_t bytes);
  // A note about the result (what the conversion left out or found wrong);
  // the same sentence twice is kept once.
  void add_note(const std::string &note);
  std::vector<std::string> notes() const;
  ProgressSnapshot snapshot() const;

 private:
  platform::StopSource stop_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;  // the progress
  ProgressSnapshot progress_;
  // The files apart from the progress, so a slow disk never holds up a
  // progress reader.
  std::mutex files_mutex_;
  platform::TempFile input_, output_;
  std::vector<std::string> extra_files_;
  bool removed_ = false;
};

}  // namespace tarnquill::app
