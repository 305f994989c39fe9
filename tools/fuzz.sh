#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time, starting from the seed corpus in fuzz/corpus/.
#   tools/fuzz.sh [SECONDS_PER_TARGET]      (default 60)
# New inputs go to build-fuzz/corpus/<target>; a crash leaves its input in
# build-fuzz/artifacts/ and makes the script fail (copy it into
# fuzz/corpus/<name>/ (the target without "fuzz_") once fixed: every finding stays a regression case).
# build-fuzz/fuzz-summary.txt gets one line per target: time and executions.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQVCOM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets

# Absolute paths: a target may change its working directory (the
# configuration readers work in a private one).
root=$(pwd)
mkdir -p build-fuzz/artifacts
summary=build-fuzz/fuzz-summary.txt
: >"$summary"
for target in $(cat build-fuzz/fuzz/targets.txt); do
  name=${target#fuzz_}
  work=$root/build-fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  log=build-fuzz/$target.log
  status=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/build-fuzz/artifacts/" -print_final_stats=1 "$work" "$root/fuzz/corpus/$name" \
      >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$target ${seconds}s ${runs:-?} executions" >>"$summary"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "$target FAILED (exit $status); the input is in build-fuzz/artifacts/"
    exit 1
  fi
done

echo "== summary"
cat "$summary"
