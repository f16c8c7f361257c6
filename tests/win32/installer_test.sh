#!/bin/sh
# The Windows installer as a user meets it, in a fresh Wine prefix with nothing of the build tree
# but the .msi: a silent install on an emulated card that the Linux simulator issued, the
# driver service and its Parameters, the README's example built with the cross compiler against
# the installed header and import library, a client built the MSVC way (clang for
# i686-pc-windows-msvc, lld-link with its default options) against the same library, the
# installed quorcrypt.exe sealing and opening with the Linux tools on another card of the group,
# then a major upgrade to a package of a higher version made from the same files (their version
# resources raised) and a silent uninstall that removes the driver and keeps every byte of the
# card's memory file. Refused installs leave nothing and say in the log why and what to do; the
# File table's versions are those of the files' version resources.
#   installer_test.sh SOURCE_DIR HOST_BUILD_DIR MSI CROSS_CC CLANG LLD_LINK LLVM_DLLTOOL ARCH
#                     WIXL MSIBUILD [CROSS_CC_32]
# ARCH is x86 (a 32-bit prefix) or x64 (a 64-bit prefix, where msiexec, sc and reg run with the
# 64-bit loader, and the 32-bit DLL of the package is built against and run under WoW64 with
# CROSS_CC_32). The upgrade package is made with WIXL and MSIBUILD from the build's staging folder
# beside MSI, as scripts/pack-windows packs the build's.
set -eu
SRC=$1 HOST=$2 MSI=$3 CROSS_CC=$4 CLANG=$5 LLD_LINK=$6 DLLTOOL=$7 ARCH=$8 WIXL=$9
shift 9
MSIBUILD=$1 CROSS_CC_32=${2:-}
BUILD=$(dirname "$MSI")
. "$SRC/tests/win32/card_service.sh"
work_dir installer
PREFIX="$WORK/prefix"
stop_prefix() { sh "$SRC/scripts/wine-prefix" stop "$PREFIX"; stop_all; }
trap stop_prefix EXIT INT TERM
if [ "$ARCH" = x64 ]; then
  export WINEARCH=win64
  # Services are created inside msiexec: the 64-bit one, so KvtDev is a 64-bit service.
  SYSTEM_WINE=${WINE64:-/usr/lib/wine/wine64}
  MSVC_TARGET=x86_64-pc-windows-msvc DLLTOOL_MACHINE=i386:x86-64 KERNEL32_DECORATION=
else
  export WINEARCH=win32
  SYSTEM_WINE=wine
  MSVC_TARGET=i686-pc-windows-msvc DLLTOOL_MACHINE=i386 KERNEL32_DECORATION=yes
fi
export WINEPREFIX="$PREFIX" WINEDEBUG=-all
msiexec() { "$SYSTEM_WINE" msiexec "$@"; }
sc() { "$SYSTEM_WINE" sc "$@"; }
reg() { "$SYSTEM_WINE" reg "$@"; }
fail() { echo "installer test: $*" >&2; exit 1; }
winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# A Windows program's standard output without the CRs of its line ends; its exit status.
run_with() {
  status=0
  loader=$1
  shift
  "$loader" "$@" >"$WORK/wine.out" 2>"$WORK/wine.err" || status=$?
  tr -d '\r' <"$WORK/wine.out"
  return "$status"
}
wine_run() { run_with wine "$@"; }
# The same with the loader of the system's programs (sc, reg).
system_run() { run_with "$SYSTEM_WINE" "$@"; }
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

# Refused installs leave nothing, and their log says why and what to do: no memory file named
# (the installer's own check), one of 100 bytes and one that does not exist (the driver does not
# start, and the install rolls back).
head -c 100 /dev/zero >"$WORK/short.img"
n=0
for case in "|the emulated backend needs MEMORYFILE" \
  "MEMORYFILE=$(winpath "$WORK/short.img")|card memory file of exactly 4096 bytes" \
  "MEMORYFILE=$(winpath "$WORK/missing.img")|card memory file of exactly 4096 bytes"; do
  property=${case%%|*} reason=${case#*|} n=$((n + 1))
  set +e
  msiexec /i "$(winpath "$WORK/quorcrypt.msi")" /qn /l*v "$(winpath "$WORK/refused$n.log")" \
    $property >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" -ne 0 ] || fail "an install with '$property' succeeded"
  sc query KvtDev >/dev/null 2>&1 && fail "a refused install ($property) left the service KvtDev"
  [ ! -e "$PREFIX/drive_c/Program Files/quorcrypt" ] || fail "a refused install ($property) left files"
  grep -aq "$reason" "$WORK/refused$n.log" || fail "the log of a refused install ($property) lacks '$reason'"
  grep -aq "kvtcard.exe from the zip" "$WORK/refused$n.log" ||
    fail "the log of a refused install ($property) does not say how to make an image"
done

start=$(now)
msiexec /i "$(winpath "$WORK/quorcrypt.msi")" /qn MEMORYFILE="$(winpath "$WORK/cardA.img")" \
  PORTBASE=0x240 >/dev/null 2>&1 || fail "the silent install failed"
echo "install: $(took "$start")"
state=$(system_run sc query KvtDev)
case $state in *"TYPE               : 1 "*"RUNNING"*) ;; *) fail "KvtDev is not a running kernel driver: $state" ;; esac
parameters=$(system_run reg query 'HKLM\System\CurrentControlSet\Services\KvtDev\Parameters')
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
[ "$ARCH" = x86 ] || expected="$expected./x86/N_QUORCRYPTAPIV21.DLL ./x86/N_QUORCRYPTAPIV21.lib ./x86/quorcryptapiv21.def "
[ "$installed" = "$expected" ] || fail "installed: $installed"
[ -f "$DRIVER" ] || fail "no kvtdev.sys in the drivers folder"

# Add/Remove Programs: one entry, where it is installed and how large it is.
arp_entries() {
  system_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY_/ {key = $0} /DisplayName +REG_SZ +quorcrypt$/ {print key}'
}
# Wine's reg now and then answers nothing while the prefix is busy (seen once in a loaded run):
# a value that reads empty is read again, twice at most.
arp_value() {
  for attempt in 1 2 3; do
    value=$(system_run reg query "$(arp_entries)" /v "$1" | sed -n "s/^ *$1 *REG_[A-Z_]* *//p")
    [ -z "$value" ] || break
    sleep 1
  done
  printf '%s\n' "$value"
}
[ "$(arp_entries | wc -l)" -eq 1 ] || fail "Add/Remove Programs lists $(arp_entries | wc -l) entries"
location=$(arp_value InstallLocation)
[ "$location" = 'C:\Program Files\quorcrypt\' ] || fail "InstallLocation is '$location'"
kib=$(cd "$DIR" && cat $(find . -type f) "$DRIVER" | wc -c)
kib=$(((kib + 1023) / 1024))
# Wine shows the installer's ARPSIZE as Size (Windows computes EstimatedSize itself).
size=$(arp_value Size)
[ "$size" = "$kib" ] || fail "Add/Remove Programs says $size KiB, not $kib"

# The File table's versions are those of the version resources of the files it installs.
version_of() { strings -el "$1" | sed -n '/^FileVersion$/{n;p;q}'; }
table=$(msiinfo export "$WORK/quorcrypt.msi" File)
for f in N_QUORCRYPTAPIV21.DLL quorcrypt.exe kvtcard.exe; do
  v=$(version_of "$DIR/$f")
  [ -n "$v" ] || fail "$f carries no version resource"
  printf '%s\n' "$table" | awk -F '\t' -v f="$f" -v v="$v" '$3 == f && $5 == v {ok = 1} END {exit !ok}' ||
    fail "the File table gives $f another version than its resource, $v"
done
[ "$(version_of "$DRIVER")" = "$v" ] || fail "kvtdev.sys has version '$(version_of "$DRIVER")'"
# The README's example, as its comment builds it with mingw-w64, beside the installed DLL.
start=$(now)
mkdir "$WORK/app"
"$CROSS_CC" -std=c99 -Wall -Wextra -Werror -I "$DIR/include" "$DIR/example/example.c" \
  "$DIR/N_QUORCRYPTAPIV21.lib" -o "$WORK/app/example.exe"
cp "$DIR/N_QUORCRYPTAPIV21.DLL" "$WORK/app/"
wine_run "$WORK/app/example.exe" >"$WORK/example.out"
echo "example built and run: $(took "$start")"
grep -Eqx '[A-Za-z0-9+/]+=*' "$WORK/example.out" || fail "the example printed: $(cat "$WORK/example.out")"
if [ "$ARCH" = x64 ]; then
  # A 32-bit application with the package's 32-bit DLL beside it, under WoW64 on the x64 driver.
  mkdir "$WORK/app32"
  "$CROSS_CC_32" -std=c99 -Wall -Wextra -Werror -I "$DIR/include" "$DIR/example/example.c" \
    "$DIR/x86/N_QUORCRYPTAPIV21.lib" -o "$WORK/app32/example.exe"
  cp "$DIR/x86/N_QUORCRYPTAPIV21.DLL" "$WORK/app32/"
  wine_run "$WORK/app32/example.exe" >"$WORK/example32.out"
  cmp -s "$WORK/example.out" "$WORK/example32.out" ||
    fail "the 32-bit example printed $(cat "$WORK/example32.out")"
fi

# The MSVC way: the short import format is what lld-link accepts under /SAFESEH. KERNEL32's
# import library comes from a .def of the three functions the client uses.
if [ -n "$KERNEL32_DECORATION" ]; then
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$WORK/kernel32.def"
else
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n' >"$WORK/kernel32.def"
fi
"$DLLTOOL" -m "$DLLTOOL_MACHINE" -k -d "$WORK/kernel32.def" -l "$WORK/kernel32.lib"
"$CLANG" --target="$MSVC_TARGET" -c -Wall -Werror -I "$DIR/include" \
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

# A major upgrade: the same files with their version resources one patch level higher, packed
# as the build packs them under that version. One product entry remains, the installed files are
# the newer ones, and the driver runs.
version=$(version_of "$DIR/N_QUORCRYPTAPIV21.DLL")
next=$(echo "$version" | awk -F. '{printf "%d.%d.%d.%d", $1, $2, $3 + 1, $4}')
start=$(now)
cp -a "$BUILD/installer-stage" "$WORK/stage-next"
for f in N_QUORCRYPTAPIV21.DLL quorcrypt.exe kvtcard.exe driver/kvtdev.sys; do
  perl "$SRC/tests/win32/raise-version.pl" "$version" "$next" "$WORK/stage-next/$f" ||
    fail "cannot raise the version of $f"
  [ "$(version_of "$WORK/stage-next/$f")" = "$next" ] || fail "$f was not raised to $next"
done
sed "s/'$version'/'$next'/" "$BUILD/installer-queries.sql" >"$WORK/queries-next.sql"
sh "$SRC/scripts/pack-windows" msi "$WORK/stage-next" "$ARCH" "$next" "$WORK/queries-next.sql" \
  "$WORK/next.msi" "$WIXL" "$MSIBUILD" >/dev/null || fail "the upgrade package cannot be packed"
msiexec /i "$(winpath "$WORK/next.msi")" /qn MEMORYFILE="$(winpath "$WORK/cardA.img")" \
  PORTBASE=0x240 >/dev/null 2>&1 || fail "the upgrade failed"
echo "upgrade to $next: $(took "$start")"
[ "$(arp_entries | wc -l)" -eq 1 ] || fail "after the upgrade, $(arp_entries | wc -l) entries"
[ "$(arp_value DisplayVersion)" = "$next" ] || fail "the entry shows version $(arp_value DisplayVersion)"
for f in N_QUORCRYPTAPIV21.DLL quorcrypt.exe kvtcard.exe; do
  cmp -s "$DIR/$f" "$WORK/stage-next/$f" || fail "the upgrade left the older $f"
done
cmp -s "$DRIVER" "$WORK/stage-next/driver/kvtdev.sys" || fail "the upgrade left the older driver"
case $(system_run sc query KvtDev) in *RUNNING*) ;; *) fail "KvtDev does not run after the upgrade" ;; esac
wine_run "$DIR/quorcrypt.exe" seal "$(winpath "$WORK/hello.txt")" "$(winpath "$WORK/hello2.sealed")"
cmp -s "$WORK/hello.sealed" "$WORK/hello2.sealed" || fail "after the upgrade hello seals otherwise"
# The older package is refused now, and changes nothing.
if msiexec /i "$(winpath "$WORK/quorcrypt.msi")" /qn /l*v "$(winpath "$WORK/downgrade.log")" \
  MEMORYFILE="$(winpath "$WORK/cardA.img")" >/dev/null 2>&1; then
  fail "the older package installed over the newer one"
fi
[ "$(arp_entries | wc -l)" -eq 1 ] && [ "$(arp_value DisplayVersion)" = "$next" ] ||
  fail "the refused downgrade changed the installed product"

cp "$WORK/cardA.img" "$WORK/cardA.before"
start=$(now)
msiexec /x "$(winpath "$WORK/next.msi")" /qn >/dev/null 2>&1 || fail "the silent uninstall failed"
echo "uninstall: $(took "$start")"
sc query KvtDev >/dev/null 2>&1 && fail "the service KvtDev is still there"
reg query 'HKLM\System\CurrentControlSet\Services\KvtDev' >/dev/null 2>&1 &&
  fail "the service's registry key is still there"
[ "$(arp_entries | wc -l)" -eq 0 ] || fail "Add/Remove Programs still lists quorcrypt"
[ ! -e "$DRIVER" ] || fail "kvtdev.sys is still in the drivers folder"
[ ! -e "$DIR" ] || fail "the program folder is still there: $(cd "$DIR" && find .)"
cmp "$WORK/cardA.before" "$WORK/cardA.img" || fail "uninstalling changed the card's memory file"
echo "installer test ($ARCH): installed silently, example and MSVC-style client agree with the" \
  "tools and with Linux, upgraded to $next, uninstalled; the card's memory file is unchanged"
