#!/usr/bin/env bash
# Builds one ffmpeg release from Debian's source package, configured with only
# what the converter and the media checks use, and prints the path of its
# ffmpeg. The build is kept outside the checkout (TQ_FFMPEG_CACHE, default
# /var/cache/tarnquill-ffmpeg/VERSION[-VARIANT]/), so a second run prints the
# path at once. Debian's source lists are read with an apt state of the
# cache's own, so the machine's apt sources stay as they are.
#
# Usage: ffmpeg_build.sh VERSION [VARIANT]
#   VERSION  an upstream release, e.g. 7.1, 8.1 or 9.0: the newest Debian
#            source package of it in trixie, forky, sid or experimental
#   VARIANT  "full" (default): every filter and muxer the converter may use;
#            "minimal": without yadif, framecrc and the HDR filters (zscale,
#            tonemap), as some small builds come;
#            "windows": the full set as a static ffmpeg.exe for Windows x86_64
#            (mingw-w64), with x264, libvpx, opus and zimg cross-built from
#            Debian's source packages too
#        ffmpeg_build.sh --releases
#            prints the native releases the tests run, one "VERSION VARIANT"
#            a line
# A build of a release that another run is making waits for it, then takes it.
set -euo pipefail
if [[ ${1:-} == --releases ]]; then
  printf '%s\n' "9.0 full" "8.1 full" "7.1 minimal"
  exit 0
fi
version=$1 variant=${2:-full}
# A user without the right to write /var/cache keeps the builds in their own
# cache folder.
cache=${TQ_FFMPEG_CACHE:-/var/cache/tarnquill-ffmpeg}
if [[ -z ${TQ_FFMPEG_CACHE:-} ]] && ! { mkdir -p "$cache" 2>/dev/null && [[ -w $cache ]]; }; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarnquill-ffmpeg
fi
mkdir -p "$cache"
jobs=${TQ_FFMPEG_JOBS:-6}

filters=scale,format,aformat,aresample,anull,null,trim,atrim,setpts,asetpts,settb,asettb
filters+=,transpose,hflip,vflip,rotate,crop,pad,fps,copy,split,asplit,concat,showinfo,sidedata
# Whether a picture marked as having alpha is transparent anywhere.
filters+=,alphaextract,signalstats,metadata
muxers=mp4,mov,ipod,webm,matroska,null
if [[ $variant != minimal ]]; then
  filters+=,yadif,zscale,tonemap
  muxers+=,framecrc
fi
config=(
  --disable-everything --disable-autodetect --disable-doc --disable-debug
  --disable-ffplay --disable-ffprobe --disable-network
  --enable-gpl --enable-libx264 --enable-libvpx --enable-libopus
  --enable-protocol=file,pipe
  --enable-demuxer=mov,matroska,avi,ogg,mpegts,mpegps,flv,concat,wav
  # The program stream's reader probes its video with the raw readers.
  --enable-demuxer=mpegvideo,h264,hevc,m4v
  # What a refused upload is really (a picture, music, a playlist): ffmpeg names
  # the reader that recognised it.
  --enable-demuxer=image2,image_png_pipe,image_jpeg_pipe,mp3,flac,aac,hls
  --enable-decoder=h264,hevc,vp8,vp9,mpeg4,mpeg1video,mpeg2video,mjpeg,png,ffv1,dvvideo,rawvideo,theora
  --enable-decoder=libvpx_vp8,libvpx_vp9
  --enable-decoder=aac,ac3,eac3,dca,mp3,mp2,opus,vorbis,flac,pcm_s16le,pcm_s24le,pcm_f32le,pcm_u8
  --enable-decoder=subrip,srt,ass,ssa,webvtt,movtext
  --enable-encoder=libx264,libvpx_vp9,libopus,aac,movtext,webvtt
  # What the null output takes: the look for transparency writes nothing.
  --enable-encoder=wrapped_avframe,pcm_s16le
  --enable-muxer="$muxers"
  --enable-filter="$filters"
  --enable-parsers --enable-bsfs
)
[[ $variant != minimal ]] && config+=(--enable-libzimg)

# The Windows build: the posix-thread mingw-w64 compilers (the libraries' C++
# and threads link statically with them), and each library with only what
# ffmpeg takes from it, so that the first build stays short.
host=x86_64-w64-mingw32
cc=$host-gcc-posix cxx=$host-g++-posix
# 8-bit 4:2:0 is all the converter encodes.
x264_config=(--host=$host --cross-prefix=$host- --enable-static --disable-cli --disable-opencl
             --bit-depth=8 --chroma-format=420)
# VP9 both ways (its encoder also writes WebM's transparency), VP8 read only.
vpx_config=(--target=x86_64-win64-gcc --as=nasm --enable-static --disable-shared
            --disable-vp8-encoder --disable-examples --disable-tools --disable-docs
            --disable-unit-tests --disable-webm-io --disable-libyuv --disable-install-docs
            --disable-install-bins)
# Its fortified string functions would need libssp in ffmpeg's link.
opus_config=(--host=$host --enable-static --disable-shared --disable-doc
             --disable-extra-programs CPPFLAGS=-D_FORTIFY_SOURCE=0)
zimg_config=(--host=$host --enable-static --disable-shared)
exe=
if [[ $variant == windows ]]; then
  exe=.exe
  config+=(--target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix=$host-
           --cc=$cc --cxx=$cxx --pkg-config=pkg-config --pkg-config-flags=--static
           --extra-ldflags=-static)
fi

out=$cache/$version${variant:+-$variant}
exec 8>"$out.lock"
flock 8
keyed=("${config[@]}")
[[ $variant == windows ]] &&
  keyed+=("${x264_config[@]}" "${vpx_config[@]}" "${opus_config[@]}" "${zimg_config[@]}")
stamp=$(printf '%s\n' "${keyed[@]}" | sha1sum | cut -c1-12)
if [[ -x $out/ffmpeg$exe && -f $out/.built-$stamp ]]; then
  echo "$out/ffmpeg$exe"
  exit 0
fi

# The lists and sources are shared with builds running at the same time (the
# Windows stage's and the versions stage's): one at a time fetches.
exec 9>"$cache/.fetch.lock"
flock 9
apt_dir=$cache/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
# Bookworm for the libraries whose newer sources a mirror may lack.
sources='deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian trixie main
deb-src http://deb.debian.org/debian forky main
deb-src http://deb.debian.org/debian sid main
deb-src http://deb.debian.org/debian experimental main'
fresh_sources=no
if [[ $(cat "$apt_dir/sources.list" 2>/dev/null) != "$sources" ]]; then
  echo "$sources" >"$apt_dir/sources.list"
  fresh_sources=yes
fi
apt_opts=(-o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::Cache=$apt_dir/cache")
# A day-old list is read again.
if [[ $fresh_sources == yes || -z $(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null | head -1) ]]; then
  apt-get "${apt_opts[@]}" update -qq >&2
fi

# debian_source PACKAGE PATTERN: unpacks the newest source of PACKAGE whose
# version matches PATTERN (a regular expression) under $cache/src, and sets
# $source_dir and $source_version. A mirror may lack a package's newest files:
# then the next older one is taken.
debian_source() {
  local pkg=$1 pattern=$2 v dir upstream want file
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null |
             sed -n 's/^Version: //p' | grep -E "$pattern" | sort -Vru); do
    # Without the epoch: make cannot take a ':' in a path.
    dir=$cache/src/$pkg-${v#*:}
    source_dir=$dir source_version=$v
    [[ -f $dir/.unpacked ]] && return 0
    upstream=${v#*:}
    upstream=${upstream%-*}
    # Only the upstream tarball is used (the Debian patches concern Debian's
    # own build), checked against the sha256 of the signed lists.
    read -r want file < <(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null |
      awk -v f="${pkg}_$upstream.orig.tar." 'length($1) == 64 && index($3, f) == 1 && $3 !~ /\.asc$/ {
        print $1, $3; exit }') || true
    rm -rf "$dir" "$dir.dl" && mkdir -p "$dir.dl"
    (cd "$dir.dl" && apt-get "${apt_opts[@]}" source -qq --download-only "$pkg=$v" >/dev/null 2>&1) || true
    if [[ -n ${want:-} && $(sha256sum "$dir.dl/$file" 2>/dev/null | cut -d' ' -f1) == "$want" ]]; then
      mkdir -p "$dir"
      # Checked here: a caller's "||" turns off set -e in here.
      tar -xf "$dir.dl/$file" -C "$dir" --strip-components=1 ||
        { rm -rf "$dir" "$dir.dl"; echo "the source of $pkg $v could not be unpacked" >&2; return 1; }
      rm -rf "$dir.dl"
      touch "$dir/.unpacked"
      return 0
    fi
    rm -rf "$dir.dl"
    echo "the source of $pkg $v could not be fetched whole; trying an older one" >&2
  done
  echo "no Debian source package of $pkg matching '$pattern' could be fetched" >&2
  return 1
}

# The newest source of this release, e.g. 7:9.0.2-4.
debian_source ffmpeg "^([0-9]+:)?${version//./\\.}(\.|-)" ||
  { echo "no Debian source package of ffmpeg $version in trixie, forky, sid or experimental" >&2; exit 1; }
src=$source_dir
versions=$source_version
if [[ $variant == windows ]]; then
  declare -A lib_src
  for pkg in x264 libvpx opus zimg; do
    debian_source "$pkg" .
    lib_src[$pkg]=$source_dir
    versions+=", $pkg $source_version"
  done
  # Debian's zimg source comes without its configure script.
  if [[ ! -x ${lib_src[zimg]}/configure ]]; then
    (cd "${lib_src[zimg]}" && autoreconf -fi >/dev/null 2>&1) ||
      { echo "zimg's configure script could not be made (autoconf, automake, libtool)" >&2; exit 1; }
  fi
fi
exec 9>&-

build=$out.build
rm -rf "$build" "$out"
mkdir -p "$build"
if [[ $variant == windows ]]; then
  libs=$build/libs
  # build_lib NAME TARGET CONFIGURE...: configures in $build/NAME, then makes
  # TARGET; its time to the log (the first build is in CI's time), its
  # output shown when it fails.
  build_lib() {
    local name=$1 target=$2 start=$SECONDS
    shift 2
    mkdir -p "$build/$name"
    if (cd "$build/$name" && "$@" --prefix="$libs" && make -j"$jobs" "$target") >"$build/$name.log" 2>&1; then
      echo "$name built in $((SECONDS - start)) s" >&2
    else
      tail -n 40 "$build/$name.log" >&2
      return 1
    fi
  }
  # Side by side: each configure script runs on one core for a while.
  pids=()
  build_lib x264 install-lib-static env CC=$cc "${lib_src[x264]}/configure" "${x264_config[@]}" &
  pids+=($!)
  build_lib libvpx install env CROSS=$host- CC=$cc CXX=$cxx "${lib_src[libvpx]}/configure" "${vpx_config[@]}" &
  pids+=($!)
  build_lib opus install env CC=$cc "${lib_src[opus]}/configure" "${opus_config[@]}" &
  pids+=($!)
  build_lib zimg install env CC=$cc CXX=$cxx "${lib_src[zimg]}/configure" "${zimg_config[@]}" &
  pids+=($!)
  built=yes
  for pid in "${pids[@]}"; do wait "$pid" || built=no; done
  [[ $built == yes ]] || exit 1
  start=$SECONDS
  # Only these libraries, none of this machine's own.
  export PKG_CONFIG_LIBDIR=$libs/lib/pkgconfig PKG_CONFIG_PATH=
fi
(
  cd "$build"
  "$src/configure" --prefix="$out" --extra-version="tarnquill-$variant" "${config[@]}" >configure.log 2>&1 ||
    { tail -n 30 configure.log ffbuild/config.log >&2; exit 1; }
  make -j"$jobs" >make.log 2>&1 || { tail -40 make.log >&2; exit 1; }
)
if [[ $variant == windows ]]; then
  echo "ffmpeg built in $((SECONDS - start)) s" >&2
  # Static: nothing but Windows' own DLLs, none to put beside it.
  others=$($host-objdump -p "$build/ffmpeg.exe" | sed -nE 's/^\s*DLL Name: //p' |
    grep -vixE '(kernel32|user32|advapi32|shell32|ole32|bcrypt|msvcrt|ws2_32|gdi32)\.dll' || true)
  if [[ -n $others ]]; then
    echo "ffmpeg.exe needs DLLs that Windows does not have: $others" >&2
    exit 1
  fi
fi
mkdir -p "$out"
cp "$build/ffmpeg$exe" "$out/ffmpeg$exe"
echo "$versions" >"$out/debian-version"
touch "$out/.built-$stamp"
rm -rf "$build"
echo "$out/ffmpeg$exe"
