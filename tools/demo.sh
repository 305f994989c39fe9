#!/usr/bin/env bash
# Tries the console without a printer: builds what is needed into build-demo/
# (its own directory, so tools/test.sh keeps build/ as it left it), starts the
# printer emulator on a pseudo-terminal, writes QVCOM.ini and ports.ini naming
# it into demo/, and runs Tramelino there. Pick 5 (Leitura X) for a quick
# reading; the text lands in demo/leiturax.txt. The emulator ends with us.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-demo"
demo="$root/demo"

step() { printf 'demo: %s\n' "$*"; }

# The build's output goes to a log; it is shown only when the build fails.
log="$(mktemp "${TMPDIR:-/tmp}/tramelino-demo-XXXXXX")"
quietly() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    step "failed: $*" >&2
    exit 1
  fi
}

step "checking the Debian packages the build needs"
"$root/tools/deps.sh"

step "configuring $build (Release)"
quietly cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
step "building Tramelino and the printer emulator (about 20 s the first time)"
quietly cmake --build "$build" -j"$(nproc)" --target Tramelino printer-emulator
rm -f "$log"

# The printer sends its readings at the pace of its 9600 bit/s line, so the
# progress screen has something to show. --parent: it also ends if we die.
step "starting the printer emulator"
coproc EMULATOR { exec "$build/tools/emulator/printer-emulator" --speed 9600 --paced --parent $$; }
emulator_pid=$EMULATOR_PID
trap 'kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true' EXIT

if ! read -r -t 10 slave <&"${EMULATOR[0]}" || [ -z "$slave" ]; then
  echo "demo: the printer emulator did not start" >&2
  exit 1
fi

mkdir -p "$demo"
printf '[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n' >"$demo/QVCOM.ini"
printf '%s\n' "$slave" >"$demo/ports.ini"

# The menu clears the screen at once: what the operator needs to know is
# said again when the program ends.
about="Printer emulator on $slave (9600 bit/s, paced); readings go to $demo"
leave="Leave Tramelino with 8 (Finaliza o programa) and ENTER, or Ctrl-C."
step "$about"
step "$leave"
step "starting Tramelino"
sleep 2
cd "$demo"
status=0
"$build/console/Tramelino" || status=$?
echo
step "$about"
step "Tramelino ended with status $status; the emulator stops now."
exit "$status"
