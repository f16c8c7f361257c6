#!/bin/sh
# quorcrypt.exe cache keep|status|clear under Wine, on the DLL's named objects. The test variant
# of the DLL reads its card from the image that QUOR_TESTBUS_CARD names, so each process may be
# given another card: an open that loads from the kept cache is the one whose keys are the kept
# card's although its own card is blank.
#   cache_tool_test.sh SOURCE_DIR WIN_TOOL_DIR WINEPREFIX
set -eu
SRC=$1 WIN=$2 PREFIX=$3
CARD=$SRC/tests/vectors/sealed/card.bin
. "$SRC/tests/win32/card_service.sh"
work_dir cache-win
head -c 4096 /dev/zero >"$WORK/blank.bin"
# The cache's names are the system's own, so the keeper runs on a machine of its own: a copy of
# the suite's prefix, whose programs never see its marker.
sh "$SRC/scripts/wine-prefix" clone "$PREFIX" "$WORK/prefix"
trap 'sh "$SRC/scripts/wine-prefix" stop "$WORK/prefix"; stop_all' EXIT INT TERM
# quorcrypt.exe with the card image $1 in its DLL.
on() {
  card=$1
  shift
  QUOR_TESTBUS_CARD="$card" sh "$SRC/scripts/wine-prefix" run "$WORK/prefix" "$WIN/quorcrypt.exe" "$@"
}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
printf 'kept keys\n' >"$WORK/plain"
on "$CARD" seal "$WORK/plain" "$WORK/card.sealed" || fail "sealing with the card"

on "$CARD" cache status >"$WORK/out" && fail "status says kept before any keeper"
on "$CARD" cache keep --background --pid-file "$WORK/keeper.pid" >"$WORK/out" 2>"$WORK/err" ||
  fail "keep: $(cat "$WORK/err")"
grep -q '^key cache kept; key set 1: identity token ' "$WORK/out" || fail "keep said: $(cat "$WORK/out")"
[ -s "$WORK/keeper.pid" ] || fail "no pid file"
on "$CARD" cache status >"$WORK/out" || fail "status says not kept while the keeper runs"
grep -q '^kept' "$WORK/out" || fail "status said: $(cat "$WORK/out")"
on "$CARD" cache keep >/dev/null 2>&1 && fail "a second keeper started"

# A process whose own card is blank seals with the kept card's keys: its open loaded them.
on "$WORK/blank.bin" seal "$WORK/plain" "$WORK/blank.sealed" 2>"$WORK/err" ||
  fail "sealing on a blank card with the kept cache: $(cat "$WORK/err")"
cmp -s "$WORK/card.sealed" "$WORK/blank.sealed" || fail "the open did not load the kept keys"

# clear wipes the cache and returns once the keeper has ended, its pid file gone.
on "$CARD" cache clear >/dev/null || fail "clear"
[ ! -e "$WORK/keeper.pid" ] || fail "clear returned before the keeper ended"
on "$CARD" cache status >"$WORK/out" && fail "status says kept after clear"
on "$WORK/blank.bin" seal "$WORK/plain" "$WORK/after.sealed" 2>/dev/null &&
  fail "a blank card sealed after the cache was cleared"
[ $failures -eq 0 ] || exit 1
echo "quorcrypt.exe keeps, shows and clears the key cache"
