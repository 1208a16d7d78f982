#!/usr/bin/env bash
# Peak memory and time of spotfind and spots from 16 megapixels to a
# gigapixel: a colour image tiled from a shared photo (4096 x 4096, then
# 32768 x 32768), as PNM for spotfind and as a tiled BigTIFF for spots, both
# pictures and the JSON table written. Made in a scratch folder, deleted at
# the end. Not a test: it takes minutes and up to ~15 GB.
#
#   bench/gigapixel.sh [--build DIR] [--sizes 4096,32768] [--scratch DIR] [--grey]
#
# Prints one line per run: program, side, pixels, wall seconds, the
# detector's own seconds (its "Total time" line), peak RSS (kB), bytes and
# nanoseconds per pixel, labels and blobs from the log.
# A program refuses an image whose estimated peak passes the memory
# available; its message is shown. Set SPOTFIND_THREADS to fix the thread
# count of the detector in both programs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build/release
sizes=4096,32768
scratch_parent=${TMPDIR:-/tmp}
grey=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --scratch) scratch_parent=$2; shift 2 ;;
    --grey) grey=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--sizes a,b] [--scratch DIR] [--grey]" >&2; exit 2 ;;
  esac
done
photo=$here/../shared/images/astronaut.ppm
[ -r "$photo" ] || { echo "no shared photo at $photo" >&2; exit 1; }
command -v vips > /dev/null || { echo "needs vips (libvips-tools) to make the images" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (time)" >&2; exit 1; }
spotfind=$build/spotfind
spots=$build/cli/spots/spots
[ -x "$spotfind" ] || { echo "no spotfind in $build" >&2; exit 1; }

scratch=$(mktemp -d "$scratch_parent/gigapixel.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
threads=${SPOTFIND_THREADS:-$(nproc)}
export SPOTFIND_THREADS=$threads
echo "threads $threads; scratch $scratch"
printf '%-9s %6s %11s %8s %8s %10s %6s %7s %8s %7s\n' program side pixels seconds detector peak_kB B/px ns/px labels blobs

# run NAME SIDE LOG COMMAND...: times one run and prints its line.
run() {
  local name=$1 side=$2 log=$3
  shift 3
  local pixels=$((side * side))
  if ! /usr/bin/time -v -o "$scratch/time" "$@" > "$log" 2> "$scratch/err"; then
    echo "$name $side failed:"; cat "$scratch/err"; return 0
  fi
  local secs kb labels blobs detector
  secs=$(awk -F': ' '/Elapsed/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$scratch/time")
  kb=$(awk -F': ' '/Maximum resident/ {print $2}' "$scratch/time")
  # The detector's log: standard output of spotfind, standard error of spots -v.
  labels=$(cat "$log" "$scratch/err" | grep -o 'blobs=[0-9]*' | sed -n 1p | cut -d= -f2)
  blobs=$(cat "$log" "$scratch/err" | grep -o 'blobs=[0-9]*' | sed -n 2p | cut -d= -f2)
  detector=$(cat "$log" "$scratch/err" | awk '/^Total time:/ {print $3; exit}')
  awk -v n="$name" -v side="$side" -v px="$pixels" -v s="$secs" -v d="${detector:--}" -v kb="$kb" -v l="${labels:--}" -v b="${blobs:--}" \
    'BEGIN {printf "%-9s %6d %11d %8.2f %8s %10d %6.2f %7.1f %8s %7s\n", n, side, px, s, d, kb, kb * 1024 / px, s * 1e9 / px, l, b}'
}

IFS=, read -r -a sides <<< "$sizes"
for side in "${sides[@]}"; do
  reps=$(( (side + 511) / 512 ))
  src=$photo
  ext=ppm
  if [ "$grey" = 1 ]; then
    vips colourspace "$photo" "$scratch/grey.pgm" b-w
    src=$scratch/grey.pgm
    ext=pgm
  fi
  vips replicate "$src" "$scratch/tiles.v" "$reps" "$reps"
  vips crop "$scratch/tiles.v" "$scratch/in.$ext" 0 0 "$side" "$side"
  rm -f "$scratch/tiles.v"
  run spotfind "$side" "$scratch/spotfind.log" "$spotfind" "$scratch/in.$ext" "$scratch/ellipses.$ext" "$scratch/labels.$ext"
  rm -f "$scratch/ellipses.$ext" "$scratch/labels.$ext"
  if [ -x "$spots" ]; then
    vips copy "$scratch/in.$ext" "$scratch/in.tif[bigtiff,tile,tile-width=256,tile-height=256]"
    rm -f "$scratch/in.$ext"
    run spots "$side" "$scratch/spots.log" "$spots" detect -q -v -j 1 \
      --ellipses "$scratch/e.$ext" --labels "$scratch/l.$ext" --json "$scratch/b.json" "$scratch/in.tif"
    rm -f "$scratch"/e.* "$scratch"/l.* "$scratch/b.json" "$scratch/in.tif"
  fi
  rm -f "$scratch/in.$ext" "$scratch/grey.pgm"
done
