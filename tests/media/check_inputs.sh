#!/usr/bin/env bash
# Converts each input of make_inputs.sh through a running server on
# 127.0.0.1:5001 (native, or the Windows program under Wine) and checks the
# result with ffprobe: streams, frame count, channel layout, the track taken,
# colour tags, size, fields and levels; or the failure and its explanation.
# TQ_FFMPEG_LACKS names what the server's ffmpeg is built without ("yadif",
# "tonemap"): such inputs must still convert, every frame kept, uncorrected.
# Usage: check_inputs.sh INPUT_DIR WORK_DIR
set -uo pipefail
in=$1 work=$2
lacks=" ${TQ_FFMPEG_LACKS:-} "
mkdir -p "$work"
failures=0
checks=0

check() {  # check WHAT ACTUAL EXPECTED
  checks=$((checks + 1))
  if [[ "$2" == "$3" ]]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    printf '  expected: %q\n  actual:   %q\n' "${3:0:400}" "${2:0:400}"
    failures=$((failures + 1))
  fi
}

post() {  # post FILE FORMAT OUT: prints the status; the reply's head in $work/headers
  curl -s -o "$3" -D "$work/headers" -w '%{http_code}' --max-time 600 \
    -F "file=@$in/$1;filename=$1" -F "output_format=$2" http://127.0.0.1:5001/api/convert
}

# The notes of the last conversion's download (its note header), decoded:
# each note percent-encoded UTF-8, the notes apart by a space.
notes() {
  local value
  value=$(tr -d '\r' <"$work/headers" | sed -n 's/^[Xx]-[Tt]arnquill-[Nn]ote: //p')
  # What a build that lacks a filter or muxer left out ("이 ffmpeg에는 ...")
  # is said of every input alike: the checks here are of the rest.
  if [[ -n ${lacks// /} ]]; then
    local note kept=()
    for note in $value; do
      [[ $(printf '%b' "${note//%/\\x}") == "이 ffmpeg에는"* ]] || kept+=("$note")
    done
    value="${kept[*]}"
  fi
  printf '%b' "${value//%/\\x}"
}

entries() {  # entries FILE SELECT ENTRIES: values, comma-separated, one stream a line
  ffprobe -v error -select_streams "$2" -show_entries "stream=$3" -of csv=p=0 "$1"
}
streams() { ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 "$1" | tr '\n' ' '; }
# The frames of the first video. Of an MP4, those the file holds, whatever its
# edit list shows: ffmpeg 4.1's MP4 writer, given two frames a millisecond
# apart, ends the edit list one frame early.
frames() {
  local whole=()
  [[ $1 == *.mp4 ]] && whole=(-ignore_editlist 1)
  ffprobe -v error "${whole[@]}" -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" | grep -m1 . | cut -d, -f1
}
# The times of the video's frames in milliseconds from the first, in order
# (an MP4's as the file holds them, as above).
# ACTUAL's frame times where each is within a millisecond of EXPECTED's (then
# EXPECTED itself, so that the check passes): WebM counts in whole
# milliseconds, which rounds an NTSC frame's 500.5 ms either way.
within_ms() {  # within_ms ACTUAL EXPECTED
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); m = split(b, y, " "); ok = n == m
    for (i = 1; ok && i <= n; i++) { d = x[i] - y[i]; if (d < -1 || d > 1) ok = 0 }
    printf "%s", ok ? b : a }'
}
times() {
  local whole=()
  [[ $1 == *.mp4 ]] && whole=(-ignore_editlist 1)
  ffprobe -v error "${whole[@]}" -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    grep -E '^-?[0-9.]+,?$' | tr -d , | sort -g |
    awk 'NR == 1 { first = $1 } { printf "%d ", ($1 - first) * 1000 + 0.5 }'
}
# The luma of the grey bars of the recorder's picture (seven bars of 46
# pixels), as limited range; RANGE is the range the file is read as.
levels() {
  ffmpeg -v error -i "$1" -frames:v 1 -vf "scale=in_range=$2:out_range=tv" -f rawvideo -pix_fmt yuv420p - |
    od -An -v -tu1 -w320 | sed -n 101p | awk '{ for (i = 0; i < 7; i++) printf "%s ", $(24 + 46 * i); print "" }'
}
# Within 3 of each other, value by value.
near() {
  paste <(tr ' ' '\n' <<<"$1") <(tr ' ' '\n' <<<"$2") |
    awk '{ d = $1 - $2; if (d < -3 || d > 3) bad = 1 } END { print bad ? "no" : "yes" }'
}
# How many frames idet still finds interlaced in the picture (luma; a 4:1:1
# input's chroma, made 4:2:0, misleads it): "progressive" when at most a fifth
# (its first frames are guesses). A wrong field order leaves most combed.
fields() {
  ffmpeg -nostdin -i "$1" -vf extractplanes=y,idet -f null - 2>&1 |
    sed -nE 's/.*Multi frame detection: TFF: *([0-9]+) BFF: *([0-9]+) Progressive: *([0-9]+).*/\1 \2 \3/p' |
    awk '{ t = $1 + $2; n = t + $3; print (n > 0 && t * 5 <= n) ? "progressive" : "interlaced: " t " of " n }'
}

converts() {  # converts FILE FORMAT: the status check; the output in $out
  out="$work/${1%.*}.$2"
  local code
  code=$(post "$1" "$2" "$out")
  check "$1 to $2: status 200" "$code" 200
  [[ $code == 200 ]] || { head -c 1500 "$out"; echo; return 1; }
}

fails() {  # fails FILE FORMAT EXPLANATION_PART: also says that another try cannot help
  local out="$work/${1%.*}.$2.json" code
  code=$(post "$1" "$2" "$out")
  check "$1 to $2: refused with 500" "$code" 500
  check "$1 to $2: explained" "$(grep -c "\"explanation\":\"[^\"]*$3" "$out")" 1
  check "$1 to $2: no retry" "$(grep -c '"retry":false' "$out")" 1
}

for format in mp4 webm; do
  v=$([[ $format == mp4 ]] && echo h264 || echo vp9)
  a=$([[ $format == mp4 ]] && echo aac || echo opus)

  # Recordings keep their own timing: every frame once, none made up.
  for f in recorder-vp8.webm recorder-vp9.webm jitter.mp4; do
    converts "$f" "$format" || continue
    check "$f to $format: every frame once" "$(frames "$out")" "$(frames "$in/$f")"
    check "$f to $format: every frame at its own time" \
      "$(within_ms "$(times "$out")" "$(times "$in/$f")")" "$(times "$in/$f")"
  done
  # The container's full range is taken: the bars keep their levels.
  if converts recorder-vp8.webm "$format"; then
    check "recorder-vp8.webm to $format: levels as in the recording ($(levels "$out" auto))" \
      "$(near "$(levels "$out" auto)" "$(levels "$in/recorder-vp8.webm" pc)")" yes
  fi

  # Movie audio: the encoder's own layout, every channel kept.
  for c in "movie-ac3-51.mkv 6 5.1" "movie-eac3-51.mp4 6 5.1" "movie-dts-51.mkv 6 5.1" \
           "movie-ac3-50.mkv 5 5.0" "movie-ac3-21.mkv 6 5.1"; do
    read -r f channels layout <<<"$c"
    converts "$f" "$format" || continue
    check "$f to $format: streams" "$(streams "$out")" "$v,video $a,audio "
    check "$f to $format: $layout" "$(entries "$out" a:0 channels,channel_layout)" "$channels,$layout"
  done
  if converts movie-ac3-40.mkv "$format"; then
    check "movie-ac3-40.mkv to $format: four channels kept" \
      "$(entries "$out" a:0 channels,channel_layout)" \
      "$([[ $format == mp4 ]] && echo 4,4.0 || echo 4,quad)"
  fi

  # Of two tracks, the first default one: Korean stereo.
  if converts two-tracks.mkv "$format"; then
    check "two-tracks.mkv to $format: the Korean track" \
      "$(ffprobe -v error -select_streams a -show_entries stream=channels:stream_tags=language -of csv=p=0 "$out")" \
      "2,kor"
  fi

  # Audio with a cover picture: the sound alone.
  if converts cover-audio.m4v "$format"; then
    check "cover-audio.m4v to $format: audio only" "$(streams "$out")" "$a,audio "
  fi

  # A transport stream under an MP4 name.
  if converts stream-ts.mp4 "$format"; then
    check "stream-ts.mp4 to $format: streams" "$(streams "$out")" "$v,video $a,audio "
    check "stream-ts.mp4 to $format: frames" "$(frames "$out")" "$(frames "$in/stream-ts.mp4")"
    check "stream-ts.mp4 to $format: times" \
      "$(within_ms "$(times "$out")" "$(times "$in/stream-ts.mp4")")" "$(times "$in/stream-ts.mp4")"
  fi

  # Subtitles: the track marked default (Korean ASS, after an English SRT) as
  # the format's own text subtitle, every cue (their styles aside) and its
  # language kept; picture
  # subtitles left out, and the note says so.
  s=$([[ $format == mp4 ]] && echo mov_text || echo webvtt)
  if converts subtitles.mkv "$format"; then
    check "subtitles.mkv to $format: streams" "$(streams "$out")" "$v,video $a,audio $s,subtitle "
    check "subtitles.mkv to $format: Korean" "$(entries "$out" s:0 codec_name:stream_tags=language)" "$s,kor"
    check "subtitles.mkv to $format: every cue" \
      "$(ffmpeg -v error -i "$out" -map 0:s:0 -f srt - | grep -v -e '-->' -e '^[0-9]*$' | sed 's/<[^>]*>//g' | grep . | tr '\n' ' ')" \
      "안녕하세요 반갑습니다 잘 가요 "
    check "subtitles.mkv to $format: every frame once" "$(frames "$out")" 300
    check "subtitles.mkv to $format: no note" "$(notes)" ""
  fi
  if converts dvb-subtitles.mkv "$format"; then
    check "dvb-subtitles.mkv to $format: streams" "$(streams "$out")" "$v,video $a,audio "
    check "dvb-subtitles.mkv to $format: said" "$(notes)" \
      "원본의 그림 자막(DVB)은 $([[ $format == mp4 ]] && echo MP4 || echo WebM) 파일에 넣을 수 없어 빼고 변환했습니다."
  fi

  # Transparency: kept in WebM (opaque left, transparent right, as made), said
  # to be lost in MP4. Chromium's recordings, marked with alpha but opaque,
  # convert as before and say nothing.
  if converts alpha.webm "$format"; then
    if [[ $format == webm ]]; then
      check "alpha.webm to webm: transparent where it was" \
        "$(ffmpeg -v error -c:v libvpx-vp9 -i "$out" -frames:v 1 -vf alphaextract -f rawvideo -pix_fmt gray - |
           od -An -v -tu1 -w320 | sed -n 120p | awk '{ print $80, $240 }')" "255 0"
      check "alpha.webm to webm: no note" "$(notes)" ""
    else
      check "alpha.webm to mp4: said" "$(notes | cut -c1-30)" "$(printf 'MP4 파일은 투명한 배경을 담을 수 없어' | cut -c1-30)"
    fi
  fi
  if converts recorder-vp8.webm "$format"; then
    check "recorder-vp8.webm to $format: no note" "$(notes)" ""
  fi

  # A DVD's program stream and a Flash video, under other videos' names: every
  # frame, the DVD's 16:9 pixels.
  for f in dvd.mkv flash.mp4; do
    converts "$f" "$format" || continue
    check "$f to $format: streams" "$(streams "$out")" "$v,video $a,audio "
    check "$f to $format: every frame once" "$(frames "$out")" "$(frames "$in/$f")"
  done
  if [[ -f $work/dvd.$format ]]; then
    check "dvd.mkv to $format: 16:9 pixels" "$(entries "$work/dvd.$format" v:0 width,height,sample_aspect_ratio)" \
      "720,576,64:45"
  fi

  # One pixel wide or tall: at least two.
  for c in "narrow.mkv 2,64" "flat.mkv 64,2"; do
    read -r f size <<<"$c"
    converts "$f" "$format" || continue
    check "$f to $format: $size" "$(entries "$out" v:0 width,height)" "$size"
  done

  # HDR becomes SDR BT.709 (where the ffmpeg has the filters: both here do).
  for f in hlg.mov pq.mkv; do
    converts "$f" "$format" || continue
    if [[ $lacks == *" tonemap "* ]]; then
      check "$f to $format: every frame once, without tone mapping" "$(frames "$out")" "$(frames "$in/$f")"
      continue
    fi
    check "$f to $format: 8-bit BT.709" \
      "$(entries "$out" v:0 pix_fmt,color_space,color_transfer,color_primaries)" \
      "yuv420p,bt709,bt709,bt709"
  done

  # Interlaced video comes out without combing, in either field order: DV
  # (bottom field first, which its listing does not say) of PAL and NTSC, and
  # H.264 coded top field first.
  for f in dv.avi dv-ntsc.avi interlaced.mkv; do
    check "$f: interlaced as made" "$(fields "$in/$f" | cut -d: -f1)" interlaced
    converts "$f" "$format" || continue
    if [[ $lacks != *" yadif "* ]]; then
      check "$f to $format: deinterlaced" "$(fields "$out")" progressive
    fi
    check "$f to $format: every frame once" "$(frames "$out")" "$(frames "$in/$f")"
    check "$f to $format: every frame at its own time" \
      "$(within_ms "$(times "$out")" "$(times "$in/$f")")" "$(times "$in/$f")"
  done

  # Damaged uploads convert, and the download says so: shorter, or with
  # damage in the middle.
  for c in "damaged-garbage.mkv 원본 파일이 손상되어 앞부분 2초만 변환했습니다" \
           "damaged-cut.mkv 원본 파일이 손상되어 앞부분 2초만 변환했습니다" \
           "damaged-cut.mp4 원본 파일이 손상되어 앞부분 2초만 변환했습니다" \
           "damaged-garbage.mp4 원본 파일의 일부가 손상되어"; do
    read -r f note <<<"$c"
    converts "$f" "$format" || continue
    said=$(notes)
    check "$f to $format: said to be damaged ($said)" "${said:0:${#note}}" "$note"
  done
  if converts jitter.mp4 "$format"; then
    check "jitter.mp4 to $format: no note" "$(notes)" ""
  fi

  # Failures with their explanation.
  fails subtitle-only.mkv "$format" "영상이나 소리가 없습니다"
  fails unfinished.mp4 "$format" "완성되지 않은 파일"
  fails noise.mp4 "$format" "동영상 파일이 아니거나"
  fails picture.mp4 "$format" "이름은 .mp4지만 실제로는 사진(PNG) 파일입니다"
  fails song.mp4 "$format" "이름은 .mp4지만 실제로는 음악(MP3) 파일입니다"
  fails empty.mp4 "$format" "빈 파일입니다"
done

echo "$((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
