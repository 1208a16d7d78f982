#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some
# are missing. Usage: tools/deps.sh build|test
set -euo pipefail

# One package a line, grouped by the part that uses it.
build_pkgs=(
  cmake make g++
)
test_pkgs=(
  # tests
  libgtest-dev
  valgrind                  # memory checks of spotfind and the MEX plug-ins
  # image reader (spots, Python package)
  libvips-dev               # brings libpng-dev, libjpeg-dev, libtiff-dev (fixture writer, 64-bit float TIFF)
  libvips-tools             # the vips command, handy for making test images
  zlib1g-dev                # spots' PNG and TIFF pictures, encoded on every core
  # spots
  libcli11-dev
  nlohmann-json3-dev
  python3-jsonschema        # its JSON output checked against the schema
  chromium                  # its HTML reports opened in a headless browser
  help2man                  # its man page, made from --help
  # MEX plug-ins
  octave-dev                # mkoctfile
  octave                    # their tests
  # Python package
  python3-dev
  pybind11-dev
  python3-numpy
  python3-pytest
  python3-pandas            # result.to_dataframe
  python3-pil               # PIL images as input, overlay pictures of detect_files
  python3-distributed       # detect_files on a dask cluster
  python3-matplotlib        # result.plot
  python3-venv              # pip install tests
  python3-pip
  python3-setuptools
  # benchmarks (bench/gigapixel.sh)
  time                      # /usr/bin/time: peak resident memory
  python3-opencv            # bench/peers.py: the detectors compared
  # fuzz targets
  clang
  libclang-rt-14-dev        # libFuzzer
)

case "${1:-build}" in
  build) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
