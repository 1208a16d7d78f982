#!/usr/bin/env bash
# Builds spotfind and runs it on the example photo; the pictures land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSPOT_TESTS=OFF >/dev/null
cmake --build build/release --target spotfind -j "$(nproc)"
mkdir -p out
./build/release/spotfind examples/chelsea.ppm out/chelsea-ellipses.ppm out/chelsea-labels.ppm
echo "Wrote out/chelsea-ellipses.ppm and out/chelsea-labels.ppm"
