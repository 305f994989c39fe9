#!/usr/bin/env bash
# Builds the Debian package from a fresh Release build (cpack -G DEB), checks
# what it holds and that it declares the runtime dependencies of what it
# ships, unpacks it into a scratch directory and uses the unpacked copy: the
# manual page, the C example built against the unpacked library, and the
# unpacked console (--version, and a usage error's status); lintian reports no
# error. Any failure ends the script with a non-zero status.
#
# Usage: tools/check-package.sh   (from anywhere)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tramelino-package-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

build="$work/build"
unpacked="$work/unpacked"
jobs=${JOBS:-2}

step() { printf '\n== %s\n' "$*"; }
fail() { echo "check-package: $*" >&2; exit 1; }

# lintian is needed here only, not by the build or the tests.
"$source_dir/tools/deps.sh" lintian

step "configure and build (Release, no tests, for /usr)"
# Configured for /usr, the package's own prefix: the libraries then go to
# Debian's multiarch directory (lib/<triplet>), as a packaged library must.
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVCOM_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  >/dev/null
cmake --build "$build" -j "$jobs"

step "cpack -G DEB"
(cd "$build" && cpack -G DEB)
shopt -s nullglob
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb in $build, found ${#debs[@]}"
deb=${debs[0]}
dpkg-deb --info "$deb"

step "fields"
field() { dpkg-deb --field "$deb" "$1"; }
version=$(sed -n 's/^project(Tramelino VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$(field Package)" = tramelino ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is '$version'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# A synopsis, then two lines that say what the program is for.
[ "$(field Description | wc -l)" -eq 3 ] || fail "the Description is not a synopsis and two lines: $(field Description)"
depends=$(field Depends)
echo "Depends: $depends"

step "contents"
dpkg-deb --contents "$deb" | awk '{ print $1, $6 }' | tee "$work/contents"
expect() {  # mode path
  grep -qx -- "$1 ./$2" "$work/contents" || fail "the package lacks $2 (with mode $1)"
}
expect -rwxr-xr-x usr/bin/Tramelino
expect -rw-r--r-- usr/share/man/man1/tramelino.1.gz
expect -rw-r--r-- usr/include/qvcom.h
multiarch=$(${CC:-cc} -print-multiarch)
[ -n "$multiarch" ] || fail "the compiler names no multiarch triplet"
libdir=usr/lib/$multiarch
expect -rw-r--r-- "$libdir/libambrel.a"
expect -rw-r--r-- "$libdir/libostrine.a"
expect -rw-r--r-- "$libdir/pkgconfig/qvcom.pc"
expect -rw-r--r-- "$libdir/cmake/QVCOM/QVCOMConfig.cmake"
expect -rw-r--r-- usr/share/doc/tramelino/copyright
expect -rw-r--r-- usr/share/doc/tramelino/changelog.gz
expect -rw-r--r-- usr/share/doc/tramelino/README.md.gz
expect lrwxrwxrwx usr/share/man/man1/Tramelino.1.gz
expect -rw-r--r-- usr/lib/tmpfiles.d/tramelino.conf
# qvcom.h is the only header: the library's private ones stay out.
headers=$(awk '$2 ~ /^\.\/usr\/include\/.*[^\/]$/ { print $2 }' "$work/contents")
[ "$headers" = "./usr/include/qvcom.h" ] || fail "headers other than qvcom.h: $headers"
# Everything lives under /usr, owned by root.
if dpkg-deb --contents "$deb" | awk '$2 != "root/root" || $6 !~ /^\.\/usr\// { bad = 1 } END { exit !bad }'; then
  fail "a file outside /usr or not owned by root"
fi

step "unpack into $unpacked"
dpkg-deb -x "$deb" "$unpacked"
tramelino="$unpacked/usr/bin/Tramelino"
[ -x "$tramelino" ] || fail "no executable Tramelino after unpacking"

step "the program is stripped"
if readelf -S "$tramelino" | grep -q '\.symtab'; then fail "usr/bin/Tramelino still has its symbol table"; fi

step "runtime dependencies: every shared library the console loads is declared"
# The package that owns a library file, trying the merged-/usr twin too.
owner_of() {
  local path=$1 twin
  case "$path" in
    /usr/*) twin=${path#/usr} ;;
    *) twin=/usr$path ;;
  esac
  { dpkg -S "$path" 2>/dev/null || dpkg -S "$twin" 2>/dev/null \
      || dpkg -S "$(readlink -f "$path")" 2>/dev/null; } | head -n 1 | cut -d: -f1
}
needed=$(readelf -d "$tramelino" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf lists no shared library for Tramelino"
for soname in $needed; do
  path=$(ldd "$tramelino" | awk -v so="$soname" '$1 == so && $3 ~ /^\// { print $3 }')
  [ -n "$path" ] || fail "$soname does not resolve on this machine"
  package=$(owner_of "$path")
  [ -n "$package" ] || fail "no Debian package owns $path"
  if ! printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx -- "$package"; then
    fail "Tramelino needs $soname ($package), which Depends does not name"
  fi
  echo "$soname -> $package: declared"
done

step "manual page"
gzip -t "$unpacked/usr/share/man/man1/tramelino.1.gz"
page=$(gzip -dc "$unpacked/usr/share/man/man1/tramelino.1.gz")
for section in '^\.TH TRAMELINO 1' '^\.SH NOME' '^\.SH SINOPSE' '^\.SH MENU' '^\.SH LINHA DE COMANDO' \
               '^\[VELOCIDADE\]' 'COM4@/dev/ttyS3' 'COMY@o dispositivo da linha 2' \
               '^\.SH STATUS DE SAIDA' '^\.SH ARQUIVOS' '^\.SH AMBIENTE' 'QVCOM_RASTRO'; do
  grep -q -- "$section" <<<"$page" || fail "the manual page lacks $section"
done
if command -v man >/dev/null; then
  # man's own check of the markup; the page is in ASCII, as the console's texts.
  warnings=$(man --warnings -l "$unpacked/usr/share/man/man1/tramelino.1.gz" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man warns about the page: $warnings"
fi
if LC_ALL=C grep -q '[^ -~]' <<<"$page"; then fail "the manual page holds non-ASCII bytes"; fi

step "documentation: copyright, changelog, README"
doc="$unpacked/usr/share/doc/tramelino"
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file does not name the MIT (Expat) licence"
gzip -t "$doc/changelog.gz" "$doc/README.md.gz"
changelog_version=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] || fail "the changelog's latest entry is $changelog_version, not $version"
cmp -s <(gzip -dc "$doc/README.md.gz") "$source_dir/README.md" || fail "README.md.gz is not the README"
[ "$(readlink "$unpacked/usr/share/man/man1/Tramelino.1.gz")" = tramelino.1.gz ] \
  || fail "man Tramelino does not lead to tramelino.1.gz"

step "lintian: no errors, and no warnings"
lintian --fail-on error,warning "$deb"

step "C example against the unpacked library (pkg-config)"
pc_flags=$(PKG_CONFIG_PATH="$unpacked/$libdir/pkgconfig" pkg-config --cflags --libs qvcom)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086  # the flags are meant to split into words
${CC:-cc} -std=c11 -Wall -Wextra -Werror -o "$work/c_example" "$source_dir/examples/c_example/main.c" $pc_flags
(cd "$(mktemp -d "$work/run-XXXXXX")" && "$work/c_example")

step "the unpacked console runs"
run_dir=$(mktemp -d "$work/run-XXXXXX")
said=$(cd "$run_dir" && "$tramelino" --version </dev/null)
[ "$said" = "Tramelino $version" ] || fail "Tramelino --version said '$said', not 'Tramelino $version'"
echo "$said"
# A usage error: status 2, nothing on stdout, no printer needed.
status=0
said=$(cd "$run_dir" && "$tramelino" leitura-desconhecida </dev/null 2>/dev/null) || status=$?
[ "$status" -eq 2 ] && [ -z "$said" ] || fail "an unknown job gave status $status and stdout '$said'"

step "package check passed"
