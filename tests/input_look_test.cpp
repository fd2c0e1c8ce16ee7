// The look at the input, the argument lists chosen from it, what the found
// ffmpeg offers, and the explanations of failures: pure functions, fed with
// logs that Debian's ffmpeg 5.1 and the Windows ffmpeg.exe 4.1 wrote for the
// inputs of tests/media/make_inputs.sh.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "converter/explain.h"
#include "converter/ffmpeg_features.h"
#include "converter/input_info.h"
#include "converter/notes.h"
#include "converter/transcode.h"

namespace {

using namespace tarnquill::converter;
using Args = std::vector<std::string>;

// ffmpeg 5.1, mkvmerge's file: a Korean stereo track first, an English 5.1
// second, both default.
constexpr const char *TWO_TRACKS_51 = R"(Input #0, matroska,webm, from 'two-tracks.mkv':
  Metadata:
    encoder         : libebml v1.4.4 + libmatroska v1.7.1
    creation_time   : 2026-12-18T20:07:36.000000Z
  Duration: 00:00:01.02, start: 0.000000, bitrate: 1341 kb/s
  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn (default)
    Metadata:
      BPS             : 728440
      DURATION        : 00:00:01.000000000
      NUMBER_OF_FRAMES: 25
      _STATISTICS_WRITING_DATE_UTC: 2026-12-18 20:07:36
  Stream #0:1(kor): Audio: aac (LC), 48000 Hz, stereo, fltp (default)
    Metadata:
      DURATION        : 00:00:01.024000000
  Stream #0:2(eng): Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s (default)
    Metadata:
      DURATION        : 00:00:01.024000000
At least one output file must be specified
)";

// ffmpeg.exe 4.1 (CRLF line ends): it does not mark the cover picture.
constexpr const char *COVER_41 =
    "[mov,mp4,m4a,3gp,3g2,mj2 @ 0000000000cb3000] stream 0, timescale not set\r\n"
    "[mjpeg @ 0000000000cb79c0] EOI missing, emulating\r\n"
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'Z:/tmp/media-in/cover-audio.m4v':\r\n"
    "  Metadata:\r\n"
    "    major_brand     : M4A \r\n"
    "  Duration: 00:00:02.00, start: 0.000000, bitrate: 78 kb/s\r\n"
    "    Stream #0:0(und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp, 69 kb/s (default)\r\n"
    "    Metadata:\r\n"
    "      handler_name    : SoundHandler\r\n"
    "    Stream #0:1: Video: mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 300x300 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn, 90k tbc\r\n"
    "At least one output file must be specified\r\n";

// ffmpeg 5.1 marks it.
constexpr const char *COVER_51 = R"(Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'cover-audio.m4v':
  Duration: 00:00:02.00, start: 0.000000, bitrate: 78 kb/s
  Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp, 69 kb/s (default)
  Stream #0:1[0x0]: Video: mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), 300x300 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn (attached pic)
At least one output file must be specified
)";

// Chromium's MediaRecorder: no duration, "1k tbr", full range in the container.
constexpr const char *RECORDER_51 = R"(Input #0, matroska,webm, from 'recorder-vp8.webm':
  Metadata:
    encoder         : Chrome
  Duration: N/A, start: 0.000000, bitrate: N/A
  Stream #0:0(eng): Video: vp8, yuv420p(pc, bt709/bt709/iec61966-2-1, progressive), 320x240, SAR 1:1 DAR 4:3, 1k tbr, 1k tbn (default)
    Metadata:
      alpha_mode      : 1
  Stream #0:1(eng): Audio: opus, 48000 Hz, stereo, fltp (default)
At least one output file must be specified
)";

// HLG in the 4.1 layout: stream lines are indented by four spaces and "tbc" ends the list. The
// words in the pixel format's brackets are range, then colorspace/primaries/transfer, then field
// order. The transfer "arib-std-b67" makes the stream HDR, and the same word goes into the tone
// mapping filter as its input transfer.
constexpr const char *HLG_41 = R"(Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'Z:/tmp/media-in/hlg.mov':
  Duration: 00:00:01.00, start: 0.000000, bitrate: 298 kb/s
    Stream #0:0: Video: hevc (Main 10) (hvc1 / 0x31637668), yuv420p10le(tv, bt2020nc/bt2020/arib-std-b67, progressive), 320x240 [SAR 1:1 DAR 4:3], 269 kb/s, 30 fps, 30 tbr, 15360 tbn, 30 tbc (default)
    Metadata:
      handler_name    : VideoHandler
At least one output file must be specified
)";

// The PQ counterpart, with the transfer "smpte2084". Its brackets hold no field order word, so the
// parsed stream must leave that field empty and not take the last colour word for it.
constexpr const char *PQ_51 = R"(Input #0, matroska,webm, from 'pq.mkv':
  Duration: 00:00:01.00, start: 0.000000, bitrate: 356 kb/s
  Stream #0:0: Video: hevc (Main 10), yuv420p10le(tv, bt2020nc/bt2020/smpte2084), 320x240 [SAR 1:1 DAR 4:3], 30 fps, 30 tbr, 1k tbn (default)
At least one output file must be specified
)";

// The brackets hold nothing but the field order, with neither range nor colours before it. A
// parser that went by position would read "top first" as the range.
constexpr const char *INTERLACED_51 = R"(Input #0, matroska,webm, from 'interlaced.mkv':
  Duration: 00:00:01.00, start: 0.000000, bitrate: 935 kb/s
  Stream #0:0: Video: h264 (Main), yuv420p(top first), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn (default)
At least one output file must be specified
)";

// A line stands before "Input #0", the video line carries two different SAR/DAR pairs, and the
// audio's codec tag has square brackets of its own. The pixel format says nothing of fields, so
// that DV is interlaced, and its bottom field first, can come from the codec name alone.
constexpr const char *DV_51 = R"(Guessed Channel Layout for Input Stream #0.1 : mono
Input #0, avi, from 'dv.avi':
  Metadata:
    software        : Lavf59.27.100
  Duration: 00:00:01.00, start: 0.000000, bitrate: 29661 kb/s
  Stream #0:0: Video: dvvideo (dvsd / 0x64737664), yuv420p, 720x576 [SAR 16:15 DAR 4:3], 30000 kb/s, SAR 1:1 DAR 5:4, 25 fps, 25 tbr, 25 tbn
  Stream #0:1: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 48000 Hz, mono, s16, 768 kb/s
At least one output file must be specified
)";

// One video and one audio stream, so no -map is needed. The sound's "5.1(side)" is the one thing
// that adds an option to the ordinary MP4 command.
constexpr const char *MOVIE_51 = R"(Input #0, matroska,webm, from 'movie-ac3-51.mkv':
  Duration: 00:00:01.02, start: 0.000000, bitrate: 1209 kb/s
  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn (default)
  Stream #0:1: Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s (default)
At least one output file must be specified
)";

// mkvmerge's: an English SRT not marked default, the default Korean ASS, a font.
constexpr const char *SUBTITLES_51 = R"(Input #0, matroska,webm, from 'subtitles.mkv':
  Duration: 00:00:10.03, start: 0.000000, bitrate: 1551 kb/s
  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(progressive), 320x240 [SAR 1:1 DAR 4:3], 30 fps, 30 tbr, 1k tbn (default)
  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp (default)
  Stream #0:2(eng): Subtitle: subrip
    Metadata:
      DURATION        : 00:00:06.000000000
  Stream #0:3(kor): Subtitle: ass (default)
  Stream #0:4: Attachment: none
    Metadata:
      filename        : DejaVuSans.ttf
      mimetype        : font/ttf
At least one output file must be specified
)";

// A broadcast recording's DVB subtitles (GStreamer's dvbsubenc), in Matroska.
constexpr const char *DVB_51 = R"(Input #0, matroska,webm, from 'dvb-subtitles.mkv':
  Duration: 00:00:03.01, start: 0.000000, bitrate: 271 kb/s
  Stream #0:0: Video: h264 (Constrained Baseline), yuv420p(tv, smpte170m, progressive), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn (default)
  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp (default)
  Stream #0:2: Subtitle: dvb_subtitle (default)
At least one output file must be specified
)";

// A transport stream adds a "Program" line between the duration and the streams, puts ids such as
// "[0x41]" after the stream numbers and marks no stream default. The single colour word
// "smpte170m" stands for colorspace, primaries and transfer alike, so it is expected three times
// in the description.
constexpr const char *TS_51 = R"(Input #0, mpegts, from 'stream-ts.mp4':
  Duration: 00:00:02.01, start: 3600.000000, bitrate: 319 kb/s
  Program 1 
  Stream #0:0[0x41]: Video: h264 (Constrained Baseline) (HDMV / 0x564D4448), yuv420p(tv, smpte170m, progressive), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 90k tbn
  Stream #0:1[0x42]: Audio: aac (LC) ([15][0][0][0] / 0x000F), 48000 Hz, stereo, fltp, 130 kb/s
At least one output file must be specified
)";

// Width 1 is the edge case of rounding down to even: trunc(1/2)*2 is 0, which is no usable width.
// The SAR follows a comma here instead of standing in square brackets after the size.
constexpr const char *NARROW_41 = R"(Input #0, matroska,webm, from 'Z:/tmp/media-in/narrow.mkv':
  Duration: 00:00:01.00, start: 0.000000, bitrate: 7 kb/s
    Stream #0:0: Video: ffv1 (FFV1 / 0x31564646), yuv444p(progressive), 1x64, SAR 2:1 DAR 1:32, 10 fps, 10 tbr, 1k tbn, 1k tbc
    Metadata:
      DURATION        : 00:00:01.000000000
At least one output file must be specified
)";

// The duration line has no "start:" part, so the parser may not depend on it. With neither picture
// nor sound, this listing must make both has_video() and has_audio() false.
constexpr const char *SUBTITLE_51 = R"(Input #0, matroska,webm, from 'subtitle-only.mkv':
  Duration: 00:00:01.00, bitrate: 46 kb/s
  Stream #0:0: Subtitle: subrip (default)
    Metadata:
      DURATION        : 00:00:01.000000000
At least one output file must be specified
)";

// A stream in one line: "0 video h264 320x240 yuv420p progressive default".
std::string describe(const StreamInfo &s) {
  std::ostringstream out;
  out << s.index << ' ' << s.type << ' ' << s.codec;
  if (!s.language.empty()) out << " (" << s.language << ')';
  if (s.type == "video") {
    out << ' ' << s.width << 'x' << s.height << ' ' << s.pix_fmt;
    // Empty fields are skipped without a placeholder, so the text shows the order of the values
    // but not which field holds one. For the cover picture "pc bt470bg" is range and colorspace:
    // its primaries and transfer are listed as "unknown" and leave nothing here.
    for (const auto *v : {&s.range, &s.colorspace, &s.primaries, &s.transfer, &s.field_order}) {
      if (!v->empty()) out << ' ' << *v;
    }
  }
  if (!s.layout.empty()) out << ' ' << s.layout;
  if (s.is_default) out << " default";
  if (s.attached_pic) out << " cover";
  // This is the stream's own DURATION tag, kept apart from the length of the whole file. The
  // stream's default number format drops trailing zeros, so 00:00:01.000000000 reads "tag 1" and
  // 00:00:01.024000000 reads "tag 1.024".
  if (s.duration) out << " tag " << *s.duration;
  return out.str();
}

// Puts the container and its streams on one line, so that a whole parse can be compared as one
// string and a failure shows every difference at once. A log without a listing for input #0 gives
// the single word "unknown".
std::string describe(const InputInfo &info) {
  if (!info.known) return "unknown";
  std::ostringstream out;
  out << info.format << " d=";
  // A missing duration ("N/A" in the listing) is written as "-", which keeps it distinct from a
  // duration of zero.
  if (info.duration) {
    out << *info.duration;
  } else {
    out << '-';
  }
  for (const auto &s : info.streams) out << " | " << describe(s);
  return out.str();
}

TEST(InputListing, RealListingsOfBothVersions) {
  struct Case {
    const char *what, *log, *expected;
  };
  // The last row surrounds input #0 with a listing of input #1 and one of output #0, both with a
  // 10x10 video at stream 0. Taking a stream by its number without minding the section it stands
  // in would bring that video into the result. In the cover rows both versions must parse to the
  // same text, though 4.1 lacks the "(attached pic)" mark.
  const Case cases[] = {
      {"two tracks", TWO_TRACKS_51,
       "matroska,webm d=1.02 | 0 video h264 320x240 yuv420p progressive default tag 1 | "
       "1 audio aac (kor) stereo default tag 1.024 | 2 audio ac3 (eng) 5.1(side) default tag 1.024"},
      {"cover, 4.1", COVER_41,
       "mov,mp4,m4a,3gp,3g2,mj2 d=2 | 0 audio aac (und) mono default | "
       "1 video mjpeg 300x300 yuvj420p pc bt470bg cover"},
      {"cover, 5.1", COVER_51,
       "mov,mp4,m4a,3gp,3g2,mj2 d=2 | 0 audio aac (und) mono default | "
       "1 video mjpeg 300x300 yuvj420p pc bt470bg cover"},
      {"browser recording", RECORDER_51,
       "matroska,webm d=- | 0 video vp8 (eng) 320x240 yuv420p pc bt709 bt709 iec61966-2-1 "
       "progressive default | 1 audio opus (eng) stereo default"},
      {"HLG, 4.1", HLG_41,
       "mov,mp4,m4a,3gp,3g2,mj2 d=1 | 0 video hevc 320x240 yuv420p10le tv bt2020nc bt2020 "
       "arib-std-b67 progressive default"},
      {"PQ", PQ_51,
       "matroska,webm d=1 | 0 video hevc 320x240 yuv420p10le tv bt2020nc bt2020 smpte2084 default"},
      {"interlaced", INTERLACED_51,
       "matroska,webm d=1 | 0 video h264 320x240 yuv420p top first default"},
      {"DV", DV_51,
       "avi d=1 | 0 video dvvideo 720x576 yuv420p | 1 audio pcm_s16le mono"},
      {"transport stream", TS_51,
       "mpegts d=2.01 | 0 video h264 320x240 yuv420p tv smpte170m smpte170m smpte170m progressive | "
       "1 audio aac stereo"},
      {"one pixel wide, 4.1", NARROW_41,
       "matroska,webm d=1 | 0 video ffv1 1x64 yuv444p progressive tag 1"},
      {"a subtitle alone", SUBTITLE_51, "matroska,webm d=1 | 0 subtitle subrip default tag 1"},
      {"no listing", "in.mp4: Invalid data found when processing input\n", "unknown"},
      {"only input #0 counts",
       "Input #1, avi, from 'b':\n  Stream #1:0: Video: h264, yuv420p, 10x10\n"
       "Input #0, avi, from 'a':\n  Duration: 00:00:03.00, start: 0.0\n"
       "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp\n"
       "Output #0, mp4, to 'o.mp4':\n  Stream #0:0: Video: h264, yuv420p, 10x10\n",
       "avi d=3 | 0 audio mp3 stereo"},
  };
  for (const auto &c : cases) {
    // The full text is compared, so a stream too many, a lost field or a stray "default" fails as
    // surely as a wrong value.
    EXPECT_EQ(describe(parse_input_listing(c.log)), c.expected) << c.what;
  }
}

TEST(InputListing, WhatTheStreamsAre) {
  // This follows from the field order "top first" in the listing; the DV check after it has no
  // such word to go by.
  EXPECT_TRUE(parse_input_listing(INTERLACED_51).streams[0].interlaced());
  EXPECT_TRUE(parse_input_listing(DV_51).streams[0].interlaced()) << "DV is interlaced";
  EXPECT_FALSE(parse_input_listing(MOVIE_51).streams[0].interlaced());
  EXPECT_TRUE(parse_input_listing(HLG_41).streams[0].hdr());
  EXPECT_TRUE(parse_input_listing(PQ_51).streams[0].hdr());
  // A full range picture is not HDR: the recording is "pc", but its transfer iec61966-2-1 is the
  // sRGB curve.
  EXPECT_FALSE(parse_input_listing(RECORDER_51).streams[0].hdr());
  const auto cover = parse_input_listing(COVER_41);
  // A cover picture is listed as a video stream but must not count as video, or an audio file
  // would be converted into a one-picture film. The 4.1 listing is the harder one, since it does
  // not mark the picture.
  EXPECT_FALSE(cover.has_video());
  EXPECT_TRUE(cover.has_audio());
  const auto subtitle = parse_input_listing(SUBTITLE_51);
  EXPECT_FALSE(subtitle.has_video() || subtitle.has_audio());
  // Both audio tracks are marked default, so the mark does not decide. The earlier one wins,
  // although the English track after it has more channels.
  EXPECT_EQ(chosen_audio(parse_input_listing(TWO_TRACKS_51))->language, "kor");
}

// The field yadif takes first, from the listing's field order: DV's bottom
// field where its listing is silent, the listing's word where it has one.
TEST(InputListing, FieldOrderGivesTheParity) {
  struct Case {
    const char *video, *parity;
  };
  // "Swapped" means that the fields are shown in the opposite order to the one they are coded in.
  // "Top coded first (swapped)" therefore gives bff, and its bottom counterpart gives tff. These
  // words also nest brackets inside the pixel format's own, so the first ")" does not end the
  // field order. For DV a word in the listing outranks the rule for the codec: the same codec
  // gives bff when silent and tff with "top first".
  const Case cases[] = {
      {"h264, yuv420p(top first), 320x240", "tff"},
      {"h264, yuv420p(tv, bt709, bottom first), 320x240", "bff"},
      {"mpeg2video (Main), yuv420p(tv, top coded first (swapped)), 720x576", "bff"},
      {"mpeg2video (Main), yuv420p(tv, bottom coded first (swapped)), 720x576", "tff"},
      {"dvvideo, yuv411p, 720x480 [SAR 8:9 DAR 4:3]", "bff"},
      {"dvvideo, yuv420p, 720x576 [SAR 16:15 DAR 4:3]", "bff"},
      {"dvvideo, yuv420p(top first), 720x576", "tff"},
      {"h264, yuv420p(progressive), 320x240", "auto"},
  };
  for (const auto &c : cases) {
    // Wraps the row's video text in the smallest listing the parser takes: an input line and one
    // stream line. There is no duration, which must not keep the stream from being read.
    const auto info = parse_input_listing(std::string("Input #0, avi, from 'x':\n  Stream #0:0: Video: ") +
                                          c.video + ", 29.97 fps\n");
    // Asserted before streams[0] is used, because indexing an empty vector is undefined; a parse
    // that found nothing stops the test here.
    ASSERT_EQ(info.streams.size(), 1u) << c.video;
    EXPECT_EQ(field_parity(info.streams[0]), c.parity) << c.video;
  }
}

TEST(AudioLayouts, EachEncoderGetsALayoutItTakes) {
  struct Case {
    const char *layout, *aac, *opus;  // "" : taken as it is
  };
  // An encoder gets another layout only where it cannot take the given one. For "4.0" AAC needs no
  // change while Opus gets "quad"; for "quad" it is the other way round, and AAC gets "5.0". "2.1"
  // has a bass channel that stereo lacks, so both go up to "5.1". A bare count such as "6
  // channels" names no speaker positions and is mapped as well. An empty or unknown name gives "",
  // so that no filter is made from a layout nobody understood.
  const Case cases[] = {
      {"mono", "", ""},           {"stereo", "", ""},         {"5.1", "", ""},
      {"5.1(side)", "5.1", "5.1"}, {"5.0(side)", "5.0", "5.0"}, {"2.1", "5.1", "5.1"},
      {"4.0", "", "quad"},        {"quad", "5.0", ""},        {"3.1", "5.1", "5.1"},
      {"6.0", "7.1", "6.1"},      {"6.1", "7.1", ""},         {"7.0", "7.1", "7.1"},
      {"7.1(wide)", "7.1", "7.1"}, {"6 channels", "7.1", "6.1"}, {"2 channels", "stereo", "stereo"},
      {"FL+FR+LFE", "5.1", "5.1"}, {"", "", ""},              {"odd layout", "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(audio_layout_for("aac", c.layout), c.aac) << c.layout;
    EXPECT_EQ(audio_layout_for("libopus", c.layout), c.opus) << c.layout;
  }
}

// What each kind of input adds to the ordinary list, as whole lists after
// the input: only what the input needs.
TEST(CommandForInput, WhatAnInputAdds) {
  // The time base flag is left off, which is why no -enc_time_base stands in the expected lists.
  // yadif is not set either, yet the interlaced rows expect it: a features object counts it as
  // present until a filter list says otherwise.
  FfmpegFeatures all;
  all.fps_mode = true;
  all.tonemap = true;
  // Rounds both sides down to even numbers, 321x241 to 320x240. yuv420p stores one colour sample
  // for two pixels in each direction, and libx264 refuses odd sizes for it.
  const std::string scale = "scale=trunc(iw/2)*2:trunc(ih/2)*2";
  const Args mp4_tail = {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "out"};
  // Builds the expected MP4 arguments around the four places where an input can add something:
  // stream maps before the codec, the filter chain, colour tags after the frame timing, and audio
  // or subtitle options after the bitrate. A row then shows just what its input changes, while the
  // order of the arguments is still checked.
  auto mp4 = [&](const Args &before_video, const std::string &filter, const Args &after_timing,
                 const Args &audio) {
    Args args = before_video;
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "23",
                             "-pix_fmt", "yuv420p", "-vf", filter, "-fps_mode", "passthrough"});
    args.insert(args.end(), after_timing.begin(), after_timing.end());
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
    args.insert(args.end(), audio.begin(), audio.end());
    args.insert(args.end(), {"-movflags", "+faststart", "out"});
    return args;
  };
  // The order of the steps matters. zscale first turns the HDR curve into linear light, as tonemap
  // works on linear values, and the float RGB format keeps brightness above 1.0 from being
  // clipped. The colours are moved to BT.709 before the tone mapping, and the BT.709 curve and
  // limited range are applied after it. The scaling to even sizes comes last. "%s" is the input's
  // transfer name.
  const std::string tonemap =
      "zscale=tin=%s:pin=2020:min=2020_ncl:t=linear:npl=100,format=gbrpf32le,zscale=p=709,"
      "tonemap=tonemap=hable:desat=0,zscale=t=709:m=709:r=limited,format=yuv420p," + scale;
  // Takes the text by value, so the template can be filled in twice. It replaces the first "%s"
  // and its two characters; a text without one would make replace() throw, as find() then returns
  // npos.
  auto with = [](std::string text, const std::string &value) {
    return text.replace(text.find("%s"), 2, value);
  };
  // Once the picture has been tone mapped, the output has to be labelled with its new colours.
  // Players would otherwise go by missing or old tags and show it wrongly.
  const Args bt709 = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  struct Case {
    const char *what, *log;
    Args expected;  // the arguments after "-i in"
  };
  // Naming one stream with -map turns off ffmpeg's own choice for the whole output, so rows with a
  // map name the video and the audio too. Two tracks need it because ffmpeg favours the audio with
  // more channels, here the second one. The DVB row needs it to keep the picture subtitle from
  // being picked. In the subtitle row 0:3 wins over the earlier 0:2 because it is marked default.
  // yadif stands before the scaling, since it needs the lines of both fields untouched.
  const Case cases[] = {
      {"an ordinary movie with stereo", TS_51, mp4({}, scale, {}, {})},
      {"5.1(side) becomes 5.1", MOVIE_51,
       mp4({}, scale, {}, {"-af", "aformat=channel_layouts=5.1"})},
      {"two tracks: the first default one", TWO_TRACKS_51,
       mp4({"-map", "0:0", "-map", "0:1"}, scale, {}, {})},
      {"a cover picture alone: the sound", COVER_41,
       {"-vn", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "out"}},
      {"a recording's full range", RECORDER_51,
       mp4({}, scale + ":in_range=pc:out_range=tv", {}, {})},
      {"HLG to SDR", HLG_41, mp4({}, with(tonemap, "arib-std-b67"), bt709, {})},
      {"PQ to SDR", PQ_51, mp4({}, with(tonemap, "smpte2084"), bt709, {})},
      {"interlaced, top field first", INTERLACED_51, mp4({}, "yadif=parity=tff," + scale, {}, {})},
      {"DV: bottom field first, which its listing does not say", DV_51,
       mp4({}, "yadif=parity=bff," + scale, {}, {})},
      {"one pixel wide", NARROW_41,
       mp4({}, "scale=max(2\\,trunc(iw/2)*2):max(2\\,trunc(ih/2)*2)", {}, {})},
      {"subtitles: the default text one, as mov_text", SUBTITLES_51,
       mp4({"-map", "0:0", "-map", "0:1"}, scale, {}, {"-map", "0:3", "-c:s", "mov_text"})},
      {"picture subtitles: left out", DVB_51, mp4({"-map", "0:0", "-map", "0:1"}, scale, {}, {})},
  };
  for (const auto &c : cases) {
    // One log gives one command; the quality "23" and the bitrate "128k" are handed over as text
    // and must turn up unchanged after -crf and -b:a.
    const auto args = build_ffmpeg_command("ffmpeg", "in", "out", "mp4", "23", "128k",
                                           parse_input_listing(c.log), all);
    // The first twelve arguments, from "ffmpeg" to "in", are the same for every row, so they are
    // compared apart from the rest. An option added before the input shifts this border, and both
    // numbers here must move with it.
    const Args after(args.begin() + 12, args.end());
    // The whitelists have to stand before -i: ffmpeg applies an option to the next file named
    // after it, so behind "in" they would concern the output.
    EXPECT_EQ(Args(args.begin(), args.begin() + 12),
              (Args{"ffmpeg", "-y", "-hide_banner", "-nostats", "-progress", "pipe:1",
                    "-format_whitelist", "mov,matroska,avi,ogg,mpegts,mpeg,flv", "-protocol_whitelist",
                    "file", "-i", "in"}))
        << c.what;
    EXPECT_EQ(after, c.expected) << c.what;
  }

  // An ffmpeg without the HDR filters keeps the picture as it is; WebM takes
  // the same choices, with Opus's layouts.
  FfmpegFeatures plain;
  // Every feature keeps its default here. That gives the older "-vsync" spelling, and for a PQ
  // input neither the tone mapping chain nor the BT.709 tags: tags without the mapping would
  // describe a picture that is still HDR.
  auto args = build_ffmpeg_command("ffmpeg", "in", "out.webm", "webm", "30", "96k",
                                   parse_input_listing(PQ_51), plain);
  // With libvpx-vp9, -crf sets a constant quality only together with "-b:v 0"; otherwise the
  // bitrate acts as a limit. +faststart is missing because it is an option of the MP4 family.
  EXPECT_EQ(Args(args.begin() + 12, args.end()),
            (Args{"-c:v", "libvpx-vp9", "-row-mt", "1", "-cpu-used", "2", "-crf", "30", "-b:v",
                  "0", "-pix_fmt", "yuv420p", "-vf", scale, "-vsync", "passthrough", "-c:a",
                  "libopus", "-b:a", "96k", "out.webm"}));
  args = build_ffmpeg_command("ffmpeg", "in", "out.webm", "webm", "30", "96k",
                              parse_input_listing(
                                  "Input #0, matroska,webm, from 'x':\n"
                                  "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps\n"
                                  "  Stream #0:1: Audio: ac3, 48000 Hz, 4.0, fltp\n"),
                              all);
  // Only the end of the list is compared: the layout filter must stand after the audio options and
  // directly before the output name. "4.0" would have passed unchanged for AAC.
  EXPECT_EQ(Args(args.end() - 3, args.end()),
            (Args{"-af", "aformat=channel_layouts=quad", "out.webm"}));
  // The choice of the stream does not depend on the container, only the codec does: the same 0:3
  // becomes webvtt here and mov_text in MP4.
  EXPECT_EQ(subtitle_options("webm", parse_input_listing(SUBTITLES_51)),
            (Args{"-map", "0:3", "-c:s", "webvtt"}));
  // Without a default one, the first text subtitle; none of pictures alone.
  EXPECT_EQ(subtitle_options("mp4", parse_input_listing(
                                        "Input #0, matroska,webm, from 'x':\n"
                                        "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps\n"
                                        "  Stream #0:1: Subtitle: hdmv_pgs_subtitle\n"
                                        "  Stream #0:2(fre): Subtitle: subrip\n"
                                        "  Stream #0:3(kor): Subtitle: webvtt\n")),
            (Args{"-map", "0:2", "-c:s", "mov_text"}));
  // The DVB track is marked default, but a picture cannot be turned into a text subtitle, so the
  // mark does not help it. An empty list means that no subtitle is mapped.
  EXPECT_EQ(subtitle_options("mp4", parse_input_listing(DVB_51)), Args{});
  EXPECT_EQ(subtitle_options("mp4", parse_input_listing(TS_51)), Args{});
}

// A VP8 with alpha, as libvpx writes it into WebM.
constexpr const char *ALPHA_51 = R"(Input #0, matroska,webm, from 'alpha.webm':
  Duration: 00:00:01.00, start: 0.000000, bitrate: 142 kb/s
  Stream #0:0: Video: vp8, yuv420p(progressive), 320x240, SAR 1:1 DAR 4:3, 25 fps, 25 tbr, 1k tbn
    Metadata:
      alpha_mode      : 1
      ENCODER         : Lavc59.37.100 libvpx
      DURATION        : 00:00:01.000000000
At least one output file must be specified
)";

// Transparency: WebM decodes it with libvpx (ffmpeg's own decoder drops it)
// and keeps it; MP4 cannot hold it and says so; a VP8 without it, and any
// input to MP4, reads as it did.
TEST(CommandForInput, AlphaIsKeptInWebmOnly) {
  FfmpegFeatures all;
  const auto alpha = parse_input_listing(ALPHA_51);
  // Asserted because the rest of the test would mean nothing without it. The pixel format reads
  // yuv420p even for this file, so the transparency is known from the "alpha_mode : 1" tag alone.
  ASSERT_TRUE(alpha.streams.at(0).alpha);
  auto webm = build_ffmpeg_command("ffmpeg", "in", "out.webm", "webm", "35", "128k", alpha, all);
  // Position of the first argument equal to the value, or the size of the list if there is none.
  // The lookups below that add 1 go through at(), so a missing option throws and fails the test
  // instead of reading past the end.
  const auto at = [&](const Args &args, const std::string &value) {
    return static_cast<std::size_t>(std::find(args.begin(), args.end(), value) - args.begin());
  };
  // Found by "-i" because "-c:v" stands twice in this command, before the input for the decoder
  // and after it for the encoder.
  const auto input_at = static_cast<std::ptrdiff_t>(at(webm, "-i"));
  // The same "-c:v" names a decoder only while it stands before -i, so the test pins its place and
  // not just its presence.
  EXPECT_EQ(Args(webm.begin() + input_at - 2, webm.begin() + input_at + 2),
            (Args{"-c:v", "libvpx", "-i", "in"}));
  // yuva420p is yuv420p with a fourth plane for the transparency. With the ordinary format the
  // encoder would never see it, even after the right decoder.
  EXPECT_EQ(webm.at(at(webm, "-pix_fmt") + 1), "yuva420p");
  EXPECT_TRUE(omission_notes("webm", alpha).empty());

  auto mp4 = build_ffmpeg_command("ffmpeg", "in", "out.mp4", "mp4", "23", "128k", alpha, all);
  // In the ordinary command the value of -protocol_whitelist is the last argument before -i.
  // Finding "file" there shows that nothing was put in between.
  EXPECT_EQ(mp4.at(at(mp4, "-i") - 1), "file") << "no decoder of its own before the input";
  EXPECT_EQ(mp4.at(at(mp4, "-pix_fmt") + 1), "yuv420p");
  EXPECT_EQ(omission_notes("mp4", alpha).size(), 1u);
  // Looks for the words for "transparent background" instead of the whole sentence, so the rest of
  // the note can be reworded without touching this test.
  EXPECT_NE(omission_notes("mp4", alpha).at(0).find("투명한 배경"), std::string::npos);

  // Chromium marks its recordings so (the conversion then looks whether the
  // picture is transparent anywhere); a VP8 without the mark has none.
  EXPECT_TRUE(parse_input_listing(RECORDER_51).streams.at(0).alpha);
  std::string unmarked = ALPHA_51;
  // Cuts the whole tag line out, from its indentation to the line break, so that the two listings
  // differ in nothing else. The length comes from a copy of that line and has to match its spacing
  // in ALPHA_51; a difference would cut into the next line.
  unmarked.erase(unmarked.find("      alpha_mode"), std::string("      alpha_mode      : 1\n").size());
  const auto opaque = parse_input_listing(unmarked);
  EXPECT_FALSE(opaque.streams.at(0).alpha);
  webm = build_ffmpeg_command("ffmpeg", "in", "out.webm", "webm", "35", "128k", opaque, all);
  // Without the tag the command falls back to the ordinary one: ffmpeg picks the decoder and the
  // picture has no alpha plane. The codec being VP8 is not enough.
  EXPECT_EQ(webm.at(at(webm, "-i") - 1), "file");
  EXPECT_EQ(webm.at(at(webm, "-pix_fmt") + 1), "yuv420p");
  EXPECT_TRUE(omission_notes("mp4", opaque).empty());
}

// What a conversion leaves out on purpose is said: picture subtitles, which
// neither container takes, each kind once.
TEST(CommandForInput, NotesOfWhatIsLeftOut) {
  // The note names the kind of subtitle and the target container, and the vector must hold this
  // one sentence and no other.
  EXPECT_EQ(omission_notes("mp4", parse_input_listing(DVB_51)),
            std::vector<std::string>{"원본의 그림 자막(DVB)은 MP4 파일에 넣을 수 없어 빼고 변환했습니다."});
  // Two PGS tracks and one DVD track give one sentence with "PGS, DVD": kinds are listed in the
  // order of the streams, and a repeated kind is not named again.
  EXPECT_EQ(omission_notes("webm", parse_input_listing(
                                       "Input #0, matroska,webm, from 'x':\n"
                                       "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps\n"
                                       "  Stream #0:1(kor): Subtitle: hdmv_pgs_subtitle\n"
                                       "  Stream #0:2(eng): Subtitle: hdmv_pgs_subtitle\n"
                                       "  Stream #0:3: Subtitle: dvd_subtitle\n")),
            std::vector<std::string>{
                "원본의 그림 자막(PGS, DVD)은 WebM 파일에 넣을 수 없어 빼고 변환했습니다."});
  // This file has two text subtitles of which one is kept, and a font that is not carried over,
  // yet nothing is said. The notes are about picture subtitles and lost transparency, not about
  // every stream that stays behind.
  EXPECT_TRUE(omission_notes("mp4", parse_input_listing(SUBTITLES_51)).empty());
  EXPECT_TRUE(omission_notes("mp4", parse_input_listing(TS_51)).empty());
}

TEST(FfmpegFeatures, FromItsOwnLists) {
  // Excerpts of "-h long" and "-filters" of ffmpeg 5.1 and ffmpeg.exe 4.1.
  constexpr const char *HELP_51 =
      "-vsync              set video sync method globally; deprecated, use -fps_mode\n"
      "-enc_time_base ratio  set the desired time base for the encoder (1:24, 1:48000 or "
      "0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or "
      "sample rate (audio),-1 = match source time base\n"
      "-fps_mode           set framerate mode for matching video streams; overrides vsync\n";
  // This list has no -fps_mode line, so the older spelling has to be chosen. It also has CRLF line
  // ends, as the Windows program writes them, which must not become part of a name.
  constexpr const char *HELP_41 = "-vsync              video sync method\r\n"
                                  "-frame_drop_threshold  frame drop threshold\r\n"
                                  "-enc_time_base ratio  set the desired time base for the "
                                  "encoder (1:24, 1:48000 or 0.04166, 2.0833e-5).\r\n";
  constexpr const char *FILTERS =
      " TS. yadif             V->V       Deinterlace the input image.\n"
      " .S. tonemap           V->V       Conversion to/from different dynamic ranges.\n"
      " .SC zscale            V->V       Apply resizing, colorspace and bit depth conversion.\n";
  // Has tonemap but no zscale. The line for tonemap_opencl is there too, a longer name that begins
  // with the one looked for.
  constexpr const char *NO_ZIMG =
      " TS. yadif             V->V       Deinterlace the input image.\n"
      " .S. tonemap           V->V       Conversion to/from different dynamic ranges.\n"
      " ... tonemap_opencl    V->V       Perform HDR to SDR conversion with tonemapping.\n";
  auto f = parse_features(HELP_51, FILTERS);
  // The tonemap flag stands for the whole HDR chain and therefore needs both tonemap and zscale in
  // the list; the other flags depend on one name.
  EXPECT_TRUE(f.fps_mode && f.enc_time_base && f.tonemap && f.yadif);
  f = parse_features(HELP_41, FILTERS);
  EXPECT_FALSE(f.fps_mode);
  EXPECT_TRUE(f.enc_time_base);
  EXPECT_TRUE(f.tonemap);
  f = parse_features(HELP_51, NO_ZIMG);
  EXPECT_FALSE(f.tonemap) << "tonemap alone cannot leave the HDR transfer";
  // The option name is followed by "[:<stream_spec>]" and not by a space, so a search for the name
  // and a blank would miss it.
  f = parse_features("-fps_mode[:<stream_spec>] <mode>  set framerate mode for matching video "
                     "streams; overrides vsync\n",
                     "");
  EXPECT_TRUE(f.fps_mode) << "as ffmpeg 7 writes its options";
  // An empty filter list means that it could not be read, and yadif is then taken as present. The
  // check after this one shows the opposite rule for tonemap, which has to be seen in a list
  // before it is used.
  EXPECT_TRUE(f.yadif);
  f = parse_features("", "");
  EXPECT_FALSE(f.fps_mode || f.enc_time_base || f.tonemap)
      << "an ffmpeg that cannot be asked: what every one takes";
}

// Logs of real failing runs (ffmpeg 5.1; ffmpeg.exe 4.1 where it differs), and
// whether another try with the same file can help: only where room or memory
// can be made.
TEST(Explanations, OfRealLogs) {
  // The explanation for the bare error text, kept to show at the end of the test that a file name
  // in front of the message changes nothing.
  const std::string not_video = explain_failure("Invalid data found when processing input");
  struct Case {
    const char *what, *log, *starts;  // the start of the explanation; "" for none
    bool retry;
  };
  // Several logs end in the same general message, so the more telling line has to decide. "moov
  // atom not found" stands both in the random bytes and in the cut-off recording; the "low score"
  // line is what marks the first as no video at all. In the memory row the cause comes last, after
  // general encoder errors that would mislead. A log that is not recognised gives no text but
  // still allows another try.
  const Case cases[] = {
      {"random bytes",
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x562bbd4049c0] Format mov,mp4,m4a,3gp,3g2,mj2 detected only "
       "with low score of 1, misdetection possible!\n[mov,mp4,m4a,3gp,3g2,mj2 @ 0x562bbd4049c0] "
       "moov atom not found\nnoise.mp4: Invalid data found when processing input\n",
       "동영상 파일이 아니거나", false},
      {"an empty file", "empty.mp4: Invalid data found when processing input\n",
       "동영상 파일이 아니거나", false},
      {"a recording cut off before its index",
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0000000000cb3a00] moov atom not found\n"
       "unfinished.mp4: Invalid data found when processing input\n",
       "녹화나 저장이 끝나기 전에", false},
      {"a refusal that names no reader",
       "Format not on whitelist 'mov,matroska,avi,ogg,mpegts'\nclip.mp4: Invalid argument\n",
       "안전을 위해", false},
      {"a codec ffmpeg cannot read",
       "[avi @ 0x558da0cae9c0] Could not find codec parameters for stream 0 (Video: none (QQQQ / "
       "0x51515151), none, 64x48): unknown codec\nConsider increasing the value for the "
       "'analyzeduration' (0) and 'probesize' (5000000) options\n"
       "Decoder (codec none) not found for input stream #0:0\n",
       "이 프로그램이 읽을 수 없는 방식으로", false},
      {"nothing to convert", "Output file #0 does not contain any stream\n", "이 파일에는", false},
      {"a full disk",
       "Error writing trailer of out.mp4: No space left on device\n"
       "Error closing file out.mp4: No space left on device\n",
       "디스크 공간이", true},
      {"memory",
       "[libx264 @ 0x55d0] malloc of size 2097152 failed\nError initializing output stream 0:0 -- "
       "Error while opening encoder for output stream #0:0 - maybe incorrect parameters such as "
       "bit_rate, rate, width or height\nConversion failed!\n[AVIOContext @ 0x1] Statistics\n"
       "Cannot allocate memory\n",
       "메모리가 부족해", true},
      {"anything else", "Conversion failed!\n", "", true},
  };
  for (const auto &c : cases) {
    const auto said = explain(c.log);
    // Compares only the beginning, cut to the byte length of the expected words. Both texts are
    // UTF-8 and so this never splits a character of a matching text.
    EXPECT_EQ(said.text.substr(0, std::string(c.starts).size()), c.starts) << c.what << ": " << said.text;
    // Every text begins with an empty prefix, so the comparison above proves nothing for these
    // rows; that there is no explanation needs its own check.
    if (*c.starts == '\0') {
      EXPECT_EQ(said.text, "") << c.what;
    }
    EXPECT_EQ(said.retry, c.retry) << c.what;
    EXPECT_EQ(explain_failure(c.log), said.text) << c.what;
  }
  EXPECT_EQ(explain_failure("x.mp4: Invalid data found when processing input"), not_video);
}

// A file refused for its format is named for what it really is, from the reader
// ffmpeg names in its refusal, and the name the upload came under; an empty
// upload is said to be empty whatever ffmpeg made of it.
TEST(Explanations, SayWhatARefusedFileReallyIs) {
  // Writes a refusal as ffmpeg does up to 6.x, with the reader's name in the square brackets
  // before the address. The whitelist in the same line holds format names too, which must not be
  // taken for the reader.
  const auto refusal = [](const std::string &reader) {
    return "[" + reader + " @ 0x55a7c08ef940] Format not on whitelist "
           "'mov,matroska,avi,ogg,mpegts,mpeg,flv'\nclip.mp4: Invalid argument\n";
  };
  struct Case {
    std::string reader, extension, says;
  };
  // The sentence has two parts that vary: the extension the file came with and the kind of the
  // real format. "concat" comes without an extension, and the sentence then starts with "this
  // file" instead of the name. An image reader that covers several formats, image2, gives just
  // "photo" with no format in brackets.
  const Case cases[] = {
      {"png_pipe", ".mp4", "이름은 .mp4지만 실제로는 사진(PNG) 파일입니다."},
      {"jpeg_pipe", ".mkv", "이름은 .mkv지만 실제로는 사진(JPEG) 파일입니다."},
      {"tiff_pipe", ".mov", "이름은 .mov지만 실제로는 사진(TIFF) 파일입니다."},
      {"image2", ".mp4", "이름은 .mp4지만 실제로는 사진 파일입니다."},
      {"mp3", ".mp4", "이름은 .mp4지만 실제로는 음악(MP3) 파일입니다."},
      {"wav", ".avi", "이름은 .avi지만 실제로는 음악(WAV) 파일입니다."},
      {"flac", ".mkv", "이름은 .mkv지만 실제로는 음악(FLAC) 파일입니다."},
      {"aac", ".m4v", "이름은 .m4v지만 실제로는 음악(AAC) 파일입니다."},
      {"srt", ".mkv", "이름은 .mkv지만 실제로는 자막(SRT) 파일입니다."},
      {"hls", ".mp4", "이름은 .mp4지만 실제로는 다른 파일을 가리키는 재생 목록(HLS) 파일입니다."},
      // ffmpeg 4.1 names the reader by both its names.
      {"hls,applehttp", ".mp4",
       "이름은 .mp4지만 실제로는 다른 파일을 가리키는 재생 목록(HLS) 파일입니다."},
      {"concat", "", "이 파일은 실제로는 다른 파일을 가리키는 재생 목록(concat) 파일입니다."},
      {"asf", ".avi", "이름은 .avi지만 실제로는 이 프로그램이 변환하지 않는 다른 형식(ASF/WMV)의 파일입니다."},
      {"nut", ".mkv", "이름은 .mkv지만 실제로는 이 프로그램이 변환하지 않는 다른 형식(NUT)의 파일입니다."},
  };
  for (const auto &c : cases) {
    // The facts are the extension, the size and the format told by the first bytes, which is left
    // empty here so that the name must come from the log. The size only has to be above zero,
    // since an empty upload gets an explanation of its own.
    const auto said = explain(refusal(c.reader), {c.extension, 1234, {}});
    EXPECT_EQ(said.text.substr(0, c.says.size()), c.says) << c.reader << ": " << said.text;
    EXPECT_FALSE(said.retry) << c.reader;
  }
  // Of several names joined by commas the first one is returned, so both spellings of the HLS
  // reader lead to the same explanation.
  EXPECT_EQ(refused_format(refusal("hls,applehttp")), "hls");
  // A refusal without brackets names no reader, and the next line has brackets but no refusal.
  // Both give an empty name, so neither the whitelist's "mov" nor "in#0" is mistaken for a format.
  EXPECT_EQ(refused_format("Format not on whitelist 'mov'\n"), "");
  EXPECT_EQ(refused_format("[in#0 @ 0x1] Error opening input: Invalid argument\n"), "");

  // ffmpeg 7.0 and later name no reader in the refusal: the file's first
  // bytes tell what it is.
  const struct {
    // A std::string, because file heads can hold zero bytes. The rows built with an explicit
    // length of 16 keep them; those made from a plain literal end at the first zero, so the JPEG
    // row has four bytes, which is enough to tell it. "RIFF" alone gives no format: WebP and WAV
    // share it and differ from the ninth byte on.
    std::string head;
    const char *reader;
  } heads[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "png_pipe"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF", "jpeg_pipe"},
      {"GIF89a", "gif"},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "webp_pipe"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "wav"},
      {"RIFF", ""},
      {"ID3\x04\0\0", "mp3"},
      {"\xFF\xFB\x90\x64", "mp3"},
      {"fLaC", "flac"},
      {"#EXTM3U\n#EXT-X-", "hls"},
      {"ffconcat version 1.0\n", "concat"},
      {"\x1A\x45\xDF\xA3", ""},  // Matroska, which is read
      {"", ""},
  };
  for (const auto &h : heads) EXPECT_EQ(sniffed_format(h.head), h.reader) << h.reader;
  // The brackets hold "in#0", the place of the input and not a reader, so the log alone cannot say
  // what the file is. The name has to come from the third of the facts below.
  const std::string nine = "[in#0 @ 0x1] Format not on whitelist 'mov,matroska'\n"
                           "[in#0 @ 0x2] Error opening input: Invalid argument\n";
  InputFacts png{".mp4", 4000, "png_pipe"};
  // rfind with position 0 matches at the very start or not at all, so this asks whether the
  // explanation begins with the sentence.
  EXPECT_EQ(explain(nine, png).text.rfind("이름은 .mp4지만 실제로는 사진(PNG) 파일입니다", 0), 0u)
      << explain(nine, png).text;

  for (const char *log : {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found\n"
                          "empty.mp4: Invalid data found when processing input\n",
                          "empty.mkv: End of file\n", ""}) {
    // Size 0 outranks whatever the log says. With another size, the first of these logs would be
    // explained as a recording that was never finished.
    const auto said = explain(log, {".mp4", 0, {}});
    EXPECT_EQ(said.text, EMPTY_FILE_EXPLANATION) << log;
    EXPECT_NE(said.text.find("빈 파일"), std::string::npos);
    EXPECT_FALSE(said.retry);
  }
}

// A converted length well short of the input's is said with both lengths; a
// log that tells of damage, with the length whole, says the picture may stop.
// Lengths unknown, or short by a frame or two, say nothing.
TEST(DamageNotes, FromTheLengthsAndTheLog) {
  struct Case {
    std::optional<double> input, converted;
    bool log;
    std::string note;  // its start; "" for none
  };
  // Lengths are cut to whole seconds, not rounded: 150.5 becomes 2 minutes 30 seconds and 2.58
  // becomes 2 seconds, while 0.4 is said as "less than 1 second". 3725 is 1 hour, 2 minutes and 5
  // seconds. At 7200 the allowed 3 % is 216 seconds, so 7000 (200 short) passes in silence and
  // 6900 (300 short) is reported. In the second row both signs are present, and the note with the
  // lengths wins.
  const Case cases[] = {
      {300, 150.5, false, "원본 파일이 손상되어 앞부분 2분 30초만 변환했습니다 (원본 길이 5분)."},
      {5, 2.58, true, "원본 파일이 손상되어 앞부분 2초만 변환했습니다 (원본 길이 5초)."},
      {3725, 0.4, false, "원본 파일이 손상되어 앞부분 1초 미만만 변환했습니다 (원본 길이 1시간 2분 5초)."},
      {5, 5.04, true, "원본 파일의 일부가 손상되어"},
      {5, 4.9, false, ""},      // a frame's difference
      {7200, 7000, false, ""},  // within 3 % of a long input
      {7200, 6900, false, "원본 파일이 손상되어 앞부분 1시간 55분만"},
      {std::nullopt, 2, false, ""},
      {std::nullopt, 2, true, "원본 파일의 일부가 손상되어"},
      {10, std::nullopt, false, ""},
  };
  for (const auto &c : cases) {
    const auto note = damage_note(c.input, c.converted, c.log);
    EXPECT_EQ(note.substr(0, c.note.size()), c.note) << note;
    // Needed for the rows that expect silence, since the comparison of beginnings above passes
    // with any note when the expected one is empty.
    EXPECT_EQ(note.empty(), c.note.empty()) << note;
  }

  // Lines of real runs over damaged files (ffmpeg 5.1; 7.1's wording), and of
  // sound ones that must not count: the input's metadata (indented) may say
  // anything.
  for (const char *line :
       {"garbage.mkv: corrupt decoded frame in stream 0",
        "[matroska,webm @ 0x55a3] Length 5 indicated by an EBML number's first byte 0x09 at pos "
        "644614 (0x9d606) exceeds max length 4.",
        "[matroska,webm @ 0x55bc] File ended prematurely",
        "Error while decoding stream #0:1: Invalid data found when processing input",
        "[vist#0:0/h264 @ 0x5600] Decoding error: Invalid data found when processing input",
        "[h264 @ 0x55f8] Invalid NAL unit size (173210460 > 9225).",
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] stream 0, offset 0x5d2f0: partial file"}) {
    EXPECT_TRUE(log_tells_of_damage(line)) << line;
  }
  // Decoder complaints such as a missing PPS also occur in sound files, for instance in recordings
  // that start in the middle of a stream. The last line holds a damage message as a film's title;
  // its indentation marks it as metadata.
  for (const char *line : {"[h264 @ 0x1] non-existing PPS 0 referenced",
                           "[h264 @ 0x1] decode_slice_header error", "[h264 @ 0x1] no frame!",
                           "[libx264 @ 0x1] using SAR=1/1",
                           "    title           : Error while decoding stream"}) {
    EXPECT_FALSE(log_tells_of_damage(line)) << line;
  }
}

}  // namespace

// The spellings from what each version says of itself: its "-version" and, where
// it could be read, its option list. Excerpts of the real releases' answers.
TEST(FfmpegFeatures, SpellingsFollowTheVersionAndTheOptionList) {
  // Writes the first line of "-version" and two of the library lines. The library numbers are
  // padded with blanks and given twice, as built and as running, so the parser has to cope with
  // "61. 19.101 / 61. 19.101".
  auto version = [](const std::string &name, const std::string &avcodec) {
    return "ffmpeg version " + name + " Copyright (c) 2000-2026 the FFmpeg developers\n" +
           "libavutil      59. 39.100 / 59. 39.100\nlibavcodec     " + avcodec + "\n";
  };
  const std::string HELP_OLD = "-vsync              video sync method\n"
                               "-enc_time_base ratio  set the desired time base for the encoder\n";
  const std::string HELP_7 =
      "-vsync <>           set video sync method globally; deprecated, use -fps_mode\n"
      "-enc_time_base[:<stream_spec>] <ratio>  set the desired time base for the encoder\n"
      "-fps_mode[:<stream_spec>]  set framerate mode for matching video streams; overrides vsync\n";
  // Has no -vsync line at all, and the description of -fps_mode no longer mentions it.
  const std::string HELP_9 =
      "-enc_time_base[:<stream_spec>] <ratio>  set the desired time base for the encoder\n"
      "-fps_mode[:<stream_spec>]  set framerate mode for matching video streams\n";
  struct Case {
    const char *what;
    std::string version, help;
    Args timing;
    std::string name;
  };
  // Without an option list the libavcodec version decides, as a git build's name holds no release
  // number. 59.18 (5.0) still gets -vsync, while 62.3 gets -fps_mode and "demux". The list alone
  // is not enough either: 5.1 and 7.1 both offer -enc_time_base, but the first takes "-1" and the
  // second "demux". When nothing could be read, the time base option is left out altogether.
  const std::vector<Case> cases = {
      {"4.1", version("4.1.11", "58. 35.100 / 58. 35.100"), HELP_OLD,
       {"-vsync", "passthrough", "-enc_time_base:v", "-1"}, "4.1.11"},
      {"5.1", version("5.1.9-0+deb12u1", "59. 37.100 / 59. 37.100"),
       "-fps_mode           set framerate mode\n" + HELP_OLD,
       {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"}, "5.1.9-0+deb12u1"},
      {"7.1", version("7.1.5", "61. 19.101 / 61. 19.101"), HELP_7,
       {"-fps_mode", "passthrough", "-enc_time_base:v", "demux"}, "7.1.5"},
      {"9.0, which has no -vsync and refuses -1", version("9.0.2", "63.  1.102 / 63.  1.102"),
       HELP_9, {"-fps_mode", "passthrough", "-enc_time_base:v", "demux"}, "9.0.2"},
      {"a git build of 8.x without an option list",
       version("N-121000-g0123abcd", "62.  3.100 / 62.  3.100"), "",
       {"-fps_mode", "passthrough", "-enc_time_base:v", "demux"}, "N-121000-g0123abcd"},
      {"5.0 without an option list", version("5.0.3", "59. 18.100 / 59. 18.100"), "",
       {"-vsync", "passthrough", "-enc_time_base:v", "-1"}, "5.0.3"},
      {"nothing readable: what every version takes", "", "", {"-vsync", "passthrough"}, ""},
  };
  for (const auto &c : cases) {
    FfmpegAnswers answers;
    answers.version = c.version;
    answers.help = c.help;
    const auto f = parse_features(answers);
    EXPECT_EQ(tarnquill::converter::frame_timing_options(f), c.timing) << c.what;
    // The name is kept whole, with a distribution's suffix such as "-0+deb12u1", and is empty when
    // there was no answer.
    EXPECT_EQ(f.version, c.name) << c.what;
  }
}

TEST(FfmpegFeatures, WhatAConversionNeedsFromTheLists) {
  // Begins with the legend as ffmpeg prints it. Its line " V..... = Video" looks like an entry and
  // must not be read as an encoder.
  const std::string ENCODERS_ALL =
      "Encoders:\n V..... = Video\n ------\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V....D libvpx-vp9           libvpx VP9 (codec vp9)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      " A....D libopus              libopus Opus (codec opus)\n";
  const std::string ROW_MT = "Encoder libvpx-vp9 [libvpx VP9]:\n"
                             "  -row-mt            <boolean>    E..V....... Row based multi-threading\n";
  FfmpegAnswers a;
  a.version = "ffmpeg version 7.1.5 Copyright\nlibavcodec     61. 19.101 / 61. 19.101\n";
  a.encoders = ENCODERS_ALL;
  a.vp9_help = ROW_MT;
  a.muxers = "  E  framecrc        framecrc testing\n  E  webm            WebM\n";
  auto f = parse_features(a);
  EXPECT_TRUE(missing_for(f, "mp4").empty());
  // WebM needs three things from these answers: the encoders libvpx-vp9 and libopus, and the
  // option -row-mt in the help of the first.
  EXPECT_TRUE(missing_for(f, "webm").empty());
  EXPECT_TRUE(f.framecrc);

  // A build for H.264 alone, and one from before -row-mt (3.x).
  a.encoders = " V....D libx264              libx264 H.264\n A....D aac   AAC\n";
  a.vp9_help = "Codec 'libvpx-vp9' is not recognized by FFmpeg.\n";
  a.muxers = "  E  webm            WebM\n";
  f = parse_features(a);
  EXPECT_TRUE(missing_for(f, "mp4").empty());
  // -row-mt cannot be found here either, but it is not reported: it belongs to an encoder that is
  // itself missing, and naming it as well would only confuse.
  EXPECT_EQ(missing_for(f, "webm"), (std::vector<std::string>{"libvpx-vp9", "libopus"}));
  EXPECT_FALSE(f.framecrc);
  const auto text = lacking_explanation(f, "webm", missing_for(f, "webm"));
  // The explanation has to name the version found, the wanted format, each missing encoder and the
  // way out, a conversion to MP4, which this build can still do.
  for (const char *part : {"7.1.5", "WebM", "libvpx-vp9", "libopus", "MP4로"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  a.encoders = ENCODERS_ALL;
  a.vp9_help = "Encoder libvpx-vp9 [libvpx VP9]:\n  -cpu-used          <int>\n";
  // The encoder's help was read and does not list the option, which differs from a help text that
  // is not there. The encoders are back in the list, so the option is the only thing left to
  // report.
  EXPECT_EQ(missing_for(parse_features(a), "webm"), (std::vector<std::string>{"-row-mt"}));
  // Lists that could not be read: the run itself tells.
  EXPECT_TRUE(missing_for(parse_features(FfmpegAnswers{}), "webm").empty());
}

// A run that refused a spelling the program chose changes that spelling, and
// only that; an error of the input changes nothing.
TEST(FfmpegFeatures, RefusedSpellingsAreTurned) {
  FfmpegFeatures minus_one;  // what 4.1 to 6.x take
  minus_one.enc_time_base = true;
  minus_one.fps_mode = true;
  FfmpegFeatures demux = minus_one;
  demux.enc_time_base_demux = true;
  // Takes the time base option but not -fps_mode, so its commands hold "-vsync". The rows in which
  // -vsync or the time base option is refused start from it.
  FfmpegFeatures vsync = minus_one;
  vsync.fps_mode = false;
  struct Case {
    const char *what;
    FfmpegFeatures before;
    std::string log;
    bool learned;
    Args timing;
  };
  // One refusal turns one spelling. After 9.0 refuses -vsync the time base is still "-1", although
  // 9.0 does not take that either; a further refusal would turn it, as the first row shows.
  // -enc_time_base has no other spelling when the option itself is unknown and is dropped. In the
  // last row the features already use -fps_mode, so a complaint about -vsync cannot come from a
  // choice made here and teaches nothing.
  const std::vector<Case> cases = {
      {"9.0 refuses -1", minus_one,
       "[vost#0:0/libx264 @ 0x55a9d6033c80] Invalid time base: -1\n"
       "Error opening output file out.mp4.\nError opening output files: Invalid argument\n",
       true, {"-fps_mode", "passthrough", "-enc_time_base:v", "demux"}},
      {"5.1 refuses demux", demux,
       "[Eval @ 0x7ffeab4c4bc0] Undefined constant or missing '(' in 'demux'\n"
       "Invalid time base: demux\n",
       true, {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"}},
      {"9.0 has no -vsync", vsync,
       "Unrecognized option 'vsync'.\nError splitting the argument list: Option not found\n", true,
       {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"}},
      {"4.0 has no -enc_time_base", vsync,
       "Unrecognized option 'enc_time_base:v'.\nError splitting the argument list: Option not "
       "found\n",
       true, {"-vsync", "passthrough"}},
      {"an unfinished recording", minus_one,
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5558] moov atom not found\n"
       "in.mp4: Invalid data found when processing input\n",
       false, {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"}},
      {"an option the program did not choose", minus_one,
       "Unrecognized option 'vsync'.\n", false,
       {"-fps_mode", "passthrough", "-enc_time_base:v", "-1"}},
  };
  for (const auto &c : cases) {
    // A copy, since learn_from_refusal changes the features it is given.
    auto f = c.before;
    EXPECT_EQ(learn_from_refusal("", c.log, f), c.learned) << c.what;
    // Checked for the rows that learn nothing as well: their options must come out just as they
    // went in.
    EXPECT_EQ(tarnquill::converter::frame_timing_options(f), c.timing) << c.what;
  }
}
