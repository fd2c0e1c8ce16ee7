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
#            tonemap), as some small builds come
#        ffmpeg_build.sh --releases
#            prints the releases the tests run, one "VERSION VARIANT" a line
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
if [[ $variant == full ]]; then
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
[[ $variant == full ]] && config+=(--enable-libzimg)

out=$cache/$version${variant:+-$variant}
exec 9>"$out.lock"
flock 9
stamp=$(printf '%s\n' "${config[@]}" | sha1sum | cut -c1-12)
if [[ -x $out/ffmpeg && -f $out/.built-$stamp ]]; then
  echo "$out/ffmpeg"
  exit 0
fi

apt_dir=$cache/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
cat >"$apt_dir/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian trixie main
deb-src http://deb.debian.org/debian forky main
deb-src http://deb.debian.org/debian sid main
deb-src http://deb.debian.org/debian experimental main
EOF
apt_opts=(-o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::Cache=$apt_dir/cache")
# A day-old list is read again.
if [[ -z $(find "$apt_dir/lists" -name '*Sources*' -mtime -1 2>/dev/null | head -1) ]]; then
  apt-get "${apt_opts[@]}" update -qq >&2
fi
# The newest source version of this release, e.g. 7:9.0.2-4.
debian_version=$(apt-cache "${apt_opts[@]}" showsrc ffmpeg 2>/dev/null |
  sed -n 's/^Version: //p' | grep -E "^([0-9]+:)?${version//./\\.}(\.|-)" |
  sort -V | tail -1)
if [[ -z $debian_version ]]; then
  echo "no Debian source package of ffmpeg $version in trixie, forky, sid or experimental" >&2
  exit 1
fi

# Without the epoch: make cannot take a ':' in a path.
src=$cache/src/${debian_version#*:}
if [[ ! -f $src/configure ]]; then
  rm -rf "$src" "$src.dl" && mkdir -p "$src.dl"
  upstream=${debian_version#*:}
  upstream=${upstream%-*}
  orig=ffmpeg_$upstream.orig.tar.xz
  # Only the upstream tarball is used (the Debian patches concern Debian's own
  # build); a mirror that lacks the package's other files still serves it.
  (cd "$src.dl" && apt-get "${apt_opts[@]}" source -qq --download-only "ffmpeg=$debian_version" >&2) || true
  want=$(apt-cache "${apt_opts[@]}" showsrc ffmpeg 2>/dev/null |
    awk -v f="$orig" '$3 == f && length($1) == 64 { h = $1 } END { print h }')
  if [[ -z $want || $(sha256sum "$src.dl/$orig" 2>/dev/null | cut -d' ' -f1) != "$want" ]]; then
    echo "the source of ffmpeg $debian_version could not be fetched whole" >&2
    exit 1
  fi
  mkdir -p "$src"
  tar -xf "$src.dl/$orig" -C "$src" --strip-components=1
  rm -rf "$src.dl"
fi

build=$out.build
rm -rf "$build" "$out"
mkdir -p "$build"
(
  cd "$build"
  "$src/configure" --prefix="$out" --extra-version="tarnquill-$variant" "${config[@]}" >configure.log 2>&1 ||
    { tail -30 configure.log ffbuild/config.log >&2; exit 1; }
  make -j"$jobs" >make.log 2>&1 || { tail -40 make.log >&2; exit 1; }
)
mkdir -p "$out"
cp "$build/ffmpeg" "$out/ffmpeg"
echo "$debian_version" >"$out/debian-version"
touch "$out/.built-$stamp"
rm -rf "$build"
echo "$out/ffmpeg"
