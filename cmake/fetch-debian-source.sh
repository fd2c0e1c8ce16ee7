#!/usr/bin/env bash
# Unpacks Debian's source package PACKAGE (exactly VERSION, patches applied) into
# DEST. The deb-src entries are derived from the machine's own apt sources and
# kept, with their package lists, in a private apt state under WORK, so the
# system's apt configuration is left alone.
# Usage: fetch-debian-source.sh PACKAGE VERSION DEST WORK
set -euo pipefail
pkg=$1 version=$2 dest=$3 work=$4

if [[ -f "$dest/.complete" ]]; then
  exit 0
fi

mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial"
rm -f "$work"/sources.list.d/*

# deb822 files: every stanza that serves binary packages serves sources too.
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -e "$f" ]] || continue
  sed -E 's/^Types:.*$/Types: deb-src/' "$f" > "$work/sources.list.d/$(basename "$f")"
done
# One-line files.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -e "$f" ]] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" > "$work/sources.list.d/$(basename "$f" .list)-src.list"
done

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$work/sources.list.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Sandbox::User=root"
  -qq
)
apt-get "${apt_opts[@]}" update

rm -rf "$dest.tmp"
mkdir -p "$dest.tmp"
(cd "$dest.tmp" && apt-get "${apt_opts[@]}" source "$pkg=$version" >/dev/null)
src=$(find "$dest.tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
if [[ -z "$src" ]]; then
  echo "fetch-debian-source: no source tree for $pkg $version" >&2
  exit 1
fi
rm -rf "$dest"
mv "$src" "$dest"
rm -rf "$dest.tmp"
touch "$dest/.complete"
