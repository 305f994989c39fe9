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
# build/ is this script's own: it always builds the default type, even in a
# build/ that was configured otherwise before (tools/demo.sh builds Release
# in build-demo/).
if [ $# -eq 0 ]; then set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi
cmake -S . -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
