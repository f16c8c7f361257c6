#!/bin/sh
# The Windows installer as a user meets it, in a fresh Wine prefix with nothing of the build tree
# but the .msi: a silent install on an emulated card that the Linux simulator issued, the
# driver service and its Parameters, the README's example built with the cross compiler against
# the installed header and import library, a client built the MSVC way (clang for
# i686-pc-windows-msvc, lld-link with its default options) against the same library, the
# installed quorcrypt.exe sealing and opening with the Linux tools on another card of the group,
# then a silent uninstall that removes the driver and keeps every byte of the card's memory file.
#   installer_test.sh SOURCE_DIR HOST_BUILD_DIR MSI CROSS_CC CLANG LLD_LINK LLVM_DLLTOOL
set -eu
SRC=$1 HOST=$2 MSI=$3 CROSS_CC=$4 CLANG=$5 LLD_LINK=$6 DLLTOOL=$7
. "$SRC/tests/win32/card_service.sh"
work_dir installer
PREFIX="$WORK/prefix"
stop_prefix() { sh "$SRC/scripts/wine-prefix" stop "$PREFIX"; stop_all; }
trap stop_prefix EXIT INT TERM
export WINEPREFIX="$PREFIX" WINEARCH=win32 WINEDEBUG=-all
fail() { echo "installer test: $*" >&2; exit 1; }
winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# A Windows program's standard output without the CRs of its line ends; its exit status.
wine_run() {
  status=0
  wine "$@" >"$WORK/wine.out" 2>"$WORK/wine.err" || status=$?
  tr -d '\r' <"$WORK/wine.out"
  return "$status"
}
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

cp "$MSI" "$WORK/quorcrypt.msi"
"$HOST/kvtcard" issue --group "$WORK/group.keys" --out "$WORK/cardA.img" --identity "card A" >/dev/null
"$HOST/kvtcard" issue --group "$WORK/group.keys" --out "$WORK/cardB.img" --identity "card B" >/dev/null
chmod 600 "$WORK/cardA.img"
token() { "$HOST/kvtcard" show --image "$1" | sed -n 's/^key set 1: identity token \([0-9a-f]*\)$/\1/p'; }
TOKEN_A=$(token "$WORK/cardA.img") TOKEN_B=$(token "$WORK/cardB.img")
[ -n "$TOKEN_A" ] && [ -n "$TOKEN_B" ] || fail "kvtcard show printed no identity token"

start=$(now)
sh "$SRC/scripts/wine-prefix" start "$PREFIX"
echo "fresh prefix: $(took "$start")"

# Refused installs leave nothing: no memory file named (the installer's own check), and one of
# 100 bytes (the driver does not start, and the install rolls back).
head -c 100 /dev/zero >"$WORK/short.img"
for property in "" "MEMORYFILE=$(winpath "$WORK/short.img")"; do
  set +e
  wine msiexec /i "$(winpath "$WORK/quorcrypt.msi")" /qn $property >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" -ne 0 ] || fail "an install with '$property' succeeded"
  wine sc query KvtDev >/dev/null 2>&1 && fail "a refused install ($property) left the service KvtDev"
  [ ! -e "$PREFIX/drive_c/Program Files/quorcrypt" ] || fail "a refused install ($property) left files"
done

start=$(now)
wine msiexec /i "$(winpath "$WORK/quorcrypt.msi")" /qn MEMORYFILE="$(winpath "$WORK/cardA.img")" \
  PORTBASE=0x240 >/dev/null 2>&1 || fail "the silent install failed"
echo "install: $(took "$start")"
state=$(wine_run sc query KvtDev)
case $state in *"TYPE               : 1 "*"RUNNING"*) ;; *) fail "KvtDev is not a running kernel driver: $state" ;; esac
parameters=$(wine_run reg query 'HKLM\System\CurrentControlSet\Services\KvtDev\Parameters')
for want in "Backend    REG_SZ    emulated" "MemoryFile    REG_SZ    $(winpath "$WORK/cardA.img")" \
  "PortBase    REG_DWORD    0x240"; do
  case $parameters in *"$want"*) ;; *) fail "the Parameters lack '$want': $parameters" ;; esac
done
DIR="$PREFIX/drive_c/Program Files/quorcrypt"
DRIVER="$PREFIX/drive_c/windows/system32/drivers/kvtdev.sys"
installed=$(cd "$DIR" && find . -type f | sort | tr '\n' ' ')
expected="./LICENSE.txt ./N_QUORCRYPTAPIV21.DLL ./N_QUORCRYPTAPIV21.lib ./README.md \
./example/example.c ./formats.md ./include/quorcryptapiv21/quorcryptapiv21.h ./kvtcard.exe \
./quorcrypt.exe ./quorcryptapiv21.def "
[ "$installed" = "$expected" ] || fail "installed: $installed"
[ -f "$DRIVER" ] || fail "no kvtdev.sys in the drivers folder"

# The README's example, as its comment builds it with mingw-w64, beside the installed DLL.
start=$(now)
mkdir "$WORK/app"
"$CROSS_CC" -std=c99 -Wall -Wextra -Werror -I "$DIR/include" "$DIR/example/example.c" \
  "$DIR/N_QUORCRYPTAPIV21.lib" -o "$WORK/app/example.exe"
cp "$DIR/N_QUORCRYPTAPIV21.DLL" "$WORK/app/"
wine_run "$WORK/app/example.exe" >"$WORK/example.out"
echo "example built and run: $(took "$start")"
grep -Eqx '[A-Za-z0-9+/]+=*' "$WORK/example.out" || fail "the example printed: $(cat "$WORK/example.out")"

# The MSVC way: the short import format is what lld-link accepts under /SAFESEH. KERNEL32's
# import library comes from a .def of the three functions the client uses.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$WORK/kernel32.def"
"$DLLTOOL" -m i386 -k -d "$WORK/kernel32.def" -l "$WORK/kernel32.lib"
"$CLANG" --target=i686-pc-windows-msvc -c -Wall -Werror -I "$DIR/include" \
  "$SRC/tests/win32/msvc_client.c" -o "$WORK/msvc_client.obj"
"$LLD_LINK" "$WORK/msvc_client.obj" "$DIR/N_QUORCRYPTAPIV21.lib" "$WORK/kernel32.lib" \
  "/out:$WORK/app/msvc_client.exe" || fail "lld-link refused the import library"
wine_run "$WORK/app/msvc_client.exe" >"$WORK/msvc.out" || fail "the MSVC-style client failed"
cmp -s "$WORK/example.out" "$WORK/msvc.out" || fail "the MSVC-style client printed $(cat "$WORK/msvc.out")"

# The installed tool agrees with the example (sealing is deterministic) and with Linux, where
# card B of the same group is served.
printf hello >"$WORK/hello.txt"
wine_run "$DIR/quorcrypt.exe" seal "$(winpath "$WORK/hello.txt")" "$(winpath "$WORK/hello.sealed")"
[ "$(tr -d '\r\n' <"$WORK/hello.sealed")" = "$(cat "$WORK/example.out")" ] ||
  fail "quorcrypt.exe and the example seal hello differently"
serve_card "$HOST" "$WORK/cardB.img"
linux() { KVTDEV_SOCKET="$WORK/card.sock" "$HOST/quorcrypt" "$@"; }
linux open "$WORK/example.out" "$WORK/example.opened" 2>"$WORK/example.err" ||
  fail "Linux cannot open what the example sealed: $(cat "$WORK/example.err")"
[ "$(cat "$WORK/example.opened")" = hello ] || fail "the example's text opens to $(cat "$WORK/example.opened")"
printf 'Sealed on Windows, opened on Linux.\r\nSecond line\n' >"$WORK/w.plain"
wine_run "$DIR/quorcrypt.exe" seal "$(winpath "$WORK/w.plain")" "$(winpath "$WORK/w.sealed")"
linux open "$WORK/w.sealed" "$WORK/w.opened" 2>"$WORK/w.err" || fail "Linux cannot open: $(cat "$WORK/w.err")"
cmp -s "$WORK/w.plain" "$WORK/w.opened" || fail "Linux opened another text than Windows sealed"
grep -q "sender identity token: $TOKEN_A" "$WORK/w.err" || fail "Linux names another sender: $(cat "$WORK/w.err")"
printf 'Sealed on Linux, opened on Windows.\n' >"$WORK/l.plain"
linux seal "$WORK/l.plain" "$WORK/l.sealed"
wine "$DIR/quorcrypt.exe" open "$(winpath "$WORK/l.sealed")" "$(winpath "$WORK/l.opened")" \
  2>"$WORK/l.err" || fail "quorcrypt.exe cannot open: $(cat "$WORK/l.err")"
cmp -s "$WORK/l.plain" "$WORK/l.opened" || fail "Windows opened another text than Linux sealed"
grep -q "sender identity token: $TOKEN_B" "$WORK/l.err" || fail "Windows names another sender: $(cat "$WORK/l.err")"

cp "$WORK/cardA.img" "$WORK/cardA.before"
start=$(now)
wine msiexec /x "$(winpath "$WORK/quorcrypt.msi")" /qn >/dev/null 2>&1 || fail "the silent uninstall failed"
echo "uninstall: $(took "$start")"
wine sc query KvtDev >/dev/null 2>&1 && fail "the service KvtDev is still there"
wine reg query 'HKLM\System\CurrentControlSet\Services\KvtDev' >/dev/null 2>&1 &&
  fail "the service's registry key is still there"
[ ! -e "$DRIVER" ] || fail "kvtdev.sys is still in the drivers folder"
[ ! -e "$DIR" ] || fail "the program folder is still there: $(cd "$DIR" && find .)"
cmp "$WORK/cardA.before" "$WORK/cardA.img" || fail "uninstalling changed the card's memory file"
echo "installer test: installed silently, example and MSVC-style client agree with the tools and" \
  "with Linux, uninstalled; the card's memory file is unchanged"
