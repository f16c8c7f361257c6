#!/bin/sh
# kvtcard.exe under Wine: cards of one group issued on Windows, shown alike by both builds, and
# working cards: quorcrypt.exe seals with card A what the Linux tool opens with card B. A group
# that others may read is refused, an existing image is never overwritten, and serve is not
# offered.
#   kvtcard_win_test.sh SOURCE_DIR HOST_BUILD_DIR WIN_BUILD_DIR WINEPREFIX
set -eu
SRC=$1 HOST=$2 WIN=$3 PREFIX=$4
. "$SRC/tests/win32/card_service.sh"
work_dir kvtcard-win
wine_run() { sh "$SRC/scripts/wine-prefix" run "$PREFIX" "$@"; }
kvtcard_exe() { wine_run "$WIN/kvtcard.exe" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
cd "$WORK"

kvtcard_exe issue --group group.keys --out a.img --identity "card A" >issue.out ||
  fail "issue card A: $(cat issue.out)"
kvtcard_exe issue --group group.keys --out b.img --identity "card B" >>issue.out ||
  fail "issue card B: $(cat issue.out)"
grep -q "(new group group.keys)" issue.out && grep -q "(existing group group.keys)" issue.out ||
  fail "the second card did not reuse the group: $(cat issue.out)"
[ "$(wc -c <a.img)" -eq 4096 ] && [ "$(wc -c <group.keys)" -eq 1464 ] || fail "file sizes"

# The identity token is MD5 of the identity text; both builds show an image alike.
kvtcard_exe show --image a.img | tr -d '\r' >show.win
"$HOST/kvtcard" show --image a.img >show.linux
cmp -s show.win show.linux || fail "the builds show card A differently"
token=$(printf 'card A' | md5sum | cut -c1-32)
grep -qx "key set 1: identity token $token" show.win || fail "card A's token: $(cat show.win)"

# Never over an existing image; a group others may read is refused; no serve.
kvtcard_exe issue --group group.keys --out a.img >refused.out 2>&1 && fail "a.img overwritten"
kvtcard_exe show --image a.img | tr -d '\r' | cmp -s - show.linux || fail "a.img changed"
cp group.keys open.keys
chmod 644 open.keys  # Wine shows this mode as read access for everyone
kvtcard_exe issue --group open.keys --out c.img >refused.out 2>&1 && fail "an open group accepted"
grep -q "others may read it" refused.out || fail "refusal reason: $(cat refused.out)"
[ ! -e c.img ] || fail "an image was made from an open group"
status=0
kvtcard_exe serve --image a.img >serve.out 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "serve exited with $status"

# The cards work: card A seals on Windows, and card B opens the text on Linux.
printf 'issued on Windows\r\n' >plain
QUOR_TESTBUS_CARD="$WORK/a.img" \
  wine_run "$WIN/testbus/quorcrypt.exe" seal plain win.sealed || fail "quorcrypt.exe seal"
serve_card "$HOST" b.img
KVTDEV_SOCKET="$WORK/card.sock" QUOR_IPC_SUFFIX=".kvtcard-win.$$" \
  "$HOST/quorcrypt" open win.sealed opened 2>sender || fail "card B cannot open card A's text"
cmp -s plain opened || fail "card B opened other bytes"
grep -q "$token" sender || fail "the sender is not card A: $(cat sender)"
echo "kvtcard.exe: two cards of one group, shown alike, refusals, working cards"
