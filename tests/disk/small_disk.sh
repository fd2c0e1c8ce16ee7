#!/usr/bin/env bash
# A conversion whose output would outgrow a small temporary disk ends with the
# Korean explanation before the disk is full, its files gone; an ordinary one
# on the same disk converts as always. The real program and the real ffmpeg,
# the temporary folder a 64 MiB tmpfs mounted in a mount namespace of this
# test's own. Skipped (77) where no such namespace can be made.
#   small_disk.sh BUILD_DIR
set -euo pipefail
build=$1
command -v ffmpeg >/dev/null || { echo "no ffmpeg"; exit 77; }
if [[ -z ${TQ_IN_MOUNT_NS:-} ]]; then
  unshare -m --propagation private true 2>/dev/null || { echo "no mount namespace"; exit 77; }
  exec env TQ_IN_MOUNT_NS=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d)
disk="$work/disk"
mkdir -p "$disk"
mount -t tmpfs -o size=64m tmpfs "$disk" || { echo "cannot mount a tmpfs"; exit 77; }
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  umount "$disk" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 16 frames of noise repeated for 30 s: small as its writer made it (each
# frame refers to its twin 16 back), huge once re-encoded with fewer
# references.
ffmpeg -v error -y -f lavfi -i "color=gray:s=640x360:r=30,noise=alls=100:allf=t+u" \
  -frames:v 16 -c:v libx264 -preset ultrafast -qp 0 "$work/frames.mkv"
ffmpeg -v error -y -stream_loop -1 -i "$work/frames.mkv" -t 30 -c:v libx264 -preset veryfast \
  -refs 16 -crf 18 "$work/bomb.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 \
  -preset ultrafast "$work/clip.mp4"
echo "upload: $(stat -c %s "$work/bomb.mp4") bytes"

TMPDIR="$disk" "$build/tarnquill" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 200); do
  curl -s -o /dev/null http://127.0.0.1:5001/api/about && break
  sleep 0.1
done

fail=0
# The disk's fullest moment while the conversion runs.
( peak=0
  while kill -0 "$server" 2>/dev/null; do
    used=$(df --output=used -B1 "$disk" | tail -1 | tr -d ' ')
    (( used > peak )) && peak=$used && echo "$peak" > "$work/peak"
    sleep 0.05
  done ) &
watcher=$!

code=$(curl -s -o "$work/reply" -w '%{http_code}' -F "file=@$work/bomb.mp4" \
  -F output_format=mp4 http://127.0.0.1:5001/api/convert)
if [[ $code != 500 ]] || ! grep -q '디스크의 남은 공간' "$work/reply"; then
  echo "FAIL: the outgrowing conversion: $code $(head -c 400 "$work/reply")"; fail=1
fi
size=$(df --output=size -B1 "$disk" | tail -1 | tr -d ' ')
peak=$(cat "$work/peak" 2>/dev/null || echo 0)
echo "disk: $size bytes, fullest: $peak"
if (( peak > size - 16 * 1024 * 1024 )); then
  echo "FAIL: the disk came within 16 MiB of full"; fail=1
fi
if [[ -n $(ls -A "$disk") ]]; then
  echo "FAIL: left on the disk: $(ls -A "$disk")"; fail=1
fi

code=$(curl -s -o "$work/out.mp4" -w '%{http_code}' -F "file=@$work/clip.mp4" \
  -F output_format=mp4 http://127.0.0.1:5001/api/convert)
if [[ $code != 200 ]] || ! ffprobe -v error "$work/out.mp4"; then
  echo "FAIL: the ordinary conversion: $code"; fail=1
fi
kill "$watcher" 2>/dev/null || true
[[ $fail == 0 ]] && echo "small disk: passed"
exit $fail
