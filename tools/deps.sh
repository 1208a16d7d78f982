#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some
# are missing. Usage: tools/deps.sh build|test
set -euo pipefail

build_pkgs=(cmake make g++)
test_pkgs=(
  libgtest-dev libbenchmark-dev nlohmann-json3-dev
  octave liboctave-dev
  clang libclang-rt-14-dev valgrind
  libpng-dev libjpeg-dev libtiff-dev libcli11-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed python3-pandas
  python3-jsonschema python3-venv python3-pip python3-setuptools python3-matplotlib python3-pil
  chromium help2man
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
