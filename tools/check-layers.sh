#!/usr/bin/env bash
# The console's folders include one way only: faces -> core -> the serial
# library. Names every include that points the other way, or from one face
# into the other, and fails on any.
set -euo pipefail
cd "$(dirname "$0")/../console"

status=0
forbid() {
  local folder=$1 pattern=$2
  local found
  found=$(grep -Hn -E "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($pattern)/" "$folder"/*.h "$folder"/*.cpp || true)
  if [[ -n $found ]]; then
    echo "check-layers: $folder/ may not include $pattern/:" >&2
    echo "$found" >&2
    status=1
  fi
}
forbid core 'menu|cli'
forbid menu 'cli'
forbid cli 'menu'
# The serial library knows nothing of the console.
if grep -rHn -E '#[[:space:]]*include[[:space:]]+"(core|menu|cli)/' ../serial; then
  echo "check-layers: serial/ may not include the console" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "check-layers: console/ includes one way only"
exit $status
