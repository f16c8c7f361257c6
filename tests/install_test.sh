#!/bin/sh
# Installs the build into a temporary prefix other than the configured one, moves the installed
# tree elsewhere, and uses it as a newcomer would: the README's C example (example.c) built once with
# pkg-config and once with a small CMake project, run against the installed simulator; the
# installed tools run; and the man pages read by man.
set -eu
BUILD=$1
SOURCE=$2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quor-install.XXXXXX")
PID_FILE="$WORK/serve.pid"
cleanup() {
  [ -f "$PID_FILE" ] && kill "$(cat "$PID_FILE")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$WORK/first" >/dev/null
# Relocatable: nothing may remember where it was installed.
mv "$WORK/first" "$WORK/moved"
P="$WORK/moved"
grep -rlF "$WORK/first" "$P" && fail "the installed tree names its install prefix"

for f in include/quorcryptapiv21/quorcryptapiv21.h bin/quorcrypt bin/kvtcard \
         share/man/man1/quorcrypt.1 share/man/man1/kvtcard.1; do
  [ -f "$P/$f" ] || fail "$f is not installed"
done
LIB=$(find "$P" -name 'libquorcryptapiv21.so.*.*' | head -1)
[ -n "$LIB" ] || fail "no versioned libquorcryptapiv21.so"
LIBDIR=$(dirname "$LIB")
readelf -d "$LIB" | grep -q 'SONAME.*\[libquorcryptapiv21\.so\.[0-9]*\]' || fail "no SONAME"
[ -L "$LIBDIR/libquorcryptapiv21.so" ] || fail "no development link libquorcryptapiv21.so"

for page in quorcrypt kvtcard; do
  warnings=$(MANWIDTH=80 man --warnings -l "$P/share/man/man1/$page.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns on $page.1: $warnings"
  MANWIDTH=80 man -l "$P/share/man/man1/$page.1" 2>/dev/null | grep -q "EXIT STATUS" ||
    fail "$page.1 documents no exit status"
done

# The installed simulator serves a card for the examples; the installed tool reaches it.
"$P/bin/kvtcard" issue --group "$WORK/g.keys" --out "$WORK/card.img" --identity install >/dev/null
"$P/bin/kvtcard" serve --background --image "$WORK/card.img" --socket "$WORK/card.sock" \
  --pid-file "$PID_FILE" >/dev/null
export KVTDEV_SOCKET="$WORK/card.sock"
"$P/bin/quorcrypt" info >/dev/null || fail "the installed quorcrypt does not reach the card"

# The README's example as a whole program (the readme_example test holds the two together).
cp "$SOURCE/quorcryptapiv21/example.c" "$WORK/example.c"

PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --exists quorcryptapiv21 || fail "no pkg-config file"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$WORK/example-pc" "$WORK/example.c" \
  $(PKG_CONFIG_PATH="$LIBDIR/pkgconfig" pkg-config --cflags --libs quorcryptapiv21)
LD_LIBRARY_PATH="$LIBDIR" "$WORK/example-pc" >"$WORK/pc.out" || fail "the pkg-config build fails"

mkdir "$WORK/cmake-example"
cp "$WORK/example.c" "$WORK/cmake-example/"
cat >"$WORK/cmake-example/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(quorcryptapiv21 CONFIG REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE quorcryptapiv21::quorcryptapiv21)
CMAKE
cmake -S "$WORK/cmake-example" -B "$WORK/cmake-example/build" -DCMAKE_PREFIX_PATH="$P" >/dev/null
cmake --build "$WORK/cmake-example/build" >/dev/null
"$WORK/cmake-example/build/example" >"$WORK/cmake.out" || fail "the CMake build fails"

# Sealing is deterministic: both builds print the same sealed text of "hello".
cmp -s "$WORK/pc.out" "$WORK/cmake.out" || fail "the two builds disagree"
grep -Eq '^[A-Za-z0-9+/]+=*$' "$WORK/pc.out" || fail "the example printed no sealed text"

echo "install test: installed, moved, built against with pkg-config and CMake"
