#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   tools/test.sh                       # build/ with the default build type
#   tools/test.sh DIR [CMAKE ARGS...]   # another build directory and options
#                                       # (CI: -DQVCOM_SANITIZE=address,undefined or thread)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh

build=${1:-build}
shift || true
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
