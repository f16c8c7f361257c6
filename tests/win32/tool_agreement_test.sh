#!/bin/sh
# quorcrypt.exe under Wine against quorcrypt on Linux, on the same card image: whole-message
# seal gives the same text byte for byte, and each opens the other's text back to the input.
# Inputs include bytes that text-mode files would translate (CR, LF, ^Z) and an empty file;
# files and the standard streams are both used.
#   tool_agreement_test.sh SOURCE_DIR HOST_BUILD_DIR WIN_TOOL_DIR WINEPREFIX
# WIN_TOOL_DIR holds quorcrypt.exe beside the test variant of the DLL, which reaches the card
# image named by QUOR_TESTBUS_CARD; on Linux the card is served by kvtcard.
set -eu
SRC=$1 HOST=$2 WIN=$3 PREFIX=$4
CARD=$SRC/tests/vectors/sealed/card.bin
. "$SRC/tests/win32/card_service.sh"
work_dir agree
serve_card "$HOST" "$CARD"

linux() { KVTDEV_SOCKET="$WORK/card.sock" "$HOST/quorcrypt" "$@"; }
windows() {
  QUOR_TESTBUS_CARD="$CARD" sh "$SRC/scripts/wine-prefix" run "$PREFIX" "$WIN/quorcrypt.exe" "$@"
}

printf 'line one\r\nline two\nend\032 after ^Z\r' >"$WORK/crlf.plain"
# 3000 bytes of every value, incompressible, the same on every run.
LC_ALL=C awk 'BEGIN { s = 1; for (i = 0; i < 3000; i++) {
  s = (s * 69069 + 1) % 4294967296; printf "%c", int(s / 16777216) } }' >"$WORK/random.plain"
: >"$WORK/empty.plain"
cp "$SRC/tests/vectors/sealed/prose-set1.plain" "$WORK/prose.plain"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for set in 1 2; do
  for name in crlf random empty prose; do
    in="$WORK/$name.plain" case="$name, key set $set"
    linux seal --set "$set" "$in" "$WORK/lin.sealed" 2>"$WORK/err" || fail "$case: Linux seal: $(cat "$WORK/err")"
    windows seal --set "$set" "$in" "$WORK/win.sealed" 2>"$WORK/err" || fail "$case: Windows seal: $(cat "$WORK/err")"
    cmp -s "$WORK/lin.sealed" "$WORK/win.sealed" || fail "$case: the sealed texts differ"
    # Through the standard streams, and over an OUT that exists already.
    windows seal --set "$set" <"$in" >"$WORK/win-stdout.sealed" 2>"$WORK/err" || fail "$case: Windows seal to stdout: $(cat "$WORK/err")"
    cmp -s "$WORK/lin.sealed" "$WORK/win-stdout.sealed" || fail "$case: sealed to stdout differs"
    windows seal --set "$set" "$in" "$WORK/win.sealed" 2>"$WORK/err" || fail "$case: Windows seal over OUT: $(cat "$WORK/err")"
    cmp -s "$WORK/lin.sealed" "$WORK/win.sealed" || fail "$case: sealed over OUT differs"

    windows open --set "$set" "$WORK/lin.sealed" "$WORK/win.opened" 2>"$WORK/win.err" || fail "$case: Windows open: $(cat "$WORK/win.err")"
    cmp -s "$in" "$WORK/win.opened" || fail "$case: Windows opened the Linux text to other bytes"
    windows open --set "$set" <"$WORK/lin.sealed" >"$WORK/win-stdout.opened" 2>/dev/null || fail "$case: Windows open to stdout"
    cmp -s "$in" "$WORK/win-stdout.opened" || fail "$case: Windows opened to stdout other bytes"
    linux open --set "$set" "$WORK/win.sealed" "$WORK/lin.opened" 2>"$WORK/lin.err" || fail "$case: Linux open: $(cat "$WORK/lin.err")"
    cmp -s "$in" "$WORK/lin.opened" || fail "$case: Linux opened the Windows text to other bytes"
    # The same sender token on both sides.
    [ "$(tr -d '\r' <"$WORK/win.err")" = "$(cat "$WORK/lin.err")" ] || fail "$case: the tokens differ"
  done
done
# A failed open writes nothing to OUT, and no run leaves a temporary file beside an OUT.
printf 'not a sealed text' >"$WORK/bad.sealed"
if windows open "$WORK/bad.sealed" "$WORK/bad.opened" 2>/dev/null; then fail "a bad text opened"; fi
[ ! -e "$WORK/bad.opened" ] || fail "a failed open left its OUT"
left=$(ls -a "$WORK" | grep 'quorcrypt-' || true)
[ -z "$left" ] || fail "temporary files left: $left"
[ $failures -eq 0 ] || exit 1
echo "quorcrypt.exe and quorcrypt agree on 8 cases"
