#!/bin/sh
# The zip package as a user receives it: it holds exactly the DLL, the import library, the .def
# file, the header, the example, the tools, the driver with its install scripts, the README, the
# formats and the licence, each the one built or written; the import library resolves the eight
# stdcall names; and the example, compiled as C with the zip's header and import library alone,
# runs under Wine: with the test variant of the DLL beside it, it prints the sealed text of
# "hello" that the fixtures hold; with the zip's DLL (no card here) nothing.
#   package_test.sh SOURCE_DIR BUILD_DIR WINEPREFIX C_COMPILER NM
set -eu
SRC=$1 BUILD=$2 PREFIX=$3 CC=$4 NM=$5
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quor-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
(cd "$BUILD" && cpack -G ZIP -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
zip=$(ls "$WORK"/out/*.zip)
mkdir "$WORK/x"
(cd "$WORK/x" && cmake -E tar xf "$zip")
top=$(ls "$WORK/x")
X="$WORK/x/$top"

actual=$(cd "$X" && find . -type f | sort)
expected=$(printf '%s\n' ./N_QUORCRYPTAPIV21.DLL ./N_QUORCRYPTAPIV21.lib ./quorcryptapiv21.def \
  ./include/quorcryptapiv21/quorcryptapiv21.h ./example/example.c ./quorcrypt.exe ./kvtcard.exe \
  ./driver/kvtdev.sys ./driver/install.cmd ./driver/uninstall.cmd ./README.md ./formats.md \
  ./LICENSE.txt | sort)
[ "$actual" = "$expected" ] || { echo "the zip holds:"; echo "$actual"; exit 1; }
for f in N_QUORCRYPTAPIV21.DLL quorcrypt.exe kvtcard.exe driver/kvtdev.sys; do
  cmp "$X/$f" "$BUILD/$f"
  # What ships reads no test's environment: its named objects are the system's own.
  if strings -a "$X/$f" | grep -q QUOR_IPC_SUFFIX; then echo "$f carries QUOR_IPC_SUFFIX"; exit 1; fi
done
for f in quorcryptapiv21/quorcryptapiv21.h:include/quorcryptapiv21/quorcryptapiv21.h \
  quorcryptapiv21/quorcryptapiv21.def:quorcryptapiv21.def quorcryptapiv21/example.c:example/example.c \
  driver/install.cmd:driver/install.cmd driver/uninstall.cmd:driver/uninstall.cmd \
  README.md:README.md docs/formats.md:formats.md LICENSE:LICENSE.txt; do
  cmp "$SRC/${f%%:*}" "$X/${f#*:}"
done

# What a stdcall caller links against: _Name@bytes and its import pointer, for all eight.
for symbol in QuorOpenCardV21@4 QuorCloseCardV21@4 QuorEncryptMessageV21@20 \
  QuorDecryptMessageV21@28 N_QuorOpenCardV21@4 N_QuorCloseCardV21@4 N_QuorEncryptMessageV21@20 \
  N_QuorDecryptMessageV21@28; do
  for form in "T _$symbol" "I __imp__$symbol"; do
    "$NM" "$X/N_QUORCRYPTAPIV21.lib" | grep -qx "00000000 $form" || {
      echo "the import library lacks $form"; exit 1; }
  done
done

mkdir "$WORK/run"
"$CC" -std=c99 -Wall -Wextra -Werror -I "$X/include" "$X/example/example.c" \
  "$X/N_QUORCRYPTAPIV21.lib" -o "$WORK/run/example.exe"
run() { sh "$SRC/scripts/wine-prefix" run "$PREFIX" "$WORK/run/example.exe" | tr -d '\r'; }
cp "$BUILD/testbus/N_QUORCRYPTAPIV21.DLL" "$WORK/run/"
printed=$(QUOR_TESTBUS_CARD="$SRC/tests/vectors/sealed/card.bin" run)
[ "$printed" = "$(cat "$SRC/tests/vectors/sealed/hello-set1.sealed")" ] || {
  echo "the example printed: $printed"; exit 1; }
cp "$X/N_QUORCRYPTAPIV21.DLL" "$WORK/run/"
printed=$(run)
[ -z "$printed" ] || { echo "without a card the example printed: $printed"; exit 1; }
echo "package: thirteen files as built, eight stdcall imports; the example runs"
