#include "converter/segment_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "text/ascii.h"

namespace tarnquill::converter {

namespace {

using text::trim_blanks;

// A listing longer than this (a day at 240 frames a second) is not planned:
// its vector alone would weigh more than the split gains.
constexpr std::size_t MAX_PACKETS = 24 * 3600 * 240;

// A packet's flags as the listing writes them.
constexpr std::int64_t KEY_FLAG = 0x1;
constexpr std::int64_t DISCARD_FLAG = 0x4;

std::optional<std::int64_t> integer(std::string_view s, int base = 10) {
  s = trim_blanks(s);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto comma = line.find(',');
    fields.push_back(trim_blanks(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

void FramecrcReader::line(std::string_view line) {
  if (!listing_.readable) return;
  if (trim_blanks(line).empty()) return;
  if (line.starts_with("#")) {
    // "#tb 0: 1/1000", one per stream; the other header lines say nothing of timing.
    if (!line.starts_with("#tb ")) return;
    const auto colon = line.find(':');
    const auto slash = line.find('/');
    const auto index = integer(line.substr(4, colon == std::string_view::npos ? 0 : colon - 4));
    if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon ||
        index != 0 || tb_seen_) {
      listing_.readable = false;
      return;
    }
    const auto num = integer(line.substr(colon + 1, slash - colon - 1));
    const auto den = integer(line.substr(slash + 1));
    if (!num || !den || *num <= 0 || *den <= 0) {
      listing_.readable = false;
      return;
    }
    listing_.tb_num = *num;
    listing_.tb_den = *den;
    tb_seen_ = true;
    return;
  }
  // "stream, dts, pts, duration, size, 0xcrc" and, for a packet that is not a
  // plain keyframe, ", F=0xflags"; side data may follow.
  const auto fields = split_commas(line);
  if (fields.size() < 6 || integer(fields[0]) != std::optional<std::int64_t>(0) ||
      listing_.packets.size() >= MAX_PACKETS) {
    listing_.readable = false;
    return;
  }
  const auto pts = integer(fields[2]).value_or(std::numeric_limits<std::int64_t>::min());
  const auto duration = integer(fields[3]);
  if (pts == std::numeric_limits<std::int64_t>::min() || !duration) {
    listing_.readable = false;
    return;
  }
  bool keyframe = true;
  for (std::size_t i = 6; i < fields.size(); ++i) {
    if (!fields[i].starts_with("F=0x")) continue;
    const auto flags = integer(fields[i].substr(4), 16);
    if (!flags) {
      listing_.readable = false;
      return;
    }
    // A packet the demuxer marks for discarding (outside an MP4 edit list)
    // is decoded but never shown: no frame.
    if ((*flags & DISCARD_FLAG) != 0) return;
    keyframe = (*flags & KEY_FLAG) != 0;
  }
  listing_.packets.push_back({pts, *duration, keyframe});
}

PacketListing FramecrcReader::take() {
  if (!tb_seen_ || listing_.packets.empty()) listing_.readable = false;
  return std::move(listing_);
}

std::vector<std::int64_t> segment_starts(std::int64_t frames, unsigned segments) {
  if (frames <= KEYFRAME_INTERVAL || segments < 2) return {0};
  auto n = static_cast<std::int64_t>(segments);
  // The places on the grid strictly inside the video.
  const auto grid = (frames - 1) / KEYFRAME_INTERVAL;
  std::vector<std::int64_t> starts = {0};
  if (grid >= n) {
    // The first n - 1 segments take `used` whole intervals between them, as
    // evenly as they go, and the last the rest: the number whose longest
    // segment is shortest.
    std::int64_t used = n - 1, longest = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t s = n - 1; s <= grid; ++s) {
      const auto most = std::max((s + n - 2) / (n - 1) * KEYFRAME_INTERVAL,
                                 frames - s * KEYFRAME_INTERVAL);
      if (most <= longest) {
        longest = most;
        used = s;
      }
    }
    std::int64_t at = 0;
    for (std::int64_t k = 0; k + 1 < n; ++k) {
      at += (used / (n - 1) + (k < used % (n - 1) ? 1 : 0)) * KEYFRAME_INTERVAL;
      starts.push_back(at);
    }
    return starts;
  }
  // Too few points on the grid for the cuts: equal parts off it, no more
  // of them than one process writes keyframes (one per interval begun), so
  // that each part holds one keyframe and the bytes stay one process's. A
  // short natural clip's keyframes are most of its bytes: 10 s in seven
  // parts came out 27 % larger, in three 1 % smaller, and hardly slower.
  n = std::min(n, grid + 1);
  for (std::int64_t k = 1; k < n; ++k) starts.push_back((2 * k * frames + n) / (2 * n));
  return starts;
}

std::optional<SegmentPlan> plan_segments(const PacketListing &listing, unsigned segments,
                                         bool seek) {
  if (!listing.readable || segments < 2 || listing.tb_num <= 0 || listing.tb_den <= 0) {
    return std::nullopt;
  }
  // The frames in the order they are shown.
  std::vector<ListedPacket> frames = listing.packets;
  std::sort(frames.begin(), frames.end(),
            [](const ListedPacket &a, const ListedPacket &b) { return a.pts < b.pts; });
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].pts == frames[i - 1].pts) return std::nullopt;
  }
  const auto count = static_cast<std::int64_t>(frames.size());
  const auto cuts = segment_starts(count, segments);
  const auto n = static_cast<std::int64_t>(cuts.size());
  if (n < 2) return std::nullopt;

  std::vector<std::int64_t> keyframes;
  for (const auto &p : listing.packets) {
    if (p.keyframe) keyframes.push_back(p.pts);
  }
  std::sort(keyframes.begin(), keyframes.end());

  SegmentPlan plan;
  plan.tb_num = listing.tb_num;
  plan.tb_den = listing.tb_den;
  for (std::int64_t k = 0; k < n; ++k) {
    const auto first = cuts[static_cast<std::size_t>(k)];
    const auto index = static_cast<std::size_t>(first);
    Segment s;
    s.first_pts = frames[index].pts;
    s.frames = (k + 1 < n ? cuts[static_cast<std::size_t>(k + 1)] : count) - first;
    if (k > 0) {
      const auto gap = frames[index].pts - frames[index - 1].pts;
      s.trim_start = frames[index].pts - gap / 2;
      plan.segments.back().trim_end = s.trim_start;
      if (seek) {
        const auto at = std::upper_bound(keyframes.begin(), keyframes.end(), s.first_pts);
        if (at != keyframes.begin()) s.seek_pts = *(at - 1);
      }
    }
    plan.segments.push_back(s);
  }
  const double tb = static_cast<double>(listing.tb_num) / static_cast<double>(listing.tb_den);
  plan.first_seconds = static_cast<double>(frames.front().pts) * tb;
  plan.span_seconds =
      static_cast<double>(frames.back().pts + std::max<std::int64_t>(frames.back().duration, 0) -
                          frames.front().pts) *
      tb;
  return plan;
}

unsigned segments_for_cores(unsigned cores) {
  if (cores < 4) return 1;
  return std::min(MAX_SEGMENTS, cores / 2);
}

std::uint64_t segment_memory_estimate(int width, int height) {
  if (width <= 0 || height <= 0) {
    width = 1920;
    height = 1080;
  }
  constexpr std::uint64_t MiB = 1024 * 1024;
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return 576 * MiB + 176 * pixels;
}

unsigned segments_for_memory(unsigned segments, std::uint64_t memory_limit,
                             std::uint64_t per_segment) {
  if (memory_limit == 0 || segments < 2) return segments;
  if (per_segment == 0) return segments;
  // n segments and the audio: each of n + 1 children gets limit / (n + 1).
  const auto children = memory_limit / per_segment;
  if (children < 3) return 1;
  return static_cast<unsigned>(std::min<std::uint64_t>(segments, children - 1));
}

bool segments_fit_on_disk(std::uint64_t input_bytes, std::optional<std::uint64_t> free_bytes) {
  // Without a figure the safe way is one process, which needs half the room.
  if (!free_bytes) return false;
  const auto most = std::numeric_limits<std::uint64_t>::max();
  if (input_bytes > (most - SEGMENT_DISK_RESERVE) / 4) return false;
  return *free_bytes >= 4 * input_bytes + SEGMENT_DISK_RESERVE;
}

std::string seconds_text(std::int64_t ticks, std::int64_t tb_num, std::int64_t tb_den) {
  // Microseconds, rounded towards the later time: whole seconds and the
  // rest apart, so that no product passes 64 bits.
  const std::int64_t total = ticks * tb_num;
  std::int64_t whole = total / tb_den;
  std::int64_t rest = total % tb_den;
  if (rest < 0) {
    rest += tb_den;
    --whole;
  }
  std::int64_t us = whole * 1'000'000 + (rest * 1'000'000) / tb_den;
  if ((rest * 1'000'000) % tb_den != 0) ++us;
  const bool negative = us < 0;
  if (negative) us = -us;
  char buffer[40];
  const int size = std::snprintf(buffer, sizeof buffer, "%s%lld.%06lld", negative ? "-" : "",
                                 static_cast<long long>(us / 1'000'000),
                                 static_cast<long long>(us % 1'000'000));
  return std::string(buffer, static_cast<std::size_t>(std::max(size, 0)));
}

std::string concat_file_line(std::string_view path) {
  // Inside single quotes the demuxer takes every byte as it is; a quote
  // itself closes the quoted part, adds an escaped quote and opens it again.
  std::string line = "file '";
  for (char c : path) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

}  // namespace tarnquill::converter
