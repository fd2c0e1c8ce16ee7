#!/usr/bin/env bash
# Makes the real-world inputs of the media checks in DIR, each the way its real
# writer makes it: Chromium's MediaRecorder (headless, through playwright-core
# from tests/page), mkvmerge, GStreamer's muxers, x265 and ffmpeg.
# Usage: make_inputs.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cd "$dir"
# Made once per build directory; a new script version makes them again.
stamp=".made-$(sha1sum "$here/make_inputs.sh" "$here/record.mjs" | sha1sum | cut -c1-12)"
[[ -f $stamp ]] && exit 0
rm -f .made-* ./*.*

ff=(ffmpeg -v error -y -nostdin)
src() {  # src SECONDS SIZE RATE: a moving test picture
  echo "testsrc2=size=$2:rate=$3:duration=$1"
}
tone() { echo "sine=frequency=440:sample_rate=48000:duration=$1"; }

# --- Chromium's MediaRecorder: WebM without a duration, "1k tbr", VP8 tagged
# full range in the container. playwright-core comes from the page tests.
bash "$here/../../scripts/page_modules.sh"
node "$here/record.mjs" "$dir"

# --- A screen recording whose frames come a few milliseconds early or late,
# as a capture at 30 fps on a busy machine is stamped.
"${ff[@]}" -f lavfi -i "$(src 4 320x240 30)" \
  -vf "setpts='(N/30+0.004*sin(N*1.7))/TB'" -fps_mode passthrough -c:v libx264 -preset ultrafast \
  -video_track_timescale 1000 jitter.mp4

# --- Movie audio in Matroska by mkvmerge, in MP4 by ffmpeg: AC-3, E-AC-3, DTS.
"${ff[@]}" -f lavfi -i "$(src 1 320x240 25)" -c:v libx264 -preset ultrafast -pix_fmt yuv420p video.h264
audio() {  # audio CODEC LAYOUT FILE [OPTIONS...]
  local codec=$1 layout=$2 file=$3
  shift 3
  "${ff[@]}" -f lavfi -i "$(tone 1)" -af "aformat=channel_layouts=$layout" -c:a "$codec" "$@" "$file"
}
audio ac3 '5.1(side)' ac3-51.ac3
audio ac3 '5.0(side)' ac3-50.ac3
audio ac3 2.1 ac3-21.ac3
audio ac3 4.0 ac3-40.ac3
audio dca '5.1(side)' dts-51.dts -strict -2
for a in ac3-51.ac3 ac3-50.ac3 ac3-21.ac3 ac3-40.ac3 dts-51.dts; do
  mkvmerge -q -o "movie-${a%.*}.mkv" video.h264 "$a"
done
"${ff[@]}" -i video.h264 -f lavfi -i "$(tone 1)" -af 'aformat=channel_layouts=5.1(side)' \
  -c:v copy -c:a eac3 -shortest movie-eac3-51.mp4

# --- Two audio tracks, Korean stereo first and English 5.1 second, both
# flagged default as mkvmerge writes them.
audio aac stereo kor.m4a
mkvmerge -q -o two-tracks.mkv video.h264 --language 0:kor kor.m4a --language 0:eng ac3-51.ac3

# --- Audio with a cover picture, as music stores and taggers write it.
"${ff[@]}" -f lavfi -i "color=c=orange:size=300x300,format=yuvj420p" -frames:v 1 cover.jpg
"${ff[@]}" -f lavfi -i "$(tone 2)" -i cover.jpg -map 0 -map 1 -c:a aac -c:v copy \
  -disposition:v:0 attached_pic cover-audio.m4v

# --- A downloaded MPEG-TS stream saved as .mp4 (GStreamer's mpegtsmux).
gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 \
  ! x264enc speed-preset=ultrafast ! h264parse ! mpegtsmux name=mux ! filesink location=stream-ts.mp4 \
  audiotestsrc num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! mux.

# --- A DVD's program stream (GStreamer's mpeg2enc and mplex in their DVD
# formats: MPEG-2 at 720x576 16:9, MPEG audio) saved as .mkv, and a Flash video
# (flvmux: H.264 and AAC) saved as .mp4, as downloads are.
# mplex now and then waits forever once its inputs have ended: each try is
# given a minute, and five tries.
for try in 1 2 3 4 5; do
  timeout 60 gst-launch-1.0 -q mplex name=mux format=8 ! filesink location=dvd.mkv \
    videotestsrc num-buffers=50 pattern=ball ! video/x-raw,format=I420,width=720,height=576,framerate=25/1 \
    ! mpeg2enc format=8 aspect=3 ! queue ! mux. \
    audiotestsrc num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! twolamemp2enc ! queue ! mux. &&
    break
  [[ $try == 5 ]] && { echo "mplex did not finish dvd.mkv in five tries" >&2; exit 1; }
done
gst-launch-1.0 -q flvmux name=mux streamable=false ! filesink location=flash.mp4 \
  videotestsrc num-buffers=50 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 \
  ! x264enc speed-preset=ultrafast ! h264parse ! queue ! mux. \
  audiotestsrc num-buffers=94 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! queue ! mux.

# --- Files that are no video under a video's name: a picture (GStreamer's
# pngenc), a song (lamemp3enc), and nothing at all.
gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=64,height=48 ! pngenc ! filesink location=picture.mp4
gst-launch-1.0 -q audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! filesink location=song.mp4
: >empty.mp4

# --- A VP8 with transparency in WebM (libvpx, as animation and screen tools
# export it): opaque on the left half, transparent on the right.
"${ff[@]}" -f lavfi -i "$(src 1 320x240 25),format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,160),255,0)'" \
  -c:v libvpx -auto-alt-ref 0 alpha.webm

# --- A video one pixel wide, and one a pixel tall.
"${ff[@]}" -f lavfi -i "color=c=red:size=2x64:rate=10:duration=1,format=yuv444p,scale=1:64" -c:v ffv1 narrow.mkv
"${ff[@]}" -f lavfi -i "color=c=red:size=64x2:rate=10:duration=1,format=yuv444p,scale=64:1" -c:v ffv1 flat.mkv

# --- Phone HDR: HEVC 10-bit from x265, HLG in MOV and PQ with its mastering
# metadata in Matroska (mkvmerge).
"${ff[@]}" -f lavfi -i "$(src 1 320x240 30),format=yuv420p10le" -c:v libx265 -preset ultrafast \
  -x265-params log-level=error:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc \
  -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 hlg.mov
"${ff[@]}" -f lavfi -i "$(src 1 320x240 30),format=yuv420p10le" -c:v libx265 -preset ultrafast \
  -x265-params "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400" \
  pq.hevc
mkvmerge -q -o pq.mkv pq.hevc

# --- Interlaced: DV in AVI (bottom field first), of PAL and of NTSC (4:1:1),
# and H.264 coded as top-field-first fields in Matroska, as camcorders and DVD
# rips carry them.
"${ff[@]}" -f lavfi -i "$(src 2 720x576 50),interlace=scan=bff:lowpass=0" -f lavfi -i "$(tone 2)" \
  -c:v dvvideo -c:a pcm_s16le -shortest dv.avi
"${ff[@]}" -f lavfi -i "testsrc2=size=720x480:rate=60000/1001:duration=2,interlace=scan=bff:lowpass=0" \
  -f lavfi -i "$(tone 2)" -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -shortest dv-ntsc.avi
"${ff[@]}" -f lavfi -i "$(src 2 320x240 50),interlace=scan=tff:lowpass=0" -c:v libx264 -preset ultrafast \
  -flags +ildct+ilme -x264-params tff=1 interlaced.h264
mkvmerge -q -o interlaced.mkv --field-order 0:1 interlaced.h264

# --- Only a subtitle (mkvmerge of an SRT file).
printf '1\n00:00:00,000 --> 00:00:01,000\n안녕하세요\n' >subtitle.srt
mkvmerge -q -o subtitle-only.mkv subtitle.srt

# --- A film with subtitles as mkvmerge writes them: an English SRT track not
# marked default before the Korean ASS track that is, and the font the ASS
# style names attached. Over 1 MiB and 10 s: WebM converts it in segments.
"${ff[@]}" -f lavfi -i "$(src 10 320x240 30)" -c:v libx264 -preset ultrafast -pix_fmt yuv420p film.h264
"${ff[@]}" -f lavfi -i "$(tone 10)" -ac 2 -c:a aac film.m4a
printf '1\n00:00:01,000 --> 00:00:03,000\nHello\n\n2\n00:00:05,000 --> 00:00:07,000\nGoodbye\n' >film-eng.srt
cat >film-kor.ass <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 320
PlayResY: 240

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,안녕하세요
Dialogue: 0,0:00:04.00,0:00:06.00,Default,,0,0,0,,{\i1}반갑습니다{\i0}
Dialogue: 0,0:00:07.00,0:00:09.00,Default,,0,0,0,,잘 가요
ASS
mkvmerge -q -o subtitles.mkv film.h264 film.m4a \
  --language 0:eng --default-track-flag 0:no film-eng.srt \
  --language 0:kor --default-track-flag 0:yes film-kor.ass \
  --attachment-mime-type font/ttf --attach-file /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

# --- A broadcast recording with picture subtitles: GStreamer's dvbsubenc and
# mpegtsmux, kept in Matroska by mkvmerge.
gst-launch-1.0 -q mpegtsmux name=mux ! filesink location=dvb.ts \
  videotestsrc num-buffers=75 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 \
  ! x264enc speed-preset=ultrafast ! h264parse ! queue ! mux. \
  audiotestsrc num-buffers=141 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! queue ! mux. \
  videotestsrc num-buffers=3 pattern=solid-color foreground-color=0x80ffffff \
  ! video/x-raw,format=AYUV,width=320,height=240,framerate=1/1 ! dvbsubenc ! queue ! mux.
mkvmerge -q -o dvb-subtitles.mkv dvb.ts

# --- Broken files: a recording cut off before its index, and bytes that are no video.
"${ff[@]}" -f lavfi -i "$(src 2 320x240 25)" -c:v libx264 -preset ultrafast unfinished-full.mp4
head -c "$(( $(stat -c %s unfinished-full.mp4) / 2 ))" unfinished-full.mp4 >unfinished.mp4
head -c 20000 /dev/urandom >noise.mp4

# --- Damaged uploads: an MP4 (GStreamer's mp4mux, index in front) and its
# Matroska copy (mkvmerge) of 5 s, each with 64 KiB of garbage in the middle
# and each cut off at half its size, as a broken disk or download leaves them.
gst-launch-1.0 -q mp4mux name=mux faststart=true ! filesink location=sound.mp4 \
  videotestsrc num-buffers=150 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 \
  ! x264enc speed-preset=ultrafast key-int-max=30 ! h264parse ! queue ! mux. \
  audiotestsrc num-buffers=235 ! audio/x-raw,rate=48000,channels=2 ! voaacenc ! aacparse ! queue ! mux.
mkvmerge -q -o sound.mkv sound.mp4
for f in sound.mp4 sound.mkv; do
  size=$(stat -c %s "$f")
  { head -c $((size / 2)) "$f"; printf 'garbage\n%.0s' $(seq 8192); tail -c +$((size / 2 + 65537)) "$f"; } \
    >"damaged-garbage.${f##*.}"
  head -c $((size / 2)) "$f" >"damaged-cut.${f##*.}"
done

rm -f sound.mp4 sound.mkv dvb.ts film.m4a film-eng.srt film-kor.ass ./*.h264 ./*.hevc ./*.ac3 ./*.dts ./*.srt kor.m4a cover.jpg unfinished-full.mp4
touch "$stamp"
