#pragma once
// Where to cut a video into time segments that encode at once and join into
// the same frames, timestamps and keyframes as one encode of the whole: plain
// functions over the video stream's own packet timestamps, as ffmpeg's
// "framecrc" listing of a stream copy gives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::converter {

// libvpx places a keyframe every this many frames where nothing else asks for
// one; cuts on its multiples add almost no keyframe the whole encode lacks.
inline constexpr std::int64_t KEYFRAME_INTERVAL = 128;
// At most this many segments at once: beyond it the joins cost more than the
// cores give.
inline constexpr unsigned MAX_SEGMENTS = 8;

// One packet of the listed stream, in the order the file stores them.
struct ListedPacket {
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  bool keyframe = false;
};

// What a "framecrc" listing says of its streams. `readable` is false when the
// listing holds anything a plan cannot rest on: a second stream, a packet
// without a timestamp, a line that is not one of the format's.
struct PacketListing {
  std::int64_t tb_num = 0, tb_den = 0;  // the stream's time base
  std::vector<ListedPacket> packets;
  bool readable = true;
};

// Reads a "framecrc" listing line by line, as it arrives.
class FramecrcReader {
 public:
  void line(std::string_view line);
  // The listing so far; not readable without a time base or without packets.
  PacketListing take();

 private:
  PacketListing listing_;
  bool tb_seen_ = false;
};

// One segment of a plan. Timestamps are in the stream's time base, counted as
// the listing counts them: from the input's start, which is where a run
// without -copyts (or with -copyts -start_at_zero) counts them too.
struct Segment {
  // The first frame's timestamp, and where a trim filter starts keeping
  // frames: halfway back to the frame before, so that no rounding between
  // time bases can move a frame across the cut.
  std::int64_t first_pts = 0;
  std::int64_t trim_start = 0;  // not used for the first segment
  std::optional<std::int64_t> trim_end;  // the next segment's trim_start; none for the last
  // Where to seek the input to before decoding: the last keyframe at or
  // before the first frame, in the time base. Empty: decode from the start.
  std::optional<std::int64_t> seek_pts;
  std::int64_t frames = 0;
};

struct SegmentPlan {
  std::int64_t tb_num = 1, tb_den = 1;
  std::vector<Segment> segments;
  double first_seconds = 0;  // the first frame's time
  double span_seconds = 0;   // from the first frame to the end of the last
};

// Where each of up to `segments` segments of a video of `frames` frames (in
// shown order) starts, the first at 0. The conversion waits for its longest
// segment, so the parts are as equal as the grid allows: where the video holds
// more multiples of KEYFRAME_INTERVAL than there are cuts, every cut on one,
// the whole intervals spread evenly and the last segment taking the rest, so
// that the longest segment is as short as it can be; else equal parts off the
// grid, as many as the intervals begun (one process's keyframes), so each part
// is at most one interval long and starts with the one keyframe it holds. A
// video of KEYFRAME_INTERVAL frames or fewer, or fewer than two segments asked
// for, gets one segment: {0}.
std::vector<std::int64_t> segment_starts(std::int64_t frames, unsigned segments);

// The plan for up to `segments` segments as segment_starts cuts them, or
// empty where a split cannot help or cannot be trusted: an unreadable
// listing, two frames at one timestamp, too few frames for two segments, or
// fewer than two segments asked for. `seek` says whether the input's
// container seeks exactly enough to start a segment near its cut.
std::optional<SegmentPlan> plan_segments(const PacketListing &listing, unsigned segments,
                                         bool seek);

// How many segments are worth running at once on `cores` usable cores: two
// cores a segment, at most MAX_SEGMENTS; 1 (one process) below four cores.
// One libvpx process leaves part of the cores idle at 1080p (measured: 3.6 of
// 4 busy, 5 of 6, 6.4 of 8, 9.4 of 15), and segments of equal length filled
// them on 4, 6 and 8 cores alike (1.2x, 1.3x and 1.3x as fast).
unsigned segments_for_cores(unsigned cores);

// The memory one segment's ffmpeg takes, as the bound counts it (its data
// and private mappings, thread stacks included), for a picture of `width` x
// `height` (zero: not known, taken as 1920x1080): decoding and libvpx-vp9 as
// the segments run it. Measured at its defaults on 15 cores: 892 MiB at
// 1920x1080, 1912 MiB at 3840x2160; a little above that line.
std::uint64_t segment_memory_estimate(int width, int height);

// How many of `segments` segments may run under the conversion's memory
// bound `memory_limit` (zero: none), beside the audio run, when each of the
// children running at once takes an equal share of it and each segment needs
// `per_segment`; 1 (one process, which has the whole bound) where fewer than
// two fit.
unsigned segments_for_memory(unsigned segments, std::uint64_t memory_limit,
                             std::uint64_t per_segment);

// Whether the folder the segments are written to, with `free_bytes` free
// (empty: not known), has room for a segmented conversion of an input of
// `input_bytes`. The segment files and the joined output exist at once before
// the segments go: twice what one process writes. The output's size is not
// known before the encode, and a CRF encode of an input compressed harder
// than that CRF asks can outgrow it, so each copy is reckoned at twice the
// input, with SEGMENT_DISK_RESERVE beside them for the lists and the file
// system's own needs.
bool segments_fit_on_disk(std::uint64_t input_bytes, std::optional<std::uint64_t> free_bytes);
inline constexpr std::uint64_t SEGMENT_DISK_RESERVE = 64ull * 1024 * 1024;

// A time in the stream's time base as ffmpeg's seconds text ("12.345678",
// rounded up to the microsecond, so that a seek to it never lands before).
std::string seconds_text(std::int64_t ticks, std::int64_t tb_num, std::int64_t tb_den);

// One line of an "ffconcat" list naming `path`, quoted so that any
// character of the path reaches the demuxer unchanged.
std::string concat_file_line(std::string_view path);

}  // namespace tarnquill::converter
