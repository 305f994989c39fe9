#!/usr/bin/env bash
# Tries the console without a printer: builds what is needed, starts the
# printer emulator on a pseudo-terminal, writes QVCOM.ini and ports.ini naming
# it into demo/, and runs Tramelino there. Pick 5 (Leitura X) for a quick
# reading; the text lands in demo/leiturax.txt. The emulator ends with us.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
demo="$root/demo"

"$root/tools/deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target Tramelino printer-emulator >/dev/null

# The printer sends its readings at the pace of its 9600 bit/s line, so the
# progress screen has something to show. --parent: it also ends if we die.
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

echo "Printer emulator on $slave; starting Tramelino in $demo"
cd "$demo"
"$build/console/Tramelino"
