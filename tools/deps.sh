#!/usr/bin/env bash
# Installs, on a Debian machine, whatever the build, the tests, the benchmarks
# and the fuzzers need and is still missing. Does nothing when all is there.
# Packages named as arguments are wanted too (tools/check-package.sh: lintian).
set -euo pipefail

# dpkg-dev and file: cpack -G DEB reads the package's dependencies off the
# binaries with dpkg-shlibdeps; binutils: readelf, for the package's check.
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libssl-dev clang libclang-rt-14-dev procps dpkg-dev file binutils "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
