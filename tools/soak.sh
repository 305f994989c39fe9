#!/usr/bin/env bash
# The long soak: many captures through the real path (console capture, QVCOM_
# calls, link, pseudo-terminal) against the emulated printer, each under a
# random mix of faults (line faults, and the host stopped for longer than the
# printer waits before it resends), each held to the fault suite's invariants.
#   tools/soak.sh [ROUNDS] [SEED]      (default: 200 rounds, seed from the clock)
# Round i runs from seed SEED+i. A failing round prints its seed and the
# command that runs it alone (tools/soak.sh 1 SEED+i); the soak stops there.
# The normal suite runs the same test for 5 rounds from a fixed seed.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-200}
seed=${2:-$(date +%s)}
case "$rounds$seed" in
  *[!0-9]*|"") echo "usage: tools/soak.sh [ROUNDS] [SEED] (whole numbers)" >&2; exit 2 ;;
esac

tools/deps.sh
build=build-faults
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fault_tests

echo "soak: $rounds rounds from seed $seed"
exec "$build/tests/faults/fault_tests" --gtest_filter='Soak.*' --soak_rounds="$rounds" --soak_seed="$seed"
