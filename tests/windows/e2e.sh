#!/usr/bin/env bash
# The Windows executables end to end, under Wine, with a real Windows ffmpeg:
# another program on the port; plain mode without and with ffmpeg (banner,
# probe, page, a second start finding the first,
# conversions of a clip with a Korean name over HTTP from this side, every
# accepted container, a playlist upload refused, exit), then
# the distribution zip unpacked and both of its executables run from it (the
# bundle's page and ffmpeg.exe, a conversion, the browser, a second start, exit).
# Everything is installed below a directory whose name holds Korean letters,
# blanks and characters that a shell would read, so every path that reaches a
# child process or the file system is a hard one.
#
# Binds port 5001: run it in a network namespace of its own.
# Usage: e2e.sh BIN_DIR FFMPEG_EXE CPACK CPACK_CONFIG WINE_RUN WINEPREFIX
set -uo pipefail
bin=$1 ffmpeg_exe=$2 cpack=$3 cpack_config=$4 wine_run=$5 prefix=$6
wine=("$wine_run" "$prefix")
# Wine reads the command lines and environment it is given in the locale's
# character set: UTF-8, so Korean letters cross over intact.
export LC_ALL=C.UTF-8

# Wine creates sockets in its server: a server of this prefix that was started
# elsewhere (outside this network namespace, or holding a process left over from
# an earlier run) would bind port 5001 there. End it: the next program starts
# a fresh one here.
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true

if [[ ! -f "$ffmpeg_exe" ]]; then
  echo "SKIP: no Windows ffmpeg at $ffmpeg_exe (scripts/tests.d/30-windows.sh installs it)"
  exit 77
fi

work=$bin/e2e-work
rm -rf "$work"
mkdir -p "$work"
inst="$work/설치 폴더 & 100% (x86)"
source "$(dirname "$0")/checks.sh"

exit_and_wait() {  # exit_and_wait PID: GET /api/exit, then the process ends with 0
  local pid=$1 reply status
  reply=$(curl -s --max-time 10 http://127.0.0.1:5001/api/exit)
  check "/api/exit answers" same "$reply" '{"ok":true}'
  wait_exit "$pid" 15
  status=$?
  check "the process ends with status 0 after /api/exit" same "$status" 0
}

sep=$(printf '=%.0s' {1..60})
banner() {  # banner LINE4
  printf '%s\nTarnquill\n%s\n%s\n브라우저에서 http://127.0.0.1:5001 을 여세요.\n종료하려면 Ctrl+C를 누르거나 이 창을 닫으세요.\n%s\n\n제작자 : Quorvane (https://quorvane.example)\n\n' \
    "$sep" "$sep" "$1" "$sep"
}

# The packaged program is a GUI-subsystem program (no console window); the
# plain one a console program. Neither needs a DLL beyond those of Windows.
subsystem() { x86_64-w64-mingw32-objdump -p "$1" | sed -nE 's/^Subsystem.*\((.*)\)/\1/p'; }
dlls() { x86_64-w64-mingw32-objdump -p "$1" | sed -nE 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' '; }
check "tarnquill-app.exe is a GUI program" same "$(subsystem "$bin/tarnquill-app.exe")" "Windows GUI"
check "tarnquill.exe is a console program" same "$(subsystem "$bin/tarnquill.exe")" "Windows CUI"
for exe in tarnquill.exe tarnquill-app.exe; do
  check "$exe needs only system DLLs" same "$(dlls "$bin/$exe")" \
    "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL MSWSOCK.DLL OLE32.DLL SHELL32.DLL USER32.DLL WS2_32.DLL "
done

page=$(cat "$bin/templates/index.html")

# --- Another program on port 5001 (a listener on this side, which Wine's
# sockets share): the reason, in Korean, and status 1. The listener may take
# the port while connections of an earlier test wait out their TIME_WAIT on it.
mkdir -p "$inst/plain"
cp "$bin/tarnquill.exe" "$inst/plain/"
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5001)); s.listen(8); time.sleep(300)' &
holder=$!
for _ in $(seq 50); do [[ -n "$(ss -Hltn 'sport = :5001' 2>/dev/null)" ]] && break; sleep 0.1; done
"${wine[@]}" "$inst/plain/tarnquill.exe" >"$work/taken.out" 2>"$work/taken.err" </dev/null &
taken=$!
wait_exit "$taken" 60
status=$?
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
check "a port held by another program ends the start with status 1" same "$status" 1
check "the reason says in Korean that the port is in use" contains "$(cat "$work/taken.err")" \
  "포트 5001에서 서버를 시작할 수 없습니다: 다른 프로그램이 이 포트를 이미 쓰고 있습니다. ("
check "nothing else is printed" same "$(cat "$work/taken.out")" ""

# --- The exe alone, as Explorer runs one opened inside the zip: the banner and
# the page say to unpack the whole zip, and where the program runs.
alone="$inst/alone"
mkdir -p "$alone"
cp "$bin/tarnquill.exe" "$alone/"
check "the exe alone serves on 5001" serving \
  "$work/alone.out" "$work/alone.err" "${wine[@]}" "$alone/tarnquill.exe"
wait_for_banner "$work/alone.out"
check "its banner says to unpack the whole zip" \
  contains "$(cat "$work/alone.out")" "압축 파일 전체를 폴더에 푼 다음"
check "its page says the same, and where it runs" \
  contains "$(curl -s http://127.0.0.1:5001/)" "압축 파일 전체를 폴더에 푼 다음"
check "... with status 500" same "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:5001/)" 500
exit_and_wait "$pid"

# --- Plain mode, no ffmpeg anywhere (Wine's PATH names only its system folders).
plain="$inst/plain"
mkdir -p "$plain"
cp "$bin/tarnquill.exe" "$plain/"
cp -r "$bin/templates" "$plain/"
check "plain mode serves on 5001" serving \
  "$work/plain.out" "$work/plain.err" "${wine[@]}" "$plain/tarnquill.exe"
wait_for_banner "$work/plain.out"
check "banner without ffmpeg, as UTF-8 when redirected" \
  same "$(cat "$work/plain.out"; echo x)" \
  "$(banner "경고: ffmpeg가 설치되어 있지 않습니다. 변환 기능을 사용하려면 ffmpeg를 설치하세요."; echo x)"
check "probe without ffmpeg" same "$(ffmpeg_available)" false
# ffmpeg put on the user's PATH while the program runs (as an installer, the
# settings dialog or "reg add" does): the next probe finds it, without a
# restart, and no longer once it is taken off again.
user_path="$work/사용자 PATH"
mkdir -p "$user_path"
ln -s "$(realpath "$ffmpeg_exe")" "$user_path/ffmpeg.exe"
save_environment
restore_tmp_on_exit=1
"${wine[@]}" reg add 'HKCU\Environment' /v PATH /t REG_EXPAND_SZ /f \
  /d "%SystemRoot%\\nothing here;Z:$(printf '%s' "$user_path" | tr / '\\')" >/dev/null 2>&1
check "the probe sees a PATH set in the registry after the start" \
  same "$(ffmpeg_available)" true
"${wine[@]}" reg delete 'HKCU\Environment' /v PATH /f >/dev/null 2>&1
restore_tmp
restore_tmp_on_exit=
check "... and that it is gone again" \
  same "$(ffmpeg_available)" false
check "page from the templates beside the executable, whatever the working directory" \
  same "$(curl -s http://127.0.0.1:5001/)" "$page"
exit_and_wait "$pid"

# The same on a console: under a terminal Wine gives the program a console, and
# the banner must show there in Korean (Wine's console code page is not UTF-8,
# so UTF-8 bytes written as such would show garbled).
console_cmd="exec $(printf '%q ' "${wine[@]}" "$plain/tarnquill.exe")"  # no shell in between
(cd "$work" && LANG=C.UTF-8 exec script -qfec "$console_cmd" "$work/console.raw" \
  </dev/null >/dev/null 2>&1) &
pid=$!
check "plain mode on a console serves" wait_for_port
exit_and_wait "$pid"
console=$(sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' "$work/console.raw" | grep -v '^Script ')
check "the banner shows in Korean on a console" contains "$console" \
  "$(banner "경고: ffmpeg가 설치되어 있지 않습니다. 변환 기능을 사용하려면 ffmpeg를 설치하세요.")"

# --- Plain mode with ffmpeg_bin\ffmpeg.exe.
# Temporary files go to a directory with a Korean name, so ffmpeg's own
# arguments hold Korean letters and blanks too. Wine takes TMP from the registry
# when a program starts.
tmp_unix="$work/임시 파일"
mkdir -p "$tmp_unix"
tmp_win="Z:$(printf '%s' "$tmp_unix" | tr / '\\')"
save_environment

mkdir -p "$plain/ffmpeg_bin"
ln -s "$(realpath "$ffmpeg_exe")" "$plain/ffmpeg_bin/ffmpeg.exe"
set_tmp "$tmp_win"
restore_tmp_on_exit=1  # the prefix is shared with the other tests
check "plain mode with ffmpeg serves" serving \
  "$work/plain2.out" "$work/plain2.err" "${wine[@]}" "$plain/tarnquill.exe"
wait_for_banner "$work/plain2.out"
check "banner with ffmpeg" same "$(cat "$work/plain2.out"; echo x)" "$(banner "ffmpeg 사용 가능"; echo x)"
check "probe runs ffmpeg_bin\\ffmpeg.exe" \
  same "$(ffmpeg_available)" true

# A second start finds the first: it says where it runs and ends with 0.
already_running=$'Tarnquill이 이미 실행 중입니다: http://127.0.0.1:5001\n브라우저에서 이 주소를 여세요.'
"${wine[@]}" "$plain/tarnquill.exe" >"$work/second.out" 2>"$work/second.err" &
second=$!
wait_exit "$second" 60
status=$?
check "a second start finds the first and ends with status 0" same "$status" 0
check "it says that Tarnquill runs and where" same "$(cat "$work/second.out")" "$already_running"
check "the first instance still answers" \
  same "$(ffmpeg_available)" true

# Started on a console of its own (as a double-click starts it; Wine gives a
# program on a terminal its own console), it waits for a key before its window
# would close.
rm -f "$work/key"
mkfifo "$work/key"
second_cmd="exec $(printf '%q ' "${wine[@]}" "$plain/tarnquill.exe")"
(cd "$work" && LANG=C.UTF-8 exec script -qfec "$second_cmd" "$work/second.raw" \
  <"$work/key" >/dev/null 2>&1) &
second=$!
# Read and write: the key below can be written whether or not the program
# still reads (no SIGPIPE ending the test), and the program's input never sees
# an end of file before it.
exec 8<>"$work/key"
console_text() { sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g' "$work/second.raw" 2>/dev/null | grep -v '^Script '; }
# Its prompt is the last thing it writes before it waits; then a while in
# which it must not end by itself.
for _ in $(seq 1 600); do
  console_text | grep -q '아무 키나' && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.1
done
sleep 2
waits_for_key() {
  kill -0 "$second" 2>/dev/null && return 0
  wait "$second"
  printf '  ended by itself with status %s; its console:\n%s\n' "$?" "$(console_text | sed 's/^/    /')"
  return 1
}
check "on a console of its own it waits for a key" waits_for_key
printf 'x' >&8
wait_exit "$second" 20
status=$?
exec 8>&-
check "a key ends it with status 0" same "$status" 0
second_console=$(console_text)
check "its console shows where Tarnquill runs and asks for a key" contains "$second_console" \
  "$already_running"$'\n''창을 닫으려면 아무 키나 누르세요.'

clip="$work/테스트 영상 (1).webm"
ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=1 \
  -f lavfi -i sine=frequency=440:duration=1 -shortest -c:v libvpx-vp9 -c:a libopus "$clip"

probe_kind() {  # codecs of a file, e.g. "h264 aac"
  ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1" | tr '\n' ' ' | sed 's/ $//'
}

post_file() {  # post_file FILE UPLOAD_NAME FORMAT OUT HEADERS: prints the status
  curl -s -o "$4" -D "$5" -w '%{http_code}' --max-time 300 \
    -F "file=@$1;filename=$2" -F "output_format=$3" http://127.0.0.1:5001/api/convert
}

convert() {  # convert FORMAT EXPECTED_TYPE EXPECTED_CODECS
  local format=$1 type=$2 codecs=$3 out="$work/out.$1" headers="$work/headers.$1" code
  code=$(post_file "$clip" "테스트 영상 (1).webm" "$format" "$out" "$headers")
  check "$format: status 200" same "$code" 200 || { head -c 2000 "$out"; echo; }
  # The download is read from the open output file, its name deleted before
  # the first byte; without POSIX delete semantics (Wine) the name goes when
  # the server closes the file, just after the last byte.
  for _ in $(seq 20); do [[ -z "$(ls -A "$tmp_unix")" ]] && break; sleep 0.1; done
  check "$format: the temporary files are gone once the download is sent" same "$(ls -A "$tmp_unix")" ""
  check "$format: media type $type" contains "$(tr -d '\r' <"$headers" | grep -i '^content-type:')" "$type"
  check "$format: attachment named after the upload" \
    contains "$(tr -d '\r' <"$headers" | grep -i '^content-disposition:')" "-converted.$format"
  check "$format: $codecs" same "$(probe_kind "$out")" "$codecs"
}

convert mp4 video/mp4 "h264 aac"
convert webm video/webm "vp9 opus"

# Every accepted container, as ffmpeg writes it by default for the extension,
# is read by ffmpeg.exe within its list of input formats.
for ext in mp4 mov m4v mkv webm avi ogv; do
  src="$work/container.$ext"
  ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=1 \
    -f lavfi -i sine=frequency=440:duration=1 -shortest "$src"
  code=$(post_file "$src" "영상.$ext" mp4 "$work/container-out.mp4" "$work/container-headers")
  check "$ext upload converts: status 200" same "$code" 200 || { head -c 2000 "$work/container-out.mp4"; echo; }
  check "$ext upload converts to h264 aac" same "$(probe_kind "$work/container-out.mp4")" "h264 aac"
done

# An upload that is a playlist naming another file on this machine, under a
# video's name: ffmpeg.exe left to guess would convert that file; here it is
# refused with ffmpeg's own reason, and nothing of the named file comes back.
secret="$work/holiday.ts"
ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=10:duration=2 -c:v libx264 "$secret"
secret_win="Z:$(printf '%s' "$secret" | tr / '\\')"
printf '#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n%s\n#EXT-X-ENDLIST\n' "$secret_win" \
  >"$work/playlist.mp4"
playlist_win="Z:$(printf '%s' "$work/playlist.mp4" | tr / '\\')"
"${wine[@]}" "$ffmpeg_exe" -v error -y -i "$playlist_win" -c:v libx264 \
  "Z:$(printf '%s' "$work/guessed.mp4" | tr / '\\')" >/dev/null 2>&1
check "the playlist is sound: ffmpeg.exe left to guess reads the named file" \
  same "$(probe_kind "$work/guessed.mp4")" "h264"
code=$(post_file "$work/playlist.mp4" "clip.mp4" mp4 "$work/playlist-out" "$work/playlist-headers")
check "a playlist upload is refused with status 500" same "$code" 500
check "its error is ffmpeg's refusal of the format" \
  contains "$(cat "$work/playlist-out")" "Format not on whitelist"
check "the playlist's temporary files are gone" same "$(ls -A "$tmp_unix")" ""
exit_and_wait "$pid"
restore_tmp
restore_tmp_on_exit=

# --- The distribution zip, unpacked and run in packaged mode.
(cd "$work" && TARNQUILL_FFMPEG_EXE="$ffmpeg_exe" "$cpack" --config "$cpack_config" -B "$work/pkg" >"$work/cpack.log" 2>&1)
zip="$work/pkg/Tarnquill-win64.zip"
check "the zip is made" test -f "$zip"
check "the zip holds both executables, the page, ffmpeg.exe, the README and the licences" same \
  "$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')" \
  "$(cd "$bin" && { echo tarnquill-app.exe; echo tarnquill.exe; echo bundle/ffmpeg.exe;
     echo README.txt; echo LICENSE.txt; echo LICENSES/ffmpeg/COPYING.GPLv3.txt;
     echo LICENSES/ffmpeg/SOURCE.txt; find templates -type f | sed 's|^|bundle/|'; } |
     sort | tr '\n' ' ')"
check "ffmpeg's licence is the GPL" contains "$(unzip -p "$zip" LICENSES/ffmpeg/COPYING.GPLv3.txt)" \
  "GNU GENERAL PUBLIC LICENSE"
check "... and the zip says where its source is" contains "$(unzip -p "$zip" LICENSES/ffmpeg/SOURCE.txt)" \
  "git: https://git.ffmpeg.org/ffmpeg.git"
check "the README says in Korean how to start and stop" contains "$(unzip -p "$zip" README.txt)" \
  "프로그램 종료"
app="$inst/app"
mkdir -p "$app"
unzip -q "$zip" -d "$app"

# The console program of the zip, as unpacked: the page and ffmpeg.exe of
# bundle\, and a conversion with it.
check "the zip's tarnquill.exe serves on 5001" serving \
  "$work/zip-plain.out" "$work/zip-plain.err" "${wine[@]}" "$app/tarnquill.exe"
check "the zip's tarnquill.exe finds bundle\\ffmpeg.exe" \
  same "$(ffmpeg_available)" true
wait_for_banner "$work/zip-plain.out"
check "its banner says ffmpeg is usable" same "$(cat "$work/zip-plain.out"; echo x)" "$(banner "ffmpeg 사용 가능"; echo x)"
check "the zip's tarnquill.exe serves bundle\\templates" same "$(curl -s http://127.0.0.1:5001/)" "$page"
code=$(post_file "$clip" "테스트 영상 (1).webm" mp4 "$work/zip-out.mp4" "$work/zip-headers")
check "the zip's tarnquill.exe converts: status 200" same "$code" 200 || { head -c 2000 "$work/zip-out.mp4"; echo; }
check "the zip's tarnquill.exe converts to h264 aac" same "$(probe_kind "$work/zip-out.mp4")" "h264 aac"
# "프로그램 종료" with the browser still connected (kept-alive connections that
# loaded the page and the icon), then a start at once: it gets the port.
exec 6<>/dev/tcp/127.0.0.1/5001 7<>/dev/tcp/127.0.0.1/5001
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n\r\n' >&6
printf 'GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n\r\n' >&7
# Both answered (their status lines read), so both are kept-alive connections.
IFS= read -r -t 60 _ <&6 || true
IFS= read -r -t 60 _ <&7 || true
exit_and_wait "$pid"
check "a start right after the exit, the browser still connected, serves" serving \
  "$work/restart.out" "$work/restart.err" "${wine[@]}" "$app/tarnquill.exe"
check "... and reports no port problem" same "$(cat "$work/restart.err")" ""
exec 6>&- 7>&-
exit_and_wait "$pid"

# A damaged bundle\ffmpeg.exe (a quarantine leaves it empty) hides neither a
# working ffmpeg_bin\ffmpeg.exe nor the conversions it runs; the probe's reply
# names both.
broken="$inst/broken"
cp -r "$app" "$broken"
: >"$broken/bundle/ffmpeg.exe"
mkdir -p "$broken/ffmpeg_bin"
ln -s "$(realpath "$ffmpeg_exe")" "$broken/ffmpeg_bin/ffmpeg.exe"
check "with an empty bundle\ffmpeg.exe the program serves" serving \
  "$work/broken.out" "$work/broken.err" "${wine[@]}" "$broken/tarnquill.exe"
probe_reply=$(curl -s --max-time 60 http://127.0.0.1:5001/api/check-ffmpeg)
check "... ffmpeg_bin\ffmpeg.exe is used" contains "$probe_reply" 'ffmpeg_bin\\ffmpeg.exe"'
check "... bundle\ffmpeg.exe is named as skipped" contains "$probe_reply" '"skipped":['
check "... and available" contains "$probe_reply" '"available":true'
code=$(post_file "$clip" "clip.webm" mp4 "$work/broken-out.mp4" "$work/broken-headers")
check "... and converts: status 200" same "$code" 200 || { head -c 2000 "$work/broken-out.mp4"; echo; }
exit_and_wait "$pid"

# The default browser, as Wine opens it: through xdg-open on this side.
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/browser.log"\n' "$work" >"$work/fakebin/xdg-open"
chmod +x "$work/fakebin/xdg-open"
check "packaged mode serves on 5001" serving \
  "$work/app.out" "$work/app.err" env PATH="$work/fakebin:$PATH" "${wine[@]}" "$app/tarnquill-app.exe"
check "packaged mode finds bundle\\ffmpeg.exe" \
  same "$(ffmpeg_available)" true
check "packaged mode serves bundle\\templates" same "$(curl -s http://127.0.0.1:5001/)" "$page"
for _ in $(seq 1 100); do [[ -s "$work/browser.log" ]] && break; sleep 0.1; done
# Wine's browser launcher writes the empty path of the address as "/".
check "the browser is opened once on the program's address" \
  same "$(sed 's|^http://127.0.0.1:5001/$|http://127.0.0.1:5001|' "$work/browser.log" 2>/dev/null)" \
  "http://127.0.0.1:5001"
check "packaged mode prints nothing" same "$(cat "$work/app.out")" ""
# Started again (the way back to the page): it opens the browser on the
# running one at once and ends with 0.
(cd "$work" && PATH="$work/fakebin:$PATH" exec "${wine[@]}" "$app/tarnquill-app.exe" \
  >"$work/app2.out" 2>"$work/app2.err") &
again=$!
wait_exit "$again" 60
status=$?
check "a second packaged start ends with status 0" same "$status" 0
for _ in $(seq 1 100); do [[ $(wc -l <"$work/browser.log") -ge 2 ]] && break; sleep 0.1; done
check "it opens the browser on the running program" \
  same "$(sed 's|^http://127.0.0.1:5001/$|http://127.0.0.1:5001|' "$work/browser.log" 2>/dev/null)" \
  $'http://127.0.0.1:5001\nhttp://127.0.0.1:5001'
check "the first packaged program still answers" same "$(curl -s http://127.0.0.1:5001/favicon.ico -o /dev/null -w '%{http_code}')" 204
exit_and_wait "$pid"

echo "$((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
