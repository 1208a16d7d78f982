#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a scratch copy of its seed
# corpus. Fails on the first finding. Usage: run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
names="pnm find_blobs render"
[ -x "$build/tests/fuzz/fuzz_image_reader" ] && names="$names image_reader"
for name in $names; do
  mkdir -p "$work/$name"
  log="$work/$name.log"
  extra=()
  # The decoders' own threads (libheif's) keep per-thread blocks until the
  # process ends, which the leak check reports as lost.
  # The same blocks reach LeakSanitizer's check at exit, hence ASAN_OPTIONS.
  leaks=1
  [ "$name" = image_reader ] && extra=(-detect_leaks=0) && leaks=0
  # A fixed seed makes a run repeat the same inputs; SPOT_FUZZ_SEED=0 draws one.
  if ! ASAN_OPTIONS="detect_leaks=$leaks${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
      "$build/tests/fuzz/fuzz_$name" "${extra[@]}" -seed="${SPOT_FUZZ_SEED:-1}" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work/$name" "$here/corpus/$name" >"$log" 2>&1; then
    echo "fuzz_$name: FAILED"
    tail -60 "$log"
    status=1
  else
    echo "fuzz_$name: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
  fi
done
exit $status
