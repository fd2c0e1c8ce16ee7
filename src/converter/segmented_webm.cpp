#include "converter/segmented_webm.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "converter/child_group.h"
#include "converter/progress.h"
#include "converter/run_outcome.h"
#include "converter/segment_plan.h"
#include "platform/paths.h"
#include "platform/stop.h"
#include "platform/tempfile.h"

namespace tarnquill::converter {

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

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

std::uint64_t file_size_of(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::to_fs_path(path), ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string directory_of(const std::string &path) {
  return platform::from_fs_path(platform::to_fs_path(path).parent_path());
}

// The conversion in segments: what every step reads, and the files the steps
// share. The files are declared before any group, so that each outlives the
// children that write it and goes however the call ends.
class SegmentedConversion {
 public:
  SegmentedConversion(const std::string &ffmpeg, const ConversionRequest &request,
                      const InputInfo &input, const FfmpegFeatures &features,
                      const ConversionControl &control, Clock::time_point deadline)
      : ffmpeg_(ffmpeg),
        request_(request),
        input_(input),
        features_(features),
        control_(control),
        deadline_(deadline),
        guard_(input_file_options()),
        maps_(stream_maps(input)),
        video_(chosen_video(input)),
        audio_(chosen_audio(input)),
        subtitle_(subtitle_options(format_text(Format::webm), input)),
        dir_(directory_of(request.output_path)) {}

  SegmentedOutcome run(unsigned segments) {
    // An input whose streams are not known, or without a video, is one process's.
    if (!input_.known || !video_) return SegmentedOutcome::one_process;
    // Every child running at once gets an equal share of the memory bound:
    // the audio and the listing beside as many segments as are asked for.
    const auto share = control_.memory_limit / (segments + 1);
    // The segments and the joined output stand on the disk at once: the
    // segments (the audio among them) may take half the room the output may.
    room_ = room_for_output(control_, dir_);
    if (room_ && *room_ == 0) {
      throw ConversionError(OUTPUT_TOO_LARGE, OUTPUT_TOO_LARGE_EXPLANATION);
    }
    if (room_) parts_room_ = *room_ / 2;
    // 3. The audio goes first: it needs no plan, and runs beside the rest.
    ChildGroup audio(control_.stop, deadline_, share, control_.memory_budget.get(), segments + 1);
    if (with_rest()) {
      try {
        rest_ = closed_temp_file(".webm");
      } catch (const std::system_error &) {
        // A folder that took the output may still refuse more files (a
        // quota, a name past MAX_PATH): one process needs none of them.
        return SegmentedOutcome::one_process;
      }
      audio.start(audio_command());
    }
    auto listing = list_packets(audio.stop_token(), share, segments + 1);
    if (!listing) return SegmentedOutcome::one_process;
    // A segment that runs out of memory under its share leaves the rest to
    // fewer segments, each with a larger share, and at last to one process,
    // which has the whole bound.
    for (auto n = segments; n >= 2;) {
      const auto plan = plan_segments(*listing, n, seeks_exactly(input_.format));
      if (!plan) return SegmentedOutcome::one_process;
      const auto encoded = encode(*plan, audio);
      if (encoded == Encoded::out_of_memory) {
        n = static_cast<unsigned>(plan->segments.size() / 2);
        continue;
      }
      if (encoded == Encoded::one_process) return SegmentedOutcome::one_process;
      audio.wait();
      audio.judge(control_.stop);
      return join(*plan) ? SegmentedOutcome::converted : SegmentedOutcome::one_process;
    }
    return SegmentedOutcome::one_process;
  }

 private:
  // one_process: the segments' files could not be made, or together they
  // passed their room on the disk; one process, which needs the room but
  // once, may still fit.
  enum class Encoded { done, out_of_memory, one_process };

  std::string video_map() const { return "0:" + std::to_string(video_->index); }

  // Beside the video, one process writes the chosen audio where the streams
  // are named, else ffmpeg's own choice of audio and subtitles.
  bool with_rest() const {
    if (!maps_.empty()) return audio_ != nullptr || !subtitle_.empty();
    for (const auto &s : input_.streams) {
      if (s.type == "audio" || s.type == "subtitle") return true;
    }
    return false;
  }

  std::uint64_t parts_size() const {
    std::uint64_t sum = 0;
    for (const auto &part : parts_) sum += file_size_of(part.path());
    if (rest_) sum += file_size_of(rest_->path());
    return sum;
  }

  platform::TempFile temp_file(std::string_view suffix) const {
    auto file = platform::TempFile::create(dir_, suffix);
    if (control_.on_temp_file) control_.on_temp_file(file.path());
    return file;
  }
  platform::TempFile closed_temp_file(std::string_view suffix) const {
    auto file = temp_file(suffix);
    file.close();  // ffmpeg opens it by name
    return file;
  }

  // 1. The plan's ground: the video stream's own packets, timestamps from
  // the input's start, as every later run counts them, and which of them are
  // keyframes. Empty where one process is to convert the input.
  std::optional<PacketListing> list_packets(const platform::StopToken &stop,
                                            std::uint64_t memory_limit, unsigned parallel) {
    FramecrcReader reader;
    ChildGroup group(stop, deadline_, memory_limit, control_.memory_budget.get(), parallel);
    auto &run = group.start(listing_command(ffmpeg_, guard_, request_.input_path, {}, video_map()),
                            [&](std::string_view line) { reader.line(line); });
    group.wait();
    // An input ffmpeg cannot list gets its own error from one process.
    if (!run.failure && run_end(run.start_error, run.result) == RunEnd::failed) {
      return std::nullopt;
    }
    group.judge(control_.stop);
    auto listing = reader.take();
    if (!listing.readable) return std::nullopt;
    return listing;
  }

  Args segment_command(const SegmentPlan &plan, std::size_t k) const {
    const auto &s = plan.segments[k];
    // -copyts -start_at_zero: the frames keep the timestamps that one
    // process gives them, so every rounding to the encoder's time base is
    // its rounding too; the trim then cuts on them exactly.
    Args cmd = {ffmpeg_, "-y", "-hide_banner", "-nostats", "-progress", "pipe:1",
                "-copyts", "-start_at_zero"};
    if (s.seek_pts) {
      cmd.insert(cmd.end(), {"-ss", seconds_text(*s.seek_pts, plan.tb_num, plan.tb_den),
                             "-noaccurate_seek"});
    }
    cmd.insert(cmd.end(), guard_.begin(), guard_.end());
    cmd.insert(cmd.end(), {"-i", request_.input_path, "-map", video_map(), "-map_chapters", "-1"});
    const auto options =
        video_options(format_text(Format::webm), request_.crf, input_, features_,
                      trim_filter(s, k == 0), request_.max_size);
    cmd.insert(cmd.end(), options.begin(), options.end());
    if (parts_room_) cmd.insert(cmd.end(), {"-fs", std::to_string(*parts_room_)});
    cmd.push_back(parts_[k].path());
    return cmd;
  }

  // 3. Everything else the one process would write: its audio and subtitle
  // choice, chapters and metadata.
  Args audio_command() const {
    Args cmd = {ffmpeg_, "-y", "-hide_banner", "-nostats"};
    cmd.insert(cmd.end(), guard_.begin(), guard_.end());
    cmd.insert(cmd.end(), {"-i", request_.input_path});
    if (!maps_.empty() && audio_) {
      cmd.insert(cmd.end(), {"-map", "0:" + std::to_string(audio_->index)});
    }
    cmd.push_back("-vn");
    const auto options = audio_options(format_text(Format::webm), request_.audio_bitrate, input_);
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), subtitle_.begin(), subtitle_.end());
    if (parts_room_) cmd.insert(cmd.end(), {"-fs", std::to_string(*parts_room_)});
    cmd.push_back(rest_->path());
    return cmd;
  }

  // 2. The segments, beside the audio, whose failure stops them.
  Encoded encode(const SegmentPlan &plan, const ChildGroup &audio) {
    const auto count = plan.segments.size();
    parts_.clear();
    try {
      for (std::size_t k = 0; k < count; ++k) parts_.push_back(closed_temp_file(".webm"));
      if (!list_) list_ = temp_file(".ffconcat");
    } catch (const std::system_error &) {
      return Encoded::one_process;
    }

    const auto tb = static_cast<double>(plan.tb_num) / static_cast<double>(plan.tb_den);
    std::vector<double> starts, lengths;
    for (std::size_t k = 0; k < count; ++k) {
      const double start = static_cast<double>(plan.segments[k].first_pts) * tb;
      const double end = k + 1 < count
                             ? static_cast<double>(plan.segments[k + 1].first_pts) * tb
                             : plan.first_seconds + plan.span_seconds;
      starts.push_back(start);
      lengths.push_back(std::max(0.0, end - start));
    }
    // The length is the input's, from ffmpeg's log, as one process reports it:
    // none where the log has none.
    progress_.duration = input_.duration;
    std::vector<ProgressReader> readers(count);
    std::vector<ChildRun *> encodes;
    const auto encoding_started = Clock::now();
    // The memory bound is the conversion's: the children running at once
    // share it.
    ChildGroup group(audio.stop_token(), deadline_, control_.memory_limit / (count + 1),
                     control_.memory_budget.get(), static_cast<unsigned>(count + 1));
    bool parts_too_big = false;
    auto room_asked = Clock::now();
    for (std::size_t k = 0; k < count; ++k) {
      encodes.push_back(&group.start(segment_command(plan, k),
                                     [&readers, k](std::string_view line) {
                                       readers[k].progress_line(line);
                                     }));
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
      progress_.position = done;
      const double elapsed =
          std::chrono::duration<double>(Clock::now() - encoding_started).count();
      if (elapsed > 0.5) progress_.speed = done / elapsed;
      if (control_.on_progress) control_.on_progress(progress_);
      // Together past their room, or the disk full meanwhile: one process.
      if (parts_room_ && !parts_too_big && Clock::now() - room_asked >= std::chrono::seconds(1)) {
        room_asked = Clock::now();
        const auto now = room_for_output(control_, dir_);
        if (parts_size() >= *parts_room_ || (now && *now == 0)) {
          parts_too_big = true;
          group.stop();
        }
      }
    });
    if (!control_.stop.stop_requested() &&
        (parts_too_big || (parts_room_ && parts_size() >= *parts_room_))) {
      return Encoded::one_process;
    }
    if (!control_.stop.stop_requested()) {
      // A failed audio stopped the segments: it is the cause.
      if (audio.stopped()) audio.judge(control_.stop);
      if (group.ran_out_of_memory()) return Encoded::out_of_memory;
    }
    group.judge(control_.stop);
    return Encoded::done;
  }

  // 4. The join. Each segment as written is listed: its frame count must be
  // the plan's (else false: one process is the sure way), and its first
  // timestamp places it. Each segment lasts until the next one's first frame,
  // so the joined timestamps are the segments' own; the first frame keeps its
  // place against the audio.
  bool join(const SegmentPlan &plan) {
    const auto count = plan.segments.size();
    std::vector<FramecrcReader> readers(count);
    // The join's demuxer drops the video's dispositions; the first segment has
    // those one process gives it.
    bool video_default = false;
    {
      ChildGroup group(control_.stop, deadline_, control_.memory_limit / count,
                       control_.memory_budget.get(), static_cast<unsigned>(count));
      for (std::size_t k = 0; k < count; ++k) {
        ChildRun::LineHandler log;
        if (k == 0) {
          log = [&video_default](std::string_view line) {
            if (line.find("Stream #0:") != std::string_view::npos &&
                line.find(": Video: ") != std::string_view::npos &&
                line.find("(default)") != std::string_view::npos) {
              video_default = true;
            }
          };
        }
        group.start(listing_command(ffmpeg_,
                                    {"-format_whitelist", "matroska", "-protocol_whitelist",
                                     "file"},
                                    parts_[k].path(), {"-copyts"}, "0:v"),
                    [&readers, k](std::string_view line) { readers[k].line(line); },
                    std::move(log));
      }
      group.wait();
      group.judge(control_.stop);
    }
    std::vector<std::int64_t> firsts;
    std::int64_t part_num = 0, part_den = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const auto listed = readers[k].take();
      if (!listed.readable ||
          static_cast<std::int64_t>(listed.packets.size()) != plan.segments[k].frames ||
          (k > 0 && (listed.tb_num != part_num || listed.tb_den != part_den))) {
        return false;
      }
      part_num = listed.tb_num;
      part_den = listed.tb_den;
      auto first = listed.packets.front().pts;
      for (const auto &p : listed.packets) first = std::min(first, p.pts);
      firsts.push_back(first);
    }

    auto &list = *list_;
    std::string text = "ffconcat version 1.0\n";
    for (std::size_t k = 0; k < count; ++k) {
      text += concat_file_line(parts_[k].path());
      if (k + 1 < count) {
        text += "duration " + seconds_text(firsts[k + 1] - firsts[k], part_num, part_den) + "\n";
      }
    }
    list.write(text.data(), text.size());
    list.close();
    Args cmd = {ffmpeg_, "-y", "-hide_banner", "-nostats", "-copyts",
                "-itsoffset", seconds_text(firsts.front(), part_num, part_den),
                "-format_whitelist", "concat,matroska", "-protocol_whitelist", "file",
                "-f", "concat", "-safe", "0", "-i", list.path()};
    if (rest_) {
      cmd.insert(cmd.end(), {"-format_whitelist", "matroska", "-protocol_whitelist", "file",
                             "-i", rest_->path(), "-map", "0:v", "-map", "1"});
    } else {
      cmd.insert(cmd.end(), guard_.begin(), guard_.end());
      cmd.insert(cmd.end(), {"-i", request_.input_path, "-map", "0:v"});
    }
    cmd.insert(cmd.end(), {"-map_metadata", "1", "-map_chapters", "1", "-c", "copy"});
    if (video_default) cmd.insert(cmd.end(), {"-disposition:v:0", "default"});
    const auto join_room = room_for_output(control_, dir_);
    if (join_room) cmd.insert(cmd.end(), {"-fs", std::to_string(*join_room)});
    cmd.push_back(request_.output_path);
    {
      ChildGroup group(control_.stop, deadline_, control_.memory_limit,
                       control_.memory_budget.get());
      group.start(std::move(cmd));
      group.wait();
      group.judge(control_.stop);
    }
    if (join_room && file_size_of(request_.output_path) >= *join_room) {
      throw ConversionError(OUTPUT_TOO_LARGE, OUTPUT_TOO_LARGE_EXPLANATION);
    }
    progress_.position = progress_.duration ? *progress_.duration : plan.span_seconds;
    progress_.finished = true;
    if (control_.on_progress) control_.on_progress(progress_);
    return true;
  }

  const std::string &ffmpeg_;
  const ConversionRequest &request_;
  const InputInfo &input_;
  const FfmpegFeatures &features_;
  const ConversionControl &control_;
  const Clock::time_point deadline_;
  const Args guard_;
  const std::vector<std::string> maps_;
  const StreamInfo *video_;
  const StreamInfo *audio_;
  const Args subtitle_;  // the text subtitle, which goes with the audio
  const std::string dir_;

  // The bytes the output may take on the disk, and the segments together.
  std::optional<std::uint64_t> room_, parts_room_;
  std::vector<platform::TempFile> parts_;
  std::optional<platform::TempFile> rest_;
  std::optional<platform::TempFile> list_;
  ConversionProgress progress_;
};

}  // namespace

SegmentedOutcome convert_webm_segmented(const std::string &ffmpeg,
                                        const ConversionRequest &request,
                                        const InputInfo &input, const FfmpegFeatures &features,
                                        const ConversionControl &control, unsigned segments,
                                        Clock::time_point deadline) {
  SegmentedConversion conversion(ffmpeg, request, input, features, control, deadline);
  return conversion.run(segments);
}

}  // namespace tarnquill::converter
