#include "converter/segmented_webm.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "converter/progress.h"
#include "converter/segment_plan.h"
#include "platform/paths.h"
#include "platform/stop.h"
#include "platform/tempfile.h"

namespace tarnquill::converter {

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
using LineHandler = std::function<void(std::string_view)>;

// One child of a group and what became of it.
struct ChildRun {
  Args argv;
  LineHandler on_stdout, on_stderr;  // called with the group's lock held
  platform::ProcessResult result;
  std::error_code start_error;
  std::exception_ptr failure;
  bool done = false;

  bool succeeded() const {
    return done && !start_error && !failure && !result.timed_out && !result.cancelled &&
           result.exit_status == 0;
  }
};

// Children running at once, each waited for on a thread of its own, with one
// stop for them all: the caller's stop, the deadline or any child that fails
// ends every one of them. The destructor stops and reaps whatever still runs.
class ChildGroup {
 public:
  // Each child may take `memory_limit` bytes (zero for no bound).
  ChildGroup(const platform::StopToken &outer, Clock::time_point deadline,
             std::uint64_t memory_limit)
      : deadline_(deadline),
        memory_limit_(memory_limit),
        forward_(outer, [this] { stop_.request_stop(); }) {}
  ~ChildGroup() {
    stop_.request_stop();
    for (auto &t : threads_) t.join();
  }
  ChildGroup(const ChildGroup &) = delete;
  ChildGroup &operator=(const ChildGroup &) = delete;

  // Starts `argv`; the returned run lives as long as the group.
  ChildRun &start(Args argv, LineHandler on_stdout = {}, LineHandler on_stderr = {}) {
    auto &run = runs_.emplace_back();
    run.argv = std::move(argv);
    run.on_stdout = std::move(on_stdout);
    run.on_stderr = std::move(on_stderr);
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    threads_.emplace_back([this, &run] { run_child(run); });
    return run;
  }

  // Waits until every child has ended. `report` runs on this thread, with the
  // lock held, after each change a child's lines made and once at the end.
  void wait(const std::function<void()> &report = {}) {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return changed_; });
      changed_ = false;
      if (report) report();
      if (running_ == 0) return;
    }
  }

  // The outcome of the whole group, in the order that tells the user most:
  // their own stop, the limit, then the first child that failed by itself.
  void judge(const platform::StopToken &outer) const {
    if (outer.stop_requested()) throw ConversionError(CONVERSION_CANCELLED);
    for (const auto &run : runs_) {
      if (run.failure) std::rethrow_exception(run.failure);
    }
    for (const auto &run : runs_) {
      if (run.start_error) throw ProcessStartError(run.start_error.message());
    }
    for (const auto &run : runs_) {
      if (run.result.timed_out) throw ConversionTimeout();
    }
    for (auto &run : runs_) {
      if (!run.result.cancelled && run.result.exit_status != 0) {
        auto result = run.result;
        throw run_failure(result, memory_limit_);
      }
    }
    // Only stopped children are left: a stop with no cause of its own.
    for (const auto &run : runs_) {
      if (!run.succeeded()) throw ConversionError(CONVERSION_CANCELLED);
    }
  }

 private:
  void run_child(ChildRun &run) {
    platform::ProcessOptions options;
    options.capture_output = true;
    options.stop = stop_.get_token();
    options.memory_limit = memory_limit_;
    auto line = [this](const LineHandler &handler) {
      return [this, &handler](std::string_view text) {
        std::lock_guard lock(mutex_);
        if (handler) handler(text);
        changed_ = true;
        cv_.notify_all();
      };
    };
    options.on_stdout_line = line(run.on_stdout);
    options.on_stderr_line = line(run.on_stderr);
    std::error_code ec;
    std::exception_ptr failure;
    bool late = false;
    if (deadline_ != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      late = left.count() <= 0;
      options.timeout = left;
    }
    if (late) {
      run.result.timed_out = true;
    } else {
      try {
        ec = platform::run_process(run.argv, options, run.result);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    run.start_error = ec;
    run.failure = failure;
    run.done = true;
    if (!run.succeeded()) stop_.request_stop();
    --running_;
    changed_ = true;
    cv_.notify_all();
  }

  Clock::time_point deadline_;
  std::uint64_t memory_limit_;
  platform::StopSource stop_;
  // After stop_, so that it goes first.
  platform::StopCallback forward_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool changed_ = false;
  int running_ = 0;
  std::deque<ChildRun> runs_;
  std::vector<std::thread> threads_;
};

// The containers whose index takes a seek to the keyframe asked for; others
// are decoded from their start, which a trim makes exact all the same.
bool seeks_exactly(const std::string &formats) {
  return formats.find("matroska") != std::string::npos ||
         formats.find("mov") != std::string::npos;
}

std::string trim_filter(const Segment &s, bool first) {
  std::string filter = "trim=";
  if (!first) filter += "start_pts=" + std::to_string(s.trim_start);
  if (s.trim_end) {
    if (!first) filter += ":";
    filter += "end_pts=" + std::to_string(*s.trim_end);
  }
  return filter;
}

Args listing_command(const std::string &ffmpeg, const Args &guard, const std::string &input,
                     const std::vector<std::string> &head, const std::string &video) {
  Args cmd = {ffmpeg, "-hide_banner", "-nostats"};
  cmd.insert(cmd.end(), head.begin(), head.end());
  cmd.insert(cmd.end(), guard.begin(), guard.end());
  cmd.insert(cmd.end(), {"-i", input, "-map", video, "-c", "copy", "-f", "framecrc", "-"});
  return cmd;
}

std::string directory_of(const std::string &path) {
  return platform::from_fs_path(platform::to_fs_path(path).parent_path());
}

platform::TempFile temp_file(const std::string &dir, std::string_view suffix,
                             const ConversionControl &control) {
  auto file = platform::TempFile::create(dir, suffix);
  if (control.on_temp_file) control.on_temp_file(file.path());
  return file;
}

platform::TempFile closed_temp_file(const std::string &dir, std::string_view suffix,
                                    const ConversionControl &control) {
  auto file = temp_file(dir, suffix, control);
  file.close();  // ffmpeg opens it by name
  return file;
}

}  // namespace

SegmentedOutcome convert_webm_segmented(const std::string &ffmpeg, const std::string &input_path,
                                        const std::string &output_path, const std::string &crf,
                                        const std::string &audio_bitrate, const InputInfo &input,
                                        const FfmpegFeatures &features,
                                        const ConversionControl &control, unsigned segments,
                                        Clock::time_point deadline) {
  // An input whose streams are not known, or without a video, is one process's.
  const StreamInfo *video = chosen_video(input);
  if (!input.known || !video) return SegmentedOutcome::one_process;
  const auto video_map = "0:" + std::to_string(video->index);
  const auto guard = input_file_options();
  const auto maps = stream_maps(input);
  // Beside the video, one process writes the chosen audio where the streams
  // are named, else ffmpeg's own choice of audio and subtitles.
  const StreamInfo *audio = chosen_audio(input);
  bool other_streams = false;
  for (const auto &s : input.streams) {
    other_streams = other_streams || s.type == "audio" || s.type == "subtitle";
  }
  const auto subtitle = subtitle_options("webm", input);
  const bool with_rest = maps.empty() ? other_streams : audio != nullptr || !subtitle.empty();

  // 1. The video stream's own packets: timestamps from the input's start, as
  // every later run counts them, and which of them are keyframes.
  FramecrcReader listing_reader;
  {
    ChildGroup group(control.stop, deadline, control.memory_limit);
    auto &run = group.start(listing_command(ffmpeg, guard, input_path, {}, video_map),
                            [&](std::string_view line) { listing_reader.line(line); });
    group.wait();
    if (control.stop.stop_requested()) throw ConversionError(CONVERSION_CANCELLED);
    if (run.result.timed_out) throw ConversionTimeout();
    if (run.start_error) throw ProcessStartError(run.start_error.message());
    if (run.failure) std::rethrow_exception(run.failure);
    // An input ffmpeg cannot list gets its own error from one process.
    if (!run.succeeded()) return SegmentedOutcome::one_process;
  }
  const auto plan = plan_segments(listing_reader.take(), segments, seeks_exactly(input.format));
  if (!plan) return SegmentedOutcome::one_process;
  const auto count = plan->segments.size();

  // Owned here, declared before every group, so that each file outlives the
  // children that write it and goes however the call ends.
  const auto dir = directory_of(output_path);
  std::vector<platform::TempFile> parts;
  for (std::size_t k = 0; k < count; ++k) {
    parts.push_back(closed_temp_file(dir, ".webm", control));
  }
  std::optional<platform::TempFile> rest;
  if (with_rest) rest = closed_temp_file(dir, ".webm", control);
  auto list = temp_file(dir, ".ffconcat", control);

  // 2. The segments and, beside them, everything else the one process would
  // write: its audio and subtitle choice, chapters and metadata.
  const auto tb = static_cast<double>(plan->tb_num) / static_cast<double>(plan->tb_den);
  std::vector<double> starts, lengths;
  for (std::size_t k = 0; k < count; ++k) {
    const auto &s = plan->segments[k];
    const double start = static_cast<double>(s.first_pts) * tb;
    const double end = k + 1 < count ? static_cast<double>(plan->segments[k + 1].first_pts) * tb
                                     : plan->first_seconds + plan->span_seconds;
    starts.push_back(start);
    lengths.push_back(std::max(0.0, end - start));
  }
  ConversionProgress progress;
  // The length is the input's, from ffmpeg's log, as one process reports it:
  // none where the log has none.
  progress.duration = input.duration;
  std::vector<ProgressReader> readers(count);
  std::vector<ChildRun *> encodes;
  const auto encoding_started = Clock::now();
  {
    // The memory bound is the conversion's: the children running at once
    // share it.
    const auto children = count + (rest ? 1 : 0);
    ChildGroup group(control.stop, deadline, control.memory_limit / children);
    for (std::size_t k = 0; k < count; ++k) {
      const auto &s = plan->segments[k];
      // -copyts -start_at_zero: the frames keep the timestamps that one
      // process gives them, so every rounding to the encoder's time base is
      // its rounding too; the trim then cuts on them exactly.
      Args cmd = {ffmpeg, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1",
                  "-copyts", "-start_at_zero"};
      if (s.seek_pts) {
        cmd.insert(cmd.end(), {"-ss", seconds_text(*s.seek_pts, plan->tb_num, plan->tb_den),
                               "-noaccurate_seek"});
      }
      cmd.insert(cmd.end(), guard.begin(), guard.end());
      cmd.insert(cmd.end(), {"-i", input_path, "-map", video_map, "-map_chapters", "-1"});
      const auto options = video_options("webm", crf, input, features, trim_filter(s, k == 0));
      cmd.insert(cmd.end(), options.begin(), options.end());
      cmd.push_back(parts[k].path());
      encodes.push_back(&group.start(std::move(cmd), [&readers, k](std::string_view line) {
        readers[k].progress_line(line);
      }));
    }
    if (rest) {
      Args cmd = {ffmpeg, "-y", "-hide_banner", "-nostats"};
      cmd.insert(cmd.end(), guard.begin(), guard.end());
      cmd.insert(cmd.end(), {"-i", input_path});
      if (!maps.empty() && audio) {
        cmd.insert(cmd.end(), {"-map", "0:" + std::to_string(audio->index)});
      }
      cmd.push_back("-vn");
      const auto options = audio_options("webm", audio_bitrate, input);
      cmd.insert(cmd.end(), options.begin(), options.end());
      cmd.insert(cmd.end(), subtitle.begin(), subtitle.end());
      cmd.push_back(rest->path());
      group.start(std::move(cmd));
    }
    // One progress for the whole: the seconds of video done in every segment
    // together, and the speed they make together.
    // A segment's position only grows, and only a time inside the segment
    // counts: an ffmpeg's first report may hold a time from before its first
    // packet (ffmpeg 4.1 writes the input's end there).
    std::vector<double> done_in(count, 0.0);
    group.wait([&] {
      double done = 0;
      for (std::size_t k = 0; k < count; ++k) {
        if (encodes[k]->succeeded()) {
          done_in[k] = lengths[k];
        } else if (const auto at = readers[k].progress().position;
                   at && *at >= starts[k] && *at <= starts[k] + lengths[k]) {
          done_in[k] = std::max(done_in[k], *at - starts[k]);
        }
        done += done_in[k];
      }
      progress.position = done;
      const double elapsed =
          std::chrono::duration<double>(Clock::now() - encoding_started).count();
      if (elapsed > 0.5) progress.speed = done / elapsed;
      if (control.on_progress) control.on_progress(progress);
    });
    group.judge(control.stop);
  }

  // 3. Each segment as written: its frame count against the plan, and its
  // first timestamp, from which the join places it.
  std::vector<FramecrcReader> part_readers(count);
  // The join's demuxer drops the video's dispositions; the first segment has
  // those one process gives it.
  bool video_default = false;
  {
    ChildGroup group(control.stop, deadline, control.memory_limit / count);
    for (std::size_t k = 0; k < count; ++k) {
      LineHandler log;
      if (k == 0) {
        log = [&video_default](std::string_view line) {
          if (line.find("Stream #0:") != std::string_view::npos &&
              line.find(": Video: ") != std::string_view::npos &&
              line.find("(default)") != std::string_view::npos) {
            video_default = true;
          }
        };
      }
      group.start(listing_command(ffmpeg, {"-format_whitelist", "matroska",
                                           "-protocol_whitelist", "file"},
                                  parts[k].path(), {"-copyts"}, "0:v"),
                  [&part_readers, k](std::string_view line) { part_readers[k].line(line); },
                  std::move(log));
    }
    group.wait();
    group.judge(control.stop);
  }
  std::vector<std::int64_t> firsts;
  std::int64_t part_num = 0, part_den = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto listed = part_readers[k].take();
    if (!listed.readable ||
        static_cast<std::int64_t>(listed.packets.size()) != plan->segments[k].frames ||
        (k > 0 && (listed.tb_num != part_num || listed.tb_den != part_den))) {
      // Not the frames planned: one process is the sure way.
      return SegmentedOutcome::one_process;
    }
    part_num = listed.tb_num;
    part_den = listed.tb_den;
    auto first = listed.packets.front().pts;
    for (const auto &p : listed.packets) first = std::min(first, p.pts);
    firsts.push_back(first);
  }

  // 4. The join: each segment lasts until the next one's first frame, so the
  // joined timestamps are the segments' own; the first frame keeps its place
  // against the audio.
  std::string text = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < count; ++k) {
    text += concat_file_line(parts[k].path());
    if (k + 1 < count) {
      text += "duration " + seconds_text(firsts[k + 1] - firsts[k], part_num, part_den) + "\n";
    }
  }
  list.write(text.data(), text.size());
  list.close();
  Args cmd = {ffmpeg, "-y", "-hide_banner", "-nostats", "-copyts",
              "-itsoffset", seconds_text(firsts.front(), part_num, part_den),
              "-format_whitelist", "concat,matroska", "-protocol_whitelist", "file",
              "-f", "concat", "-safe", "0", "-i", list.path()};
  if (rest) {
    cmd.insert(cmd.end(), {"-format_whitelist", "matroska", "-protocol_whitelist", "file",
                           "-i", rest->path(), "-map", "0:v", "-map", "1"});
  } else {
    cmd.insert(cmd.end(), guard.begin(), guard.end());
    cmd.insert(cmd.end(), {"-i", input_path, "-map", "0:v"});
  }
  cmd.insert(cmd.end(), {"-map_metadata", "1", "-map_chapters", "1", "-c", "copy"});
  if (video_default) cmd.insert(cmd.end(), {"-disposition:v:0", "default"});
  cmd.push_back(output_path);
  {
    ChildGroup group(control.stop, deadline, control.memory_limit);
    group.start(std::move(cmd));
    group.wait();
    group.judge(control.stop);
  }
  progress.position = progress.duration ? *progress.duration : plan->span_seconds;
  progress.finished = true;
  if (control.on_progress) control.on_progress(progress);
  return SegmentedOutcome::converted;
}

}  // namespace tarnquill::converter
