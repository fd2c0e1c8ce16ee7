#!/usr/bin/env bash
# What one ffmpeg must also do through a running server on 127.0.0.1:5001,
# beyond converting the media checks' inputs: a WebM long enough to be
# converted in time segments, every frame at its own time, with its progress
# reported meanwhile; an MP4 of it; and a client that leaves mid-conversion,
# which ends the conversion, every ffmpeg child of it and its files.
# Usage: version_checks.sh INPUT_DIR WORK_DIR SERVER_TMP FFMPEG
#   SERVER_TMP  the server's temporary folder; FFMPEG the path its children run
#               (of a Windows program under Wine, as Windows names it)
set -uo pipefail
in=$1 work=$2 server_tmp=$3 ffmpeg=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$in" "$work"
failures=0
checks=0
url=http://127.0.0.1:5001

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

# Twenty seconds of 640x360 with a key frame every second and sound: over the
# size below which a WebM is converted in one run.
long=$in/long.mkv
if [[ ! -f $long ]]; then
  ffmpeg -v error -y -nostdin -f lavfi -i testsrc2=size=640x360:rate=30:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
    -c:v libx264 -preset ultrafast -g 30 -c:a aac -f matroska "$long.$$" && mv "$long.$$" "$long"
fi
# As the media checks count and time them.
frames() {
  ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" | grep -m1 . | cut -d, -f1
}
times() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    grep -E '^-?[0-9.]+,?$' | tr -d , | sort -g |
    awk 'NR == 1 { first = $1 } { printf "%d ", ($1 - first) * 1000 + 0.5 }'
}
progress() { curl -s --max-time 5 "$url/api/progress"; }
# The percent /api/progress reports while it converts; empty otherwise.
converting_percent() {
  progress | grep '"phase":"convert"' | grep -oE '"percent":[0-9.]+' | cut -d: -f2
}
# Processes started as that ffmpeg (this script names it too, as an argument):
# a command line that begins with its path, or under Wine the loader's, then it.
ffmpeg_pattern="(^|^[^ ]*/wine[^ ]* )$(printf '%s' "$ffmpeg" | sed 's/[][\\.*^$+?(){}|]/\\&/g') "
children() { pgrep -f -- "$ffmpeg_pattern" | wc -l; }

# --- A WebM in segments, its progress meanwhile.
out=$work/long.webm
curl -s -o "$out" -w '%{http_code}' --max-time 900 -F "file=@$long;filename=long.mkv" \
  -F output_format=webm "$url/api/convert" >"$work/code" &
client=$!
segmented=no percent=
while kill -0 "$client" 2>/dev/null; do
  compgen -G "$server_tmp/*.ffconcat" >/dev/null && segmented=yes
  p=$(converting_percent)
  [[ -n $p ]] && awk -v p="$p" 'BEGIN { exit !(p > 0 && p <= 100) }' && percent=$p
  sleep 0.05
done
wait "$client"
check "long.mkv to webm: status 200" "$(cat "$work/code")" 200
# The program splits only on 4 or more cores; 7.1-minimal has no framecrc.
want_segments=$([[ $(nproc) -ge 4 && ${TQ_FFMPEG_LACKS:-} != *framecrc* ]] && echo yes || echo no)
check "long.mkv to webm: in segments (a join list was written): $want_segments" "$segmented" "$want_segments"
check "long.mkv to webm: progress reported while converting" "$([[ -n $percent ]] && echo yes)" yes
check "long.mkv to webm: every frame once" "$(frames "$out")" "$(frames "$long")"
check "long.mkv to webm: every frame at its own time" "$(times "$out")" "$(times "$long")"

# --- The same as an MP4.
out=$work/long.mp4
check "long.mkv to mp4: status 200" "$(curl -s -o "$out" -w '%{http_code}' --max-time 900 \
  -F "file=@$long;filename=long.mkv" -F output_format=mp4 "$url/api/convert")" 200
check "long.mkv to mp4: every frame once" "$(frames "$out")" "$(frames "$long")"
check "long.mkv to mp4: every frame at its own time" "$(times "$out")" "$(times "$long")"

# --- A client that leaves mid-conversion: the conversion, its children and
# its files end.
for format in mp4 webm; do
  curl -s -o /dev/null --max-time 900 -F "file=@$long;filename=long.mkv" \
    -F output_format=$format "$url/api/convert" &
  client=$!
  started=no seen=no
  for _ in $(seq 1 3000); do
    [[ -n $(converting_percent) ]] && started=yes
    [[ $(children) -gt 0 ]] && seen=yes
    [[ $started == yes && $seen == yes ]] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.02
  done
  check "cancel of $format: the conversion had begun" "$started" yes
  # Else the count below would be no check at all.
  check "cancel of $format: its ffmpeg seen running" "$seen" yes
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  ended=no
  for _ in $(seq 1 600); do
    if [[ $(progress) == *'"busy":false'* && $(children) -eq 0 ]]; then ended=yes; break; fi
    sleep 0.05
  done
  check "cancel of $format: the conversion and every ffmpeg ended" "$ended" yes
  check "cancel of $format: no file left" "$(ls -A "$server_tmp" | grep -c .)" 0
done

echo "$((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
