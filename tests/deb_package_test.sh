#!/bin/sh
# The Debian packages as a distribution builds and a user installs them: dpkg-buildpackage on a
# copy of the source tree, lintian with no error or warning, the library's symbols and shlibs,
# then the packages unpacked into a scratch root, where the tools' maintainer scripts set up the
# driver service's users and socket, the installed tools serve a card, seal and open, and the
# README's example is built against the installed development package (with pkg-config and with
# CMake) and seals what the installed tool seals.
#   deb_package_test.sh SOURCE_DIR WORK_DIR [JOBS]
set -eu
SRC=$(cd "$1" && pwd)
WORK=$2
JOBS=${3:-2}
fail() { echo "debian package test: $*" >&2; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK/src"
# The source as a fresh checkout holds it: no build trees (without git: all but build/ and .git).
if command -v git >/dev/null 2>&1 && git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$SRC" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf -) |
    tar -C "$WORK/src" -xf -
else
  tar -C "$SRC" --exclude=./build --exclude=./.git -cf - . | tar -C "$WORK/src" -xf -
fi
start=$(date +%s)
(cd "$WORK/src" && DEB_BUILD_OPTIONS="nocheck parallel=$JOBS" \
  dpkg-buildpackage -us -uc -b -Pnocheck >"$WORK/build.log" 2>&1) ||
  { tail -40 "$WORK/build.log"; fail "dpkg-buildpackage failed"; }
echo "dpkg-buildpackage: $(($(date +%s) - start)) s"

CHANGES=$(ls "$WORK"/quorcrypt_*.changes)
# Every tag down to pedantic is shown; errors and warnings fail. Its remark on running as root
# (as CI does) is no tag.
status=0
lintian -I --pedantic --fail-on error,warning "$CHANGES" >"$WORK/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$WORK/lintian.log" >"$WORK/lintian.tags" || true
echo "lintian: $(grep -c . "$WORK/lintian.tags") tags, status $status"
sed 's/^/  /' "$WORK/lintian.tags"
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings"

deb() { ls "$WORK/$1"_*.deb; }
for p in libquorcryptapiv21-2 libquorcryptapiv21-dev quorcrypt-tools python3-quorcrypt \
  libquorcryptapiv21-2-dbgsym quorcrypt-tools-dbgsym; do
  [ -f "$(deb $p)" ] || fail "no package $p"
  echo "$p: $(wc -c <"$(deb $p)") bytes, installed $(dpkg-deb -f "$(deb $p)" Installed-Size) KiB"
done

# The runtime library: the eight functions in its symbols file and in the library, shlibs, and
# the ldconfig trigger.
mkdir "$WORK/control"
dpkg-deb -e "$(deb libquorcryptapiv21-2)" "$WORK/control"
functions="QuorOpenCardV21 QuorCloseCardV21 QuorEncryptMessageV21 QuorDecryptMessageV21
N_QuorOpenCardV21 N_QuorCloseCardV21 N_QuorEncryptMessageV21 N_QuorDecryptMessageV21"
listed=$(sed -n 's/^ \([A-Za-z_0-9]*\)@Base .*/\1/p' "$WORK/control/symbols" | sort)
[ "$listed" = "$(printf '%s\n' $functions | sort)" ] || fail "the symbols file lists: $listed"
grep -qx 'libquorcryptapiv21 2 libquorcryptapiv21-2 (>= 2.1)' "$WORK/control/shlibs" ||
  fail "shlibs: $(cat "$WORK/control/shlibs")"
grep -q 'activate-noawait ldconfig' "$WORK/control/triggers" || fail "no ldconfig trigger"

ROOT="$WORK/root"
for p in libquorcryptapiv21-2 libquorcryptapiv21-dev quorcrypt-tools python3-quorcrypt; do
  dpkg-deb -x "$(deb $p)" "$ROOT"
  [ -f "$ROOT/usr/share/doc/$p/copyright" ] || fail "$p has no copyright file"
done
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
LIBDIR="$ROOT/usr/lib/$MULTIARCH"
[ -f "$LIBDIR/libquorcryptapiv21.so.2" ] || fail "the library is not in /usr/lib/$MULTIARCH"
for f in usr/bin/quorcrypt usr/bin/kvtcard; do
  file -b "$ROOT/$f" | grep -q ', stripped' || fail "$f is not stripped"
done
for page in quorcrypt kvtcard; do
  [ -f "$ROOT/usr/share/man/man1/$page.1.gz" ] || fail "no compressed man page $page.1"
done
[ -f "$ROOT/usr/share/bash-completion/completions/quorcrypt" ] || fail "no bash completion"
# The Python module: where Debian's python3 finds it, for every Python 3, needing the library.
PY="$ROOT/usr/lib/python3/dist-packages/quorcrypt"
[ -f "$PY/__init__.py" ] && [ -f "$PY/py.typed" ] || fail "python3-quorcrypt has no module in $PY"
! find "$ROOT/usr/lib/python3" -name '*.pyc' | grep -q . || fail "python3-quorcrypt ships bytecode"
depends=$(dpkg-deb -f "$(deb python3-quorcrypt)" Depends)
case $depends in
  *python3*libquorcryptapiv21-2*|*libquorcryptapiv21-2*python3*) ;;
  *) fail "python3-quorcrypt depends on: $depends" ;;
esac
[ "$(dpkg-deb -f "$(deb python3-quorcrypt)" Architecture)" = all ] || fail "python3-quorcrypt is not arch all"

# The driver service set up by the tools' maintainer scripts. Their text: the users and groups
# made, the socket (not the service, which its first connection starts) enabled and started where
# systemd runs, stopped on remove and disabled on purge, the card's rule applied to the card's own
# PCI function, and no user or group removed (people stay in quorcrypt across a reinstall).
mkdir "$WORK/tools-control"
dpkg-deb -e "$(deb quorcrypt-tools)" "$WORK/tools-control"
has() { grep -qF -- "$2" "$WORK/tools-control/$1" || fail "the $1 lacks: $2"; }
has postinst 'systemd-sysusers ${DPKG_ROOT:+--root="$DPKG_ROOT"} kvtdevd.conf'
has postinst "deb-systemd-helper enable 'kvtdevd.socket'"
has postinst "deb-systemd-invoke \$_dh_action 'kvtdevd.socket'"
has postinst 'udevadm control --reload'
has postinst 'udevadm trigger --action=add --subsystem-match=pci --attr-match=vendor=0x10e8'
has prerm "deb-systemd-invoke stop 'kvtdevd.socket'"
has postrm "deb-systemd-helper purge 'kvtdevd.socket'"
! grep -q 'kvtdevd\.service' "$WORK/tools-control/postinst" || fail "the postinst starts the service"
! grep -qE 'userdel|groupdel|deluser|delgroup' "$WORK/tools-control/postrm" ||
  fail "the postrm removes a user or group"
dpkg-deb -f "$(deb quorcrypt-tools)" Depends | grep -q 'systemd-sysusers' ||
  fail "quorcrypt-tools does not depend on a systemd-sysusers"
for f in lib/systemd/system/kvtdevd.socket lib/systemd/system/kvtdevd.service \
  usr/lib/sysusers.d/kvtdevd.conf lib/udev/rules.d/60-kvtdev.rules usr/sbin/kvtdevd; do
  [ -f "$ROOT/$f" ] || fail "quorcrypt-tools has no /$f"
done

# The scripts run as dpkg runs them for a root being installed (DPKG_ROOT): systemd-sysusers and
# deb-systemd-helper work inside the scratch root; systemctl, deb-systemd-invoke and udevadm,
# which would act on this machine, are stand-ins. The users and groups the units and the udev rule
# name exist after configure; a purge disables the socket and keeps them.
mkdir -p "$ROOT/etc" "$WORK/stubs"
for tool in systemctl deb-systemd-invoke udevadm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/stub-calls"\n' "$tool" "$WORK" >"$WORK/stubs/$tool"
  chmod +x "$WORK/stubs/$tool"
done
maintscript() {
  DPKG_ROOT="$ROOT" DPKG_MAINTSCRIPT_PACKAGE=quorcrypt-tools DPKG_MAINTSCRIPT_NAME=$1 \
    PATH="$WORK/stubs:$PATH" sh "$WORK/tools-control/$1" "$2" >>"$WORK/maintscripts.log" 2>&1 ||
    { cat "$WORK/maintscripts.log"; fail "the $1 $2 fails"; }
}
maintscript postinst configure
unit() { sed -n "s/^$2=//p" "$ROOT/lib/systemd/system/kvtdevd.$1"; }
rule_group=$(sed -n 's/.*RUN+="[^"]*chgrp \([a-z]*\) .*/\1/p' "$ROOT/lib/udev/rules.d/60-kvtdev.rules")
for group in "$(unit socket SocketGroup)" "$(unit service Group)" "$rule_group"; do
  [ -n "$group" ] && grep -q "^$group:" "$ROOT/etc/group" || fail "no group '$group' made"
done
grep -q "^$(unit service User):[^:]*:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin\$" \
  "$ROOT/etc/passwd" || fail "no user '$(unit service User)' made: $(cat "$ROOT/etc/passwd")"
WANTS="$ROOT/etc/systemd/system/sockets.target.wants/kvtdevd.socket"
[ -L "$WANTS" ] || fail "the socket is not enabled"
maintscript prerm remove
maintscript postrm remove
[ -L "$WANTS" ] || fail "a remove disables the socket"
maintscript postrm purge
[ ! -e "$WANTS" ] && [ ! -L "$WANTS" ] || fail "a purge leaves the socket enabled"
grep -q "^$(unit socket SocketGroup):" "$ROOT/etc/group" || fail "a purge removes the socket's group"

# The installed tools: a card issued and served, a text sealed and opened.
PID_FILE="$WORK/serve.pid"
trap '[ -f "$PID_FILE" ] && kill "$(cat "$PID_FILE")" 2>/dev/null || true' EXIT
"$ROOT/usr/bin/kvtcard" issue --group "$WORK/g.keys" --out "$WORK/card.img" --identity deb >/dev/null
"$ROOT/usr/bin/kvtcard" serve --background --image "$WORK/card.img" --socket "$WORK/card.sock" \
  --pid-file "$PID_FILE" >/dev/null
export KVTDEV_SOCKET="$WORK/card.sock"
"$ROOT/usr/bin/quorcrypt" info >/dev/null || fail "the installed quorcrypt does not reach the card"
printf hello >"$WORK/hello.txt"
"$ROOT/usr/bin/quorcrypt" seal "$WORK/hello.txt" "$WORK/hello.sealed"
"$ROOT/usr/bin/quorcrypt" open "$WORK/hello.sealed" "$WORK/hello.opened" 2>/dev/null
cmp -s "$WORK/hello.txt" "$WORK/hello.opened" || fail "the installed tools do not open what they seal"

# The README's example against the installed development package, loading the installed library.
PC_PATH="$LIBDIR/pkgconfig"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$WORK/example-pc" "$SRC/quorcryptapiv21/example.c" \
  $(PKG_CONFIG_PATH="$PC_PATH" pkg-config --cflags --libs quorcryptapiv21)
LD_LIBRARY_PATH="$LIBDIR" "$WORK/example-pc" >"$WORK/example-pc.out" || fail "the example fails"
mkdir "$WORK/cmake-example"
cat >"$WORK/cmake-example/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(quorcryptapiv21 CONFIG REQUIRED)
add_executable(example "$SRC/quorcryptapiv21/example.c")
target_link_libraries(example PRIVATE quorcryptapiv21::quorcryptapiv21)
CMAKE
cmake -S "$WORK/cmake-example" -B "$WORK/cmake-example/build" -DCMAKE_PREFIX_PATH="$ROOT/usr" \
  >/dev/null
cmake --build "$WORK/cmake-example/build" >/dev/null
LD_LIBRARY_PATH="$LIBDIR" "$WORK/cmake-example/build/example" >"$WORK/example-cmake.out"
# The library and the tool seal "hello" alike: sealing is deterministic.
tr -d '\n' <"$WORK/hello.sealed" >"$WORK/tool.out"
for build in pc cmake; do
  [ "$(cat "$WORK/example-$build.out")" = "$(cat "$WORK/tool.out")" ] ||
    fail "the example built with $build printed $(cat "$WORK/example-$build.out")"
done
# The README's Python example with the installed module and library: it opens what the tool
# sealed, and the tool opens what it sealed.
PYTHONPATH="$ROOT/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$LIBDIR" python3 -c '
import sys, quorcrypt
with quorcrypt.Card(key_set=1) as card:
    plain, sender = card.open(open(sys.argv[1]).read())
    assert plain == b"hello", plain
    sys.stdout.write(card.seal(b"from python"))
' "$WORK/hello.sealed" >"$WORK/python.sealed" || fail "the installed Python module fails"
"$ROOT/usr/bin/quorcrypt" open "$WORK/python.sealed" 2>/dev/null | grep -qx "from python" ||
  fail "the tool does not open what the installed module sealed"
echo "debian package test: built, lintian-clean, unpacked; the installed tools, module and example agree"
