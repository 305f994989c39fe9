#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and prints one table of
# what the frame codec, the link, the capture and the printer search cost.
#   tools/bench.sh            # full run: about twelve minutes (the searches wait
#                             # out real 4-5 s answer windows, one by one too)
#   tools/bench.sh --short    # quick run (CI): small readings, few frames, 50 ms windows
# Fails only on a broken run (a wrong reading file, a send or frame left
# unanswered, a crash, a hang); a figure that misses its target is shown in
# the table and never fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

short=""
case "${1:-}" in
  "") ;;
  --short) short="--short" ;;
  *) echo "usage: tools/bench.sh [--short]" >&2; exit 2 ;;
esac

tools/deps.sh
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$build" -j2 --target codec_bench send_bench link_bench detect_bench parts_bench archive_bench >"$build/bench-build.log" 2>&1; then
  tail -n 30 "$build/bench-build.log" >&2
  echo "bench.sh: the benchmarks do not build (is Google Benchmark installed? tools/deps.sh installs it)" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0

# Runs one benchmark program with a bound on its time; a hang counts as broken.
run() {
  local limit=$1 name=$2
  shift 2
  if ! timeout --kill-after=10 "$limit" "$build/bench/$name" "$@" >"$out/$name.out" 2>"$out/$name.err"; then
    echo "bench.sh: $name failed or hung:" >&2
    tail -n 20 "$out/$name.err" >&2
    status=1
  fi
}

# Google Benchmark's CSV (stdin) to table rows. Columns are found by their
# header names; a row that reports an error makes the run broken.
#   $1: an awk function row(name) that prints the row, reading the
#       benchmark's values through col("column name")
csv_rows() {
  awk -F, "$1"'
    function col(name) { return $(index_of[name]) }
    NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); index_of[h] = i }; next }
    /^"/ {
      gsub(/"/, "", $1)
      if (col("error_occurred") == "true") { print "ERROR " $1 ": " col("error_message") > "/dev/stderr"; bad = 1; next }
      row($1)
    }
    END { exit bad }'
}

if [ -n "$short" ]; then
  codec_args=(--benchmark_min_time=0.05)
  send_args=(--benchmark_min_time=0.05)
else
  # Median of five: a busy machine steals whole time slices from one run.
  codec_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  send_args=(--benchmark_min_time=1)
fi
# Bounds far above a normal run's time: past them the run has hung.
if [ -n "$short" ]; then limits=(120 120 180 60 60 120); else limits=(300 300 900 900 600 900); fi
run "${limits[0]}" codec_bench --benchmark_format=csv "${codec_args[@]}"
run "${limits[1]}" send_bench --benchmark_format=csv "${send_args[@]}"
run "${limits[2]}" link_bench $short
# The searches with real answer windows take minutes (--short: seconds).
run "${limits[3]}" detect_bench $short
# A long reading in parts beside the one-shot reading (about two minutes at 9600 bit/s).
run "${limits[4]}" parts_bench $short
# A printer's archive beside its four readings taken one by one (a year of history: minutes).
run "${limits[5]}" archive_bench $short

codec_rows() {
  csv_rows '
    function row(name,   what, mbs) {
      if (name ~ /_(mean|stddev|cv)$/) return
      sub(/_median$/, "", name)
      what = name
      sub(/^BM_/, "", what)
      split(what, part, "_")
      kind = (part[2] == "plain") ? "plain text" : (part[2] == "escaped") ? "every byte escaped" : "run-length coded reading"
      mbs = col("bytes_per_second") / 1e6
      printf "| Frame codec: %s_command, %s (%d-byte frame) | %.0f MB/s | ≥ 500 MB/s | %s |\n", \
        part[1], kind, col("frame_bytes"), mbs, (mbs >= 500 ? "yes" : "**no**")
    }' <"$out/codec_bench.out"
}

send_rows() {
  csv_rows '
    function row(name,   what) {
      what = (name ~ /command/) ? "a reading command (25 bytes)" : "1,000 bytes"
      printf "| Send time: QVCOM_EnviarDados of %s, printer answers at once (%d calls) | p50 %.0f µs, p99 %.0f µs, max %.0f µs | | |\n", \
        what, col("iterations"), col("p50_us"), col("p99_us"), col("max_us")
    }' <"$out/send_bench.out"
}

cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//')
echo
echo "Benchmarks${short:+ (short run: small readings, few frames; figures are indicative only)}"
echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, Linux $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
echo "| Measure | Figure | Target | Met |"
echo "|---|---|---|---|"
[ -s "$out/codec_bench.out" ] && { codec_rows || status=1; }
[ -s "$out/send_bench.out" ] && { send_rows || status=1; }
[ -s "$out/link_bench.out" ] && cat "$out/link_bench.out"
[ -s "$out/detect_bench.out" ] && cat "$out/detect_bench.out"
[ -s "$out/parts_bench.out" ] && cat "$out/parts_bench.out"
[ -s "$out/archive_bench.out" ] && cat "$out/archive_bench.out"
echo
if [ -s "$out/link_bench.err" ] || [ -s "$out/detect_bench.err" ] || [ -s "$out/parts_bench.err" ] || [ -s "$out/archive_bench.err" ]; then
  echo "Details:"
  cat "$out/link_bench.err" "$out/detect_bench.err" "$out/parts_bench.err" "$out/archive_bench.err" 2>/dev/null | sed 's/^/  /'
fi
if [ "$status" -ne 0 ]; then
  echo "bench.sh: BROKEN RUN (see above)" >&2
fi
exit "$status"
