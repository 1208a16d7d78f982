#!/usr/bin/env bash
# Builds the committed tree on a scratch Debian root with only g++, cmake and
# make installed: the plain configure and build, spotfind on the example
# photo, the install into a scratch prefix and a project of its own built
# against it. Needs root and debootstrap, and fetches a base system, so it is run
# by hand, not by tools/test.sh.
# Usage: tools/minimal-build.sh [ROOT]   (default ROOT: /tmp/spotfind-minimal-root)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-/tmp/spotfind-minimal-root}

if [ ! -x "$root/usr/bin/cmake" ]; then
  # The mirror apt already uses.
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
  debootstrap --variant=minbase --include=g++,cmake,make bookworm "$root" "$mirror"
fi

rm -rf "$root/src/spotfind"
mkdir -p "$root/src/spotfind"
git archive HEAD | tar -x -C "$root/src/spotfind"
chroot "$root" /bin/sh -ec '
  cd /src/spotfind
  cmake -S . -B build
  cmake --build build -j 4
  ./build/spotfind examples/chelsea.ppm /tmp/ellipses.ppm /tmp/labels.ppm
  ls -l /tmp/ellipses.ppm /tmp/labels.ppm
  rm -rf /tmp/prefix
  cmake --install build --prefix /tmp/prefix >/dev/null
  find /tmp/prefix -type f | sort
  cmake -S tests/install/consumer -B /tmp/consumer -DCMAKE_PREFIX_PATH=/tmp/prefix >/dev/null
  cmake --build /tmp/consumer >/dev/null
  /tmp/consumer/count_blobs examples/chelsea.ppm'
