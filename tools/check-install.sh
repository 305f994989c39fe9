#!/bin/sh
# Builds and installs the library and the console into a temporary prefix,
# checks that the program and its manual page are there, then builds the C
# example against the installed library twice (CMake find_package, and
# pkg-config with the plain C compiler) and runs both builds in an empty
# directory. Any failure ends the script with a non-zero status.
#
# Usage: tools/check-install.sh   (from anywhere; CC may name the C compiler)
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvcom-install-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

build="$work/build"
prefix="$work/prefix"
jobs=${JOBS:-2}

step() { printf '\n== %s\n' "$*"; }

step "configure and build (Release, no tests)"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVCOM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

step "install to $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

step "installed files"
(cd "$prefix" && find . -type f | sort)
# The console and its manual page are installed like any program's.
test -x "$prefix/bin/Tramelino"
gzip -t "$prefix/share/man/man1/tramelino.1.gz"
# Only the public header is installed; the core's private headers are not.
test -f "$prefix/include/qvcom.h"
for private in ostrine.h posix_io.h trace.h uart.h frame_cutter.h; do
    if find "$prefix" -name "$private" | grep -q .; then
        echo "private header $private was installed" >&2
        exit 1
    fi
done

step "C example with CMake find_package"
cmake -S "$source_dir/examples/c_example" -B "$work/example-cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/example-cmake" -j "$jobs"

step "C example with pkg-config"
mkdir -p "$work/example-pc"
pc_file=$(find "$prefix" -name qvcom.pc | head -n 1)
test -n "$pc_file"
pc_flags=$(PKG_CONFIG_PATH="$(dirname "$pc_file")" pkg-config --cflags --libs qvcom)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086  # the flags are meant to split into words
${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/example-pc/c_example" \
    "$source_dir/examples/c_example/main.c" $pc_flags

# The example must run where no QVCOM.ini exists.
for program in "$work/example-cmake/c_example" "$work/example-pc/c_example"; do
    step "run $program"
    run_dir=$(mktemp -d "$work/run-XXXXXX")
    (cd "$run_dir" && "$program")
done

step "install check passed"
