#!/usr/bin/env bash
# Runs spotfind on every shared photo under valgrind's memcheck: any invalid
# access or leak fails. Exit 77 (skipped) without valgrind or the photos.
set -u
spotfind=$1
shared=$2
command -v valgrind >/dev/null || { echo "valgrind not installed"; exit 77; }
[ -d "$shared/images" ] || { echo "no shared photos"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for photo in "$shared"/images/*.p[pg]m; do
  name=$(basename "$photo")
  if valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
      --errors-for-leak-kinds=all "$spotfind" "$photo" "$out/e-$name" "$out/l-$name" \
      >"$out/log" 2>"$out/err"; then
    echo "$name: clean"
  else
    echo "$name: memcheck reported errors"
    cat "$out/err"
    status=1
  fi
done
exit $status
