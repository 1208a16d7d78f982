#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the unit and
# end-to-end tests, the MEX plug-ins inside Octave and the Python package,
# once with warnings as errors and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the thread-count test under ThreadSanitizer,
# then a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
jobs=$(nproc)
# Every part ON: a missing dependency stops the configure step instead of
# skipping the part's tests.
parts=(-DSPOT_TESTS=ON -DSPOT_SPOTS=ON -DSPOT_PYTHON=ON -DSPOT_MEX=ON)

echo "== build with -Werror"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOT_WERROR=ON "${parts[@]}"
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOT_SANITIZE=ON -DSPOT_WERROR=ON \
  "${parts[@]}"
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== thread-count identity under ThreadSanitizer"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPOT_TSAN=ON -DSPOT_WERROR=ON \
  -DSPOT_TESTS=ON -DSPOT_SPOTS=OFF -DSPOT_PYTHON=OFF -DSPOT_MEX=OFF
cmake --build build/tsan -j "$jobs" --target unit_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/unit_tests --gtest_filter='ThreadCount.*'

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets, ${SPOT_FUZZ_SECONDS:-60} s each"
  cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DSPOT_FUZZ=ON -DSPOT_TESTS=OFF -DSPOT_SPOTS=OFF -DSPOT_PYTHON=OFF -DSPOT_MEX=OFF
  cmake --build build/fuzz -j "$jobs"
  bash tests/fuzz/run.sh build/fuzz "${SPOT_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
