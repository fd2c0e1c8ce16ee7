/*
 * Keeps the state of one conversion that several threads touch: the figures a progress reader sees
 * and the temporary files behind them. Progress and files each have their own mutex, and no method
 * here takes both. The setters change one stored snapshot, which snapshot() copies out and
 * progress_json() turns into the reply. The files are made, written, closed and taken in that
 * order, and remove_files() ends the sequence for good.
 */
#include "app/conversion.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/paths.h"

namespace tarnquill::app {

namespace {

const char *phase_name(Phase phase) {
  switch (phase) {
    case Phase::upload: return "upload";
    case Phase::convert: return "convert";
    case Phase::send: return "send";
  }
  return "upload";
}

template <typename T>
nlohmann::json or_null(const std::optional<T> &value) {
  // Both branches are spelled out as json so that they share a type; an unknown value shows as
  // null, not as 0.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<double> percent_done(const converter::ConversionProgress &progress,
                                   std::optional<double> before) {
  std::optional<double> now;
  if (progress.finished) {
    now = 100.0;
  } else if (progress.duration && *progress.duration > 0 && progress.position) {
    // Short of the end until ffmpeg says it is there.
    now = std::clamp(*progress.position / *progress.duration * 100.0, 0.0, 99.9);
  }
  // With 40 before, both a reading of 35 and a missing one leave 40.
  if (before && (!now || *now < *before)) return before;
  return now;
}

nlohmann::json progress_json(const std::optional<ProgressSnapshot> &snapshot) {
  if (!snapshot) return {{"busy", false}};
  const auto &s = *snapshot;
  nlohmann::json reply = {
      {"busy", true},
      {"phase", phase_name(s.phase)},
      {"elapsed", s.elapsed},
      {"uploaded", s.uploaded},
      {"upload_size", or_null(s.upload_size)},
      {"duration", or_null(s.ffmpeg.duration)},
      {"position", or_null(s.ffmpeg.position)},
      {"percent", or_null(s.percent)},
      {"speed", or_null(s.ffmpeg.speed)},
      {"eta", nullptr},
      {"notes", s.notes},
  };
  // Time left at the present speed; only with a known length and speed.
  if (s.phase == Phase::convert && s.ffmpeg.duration && s.ffmpeg.position && s.ffmpeg.speed &&
      *s.ffmpeg.speed > 0) {
    // Length 120, position 30 and speed 2 leave 45; a position past the length gives 0, not a
    // negative time.
    reply["eta"] = std::max(0.0, (*s.ffmpeg.duration - *s.ffmpeg.position) / *s.ffmpeg.speed);
  }
  // These two keys exist only in the send phase, so a reader cannot count on them earlier.
  if (s.phase == Phase::send) {
    reply["sent"] = s.sent;
    reply["output_size"] = s.output_size;
    reply["eta"] = nullptr;
  }
  return reply;
}

Conversion::Conversion(std::optional<std::uint64_t> upload_size) {
  progress_.upload_size = upload_size;
}

std::string Conversion::create(File file, const std::string &dir, std::string_view suffix) {
  std::lock_guard lock(files_mutex_);
  // Checked under the lock that is held until the file is in its slot, so a clean-up on another
  // thread comes either wholly before or wholly after.
  if (removed_) {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                            "conversion ended");
  }
  auto &slot = file == File::input ? input_ : output_;
  slot = platform::TempFile::create(dir, suffix);
  return slot.path();
}

void Conversion::add_file(const std::string &path) {
  std::lock_guard lock(files_mutex_);
  if (removed_) {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                            "conversion ended");
  }
  // Only the path is recorded; the file itself is deleted by name in remove_files().
  extra_files_.push_back(path);
}

void Conversion::write_input(const char *data, std::size_t size) {
  std::lock_guard lock(files_mutex_);
  input_.write(data, size);
}

void Conversion::close_files() {
  std::lock_guard lock(files_mutex_);
  input_.close();
  output_.close();
}

platform::ReadFile Conversion::take_output() {
  std::lock_guard lock(files_mutex_);
  // Has to come before remove_files(), which deletes the output.
  return output_.open_and_unlink();
}

void Conversion::remove_files() noexcept {
  std::lock_guard lock(files_mutex_);
  // Set under the lock that create() and add_file() take, so neither can register a file once the
  // deleting has begun.
  removed_ = true;
  // One deadline for all the paths together, not 1.5 seconds for each; the file lock is held
  // throughout, so other file calls wait as long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::vector<std::string> paths = extra_files_;
  for (auto *file : {&input_, &output_}) {
    paths.push_back(file->path());
    file->remove();
  }
  for (const auto &path : paths) {
    {
      std::error_code ec;
      // The error_code form does not throw when the file is missing or held open; an exception
      // leaving this noexcept function would end the program.
      if (!path.empty()) std::filesystem::remove(platform::to_fs_path(path), ec);
    }
    // A child killed a moment ago may still hold the file open, and Windows
    // keeps the name until it lets go.
    while (!path.empty() && platform::is_regular_file(path) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code ec;
      std::filesystem::remove(platform::to_fs_path(path), ec);
    }
  }
}

void Conversion::set_phase(Phase phase) {
  std::lock_guard lock(mutex_);
  progress_.phase = phase;
}

void Conversion::add_uploaded(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Takes the size of one block and adds it up, whereas set_sent() takes the running total.
  progress_.uploaded += bytes;
}

void Conversion::set_ffmpeg(const converter::ConversionProgress &progress) {
  std::lock_guard lock(mutex_);
  progress_.ffmpeg = progress;
  // The previous percentage is fed back in, which is what keeps the figure from falling between
  // reports.
  progress_.percent = percent_done(progress, progress_.percent);
}

void Conversion::set_output_size(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  progress_.output_size = size;
}

void Conversion::set_sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The size starts at 0, so set_output_size() must come first or every count is capped to 0.
  progress_.sent = std::min(bytes, progress_.output_size);
}

void Conversion::add_note(const std::string &note) {
  std::lock_guard lock(mutex_);
  auto &notes = progress_.notes;
  if (!note.empty() && std::find(notes.begin(), notes.end(), note) == notes.end()) {
    notes.push_back(note);
  }
}

std::vector<std::string> Conversion::notes() const {
  std::lock_guard lock(mutex_);
  return progress_.notes;
}

ProgressSnapshot Conversion::snapshot() const {
  std::lock_guard lock(mutex_);
  auto s = progress_;
  // Worked out on the copy at each call, from a clock that changes to the system time do not move;
  // the stored field is never updated.
  s.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return s;
}

}  // namespace tarnquill::app
