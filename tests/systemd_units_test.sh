#!/bin/sh
# The driver service's systemd units as systemd-analyze verify reads them, with the service's
# program the one just built. A warning about either unit fails the test as an error does.
# Skipped (status 77) where systemd is not installed.
#   systemd_units_test.sh SOURCE_DIR BUILD_DIR
set -eu
SRC=$1
BUILD=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: the units are not checked"
  exit 77
fi
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$BUILD/kvtdevd|" "$BUILD/systemd/kvtdevd.service" \
  >"$DIR/kvtdevd.service"
cp "$SRC/service/systemd/kvtdevd.socket" "$DIR/"
grep -q "^ExecStart=$BUILD/kvtdevd " "$DIR/kvtdevd.service" || { echo "no ExecStart line"; exit 1; }
# The unit's Documentation= names the man page: the one built here when scdoc made it.
MAN=--man=no
if [ -f "$BUILD/man/man8/kvtdevd.8" ]; then
  mkdir -p "$DIR/man/man8"
  cp "$BUILD/man/man8/kvtdevd.8" "$DIR/man/man8/"
  MAN=--man=yes
fi
status=0
MANPATH="$DIR/man" systemd-analyze verify "$MAN" "$DIR/kvtdevd.socket" "$DIR/kvtdevd.service" \
  >"$DIR/verify.log" 2>&1 || status=$?
cat "$DIR/verify.log"
[ "$status" -eq 0 ] || { echo "systemd-analyze verify: status $status"; exit 1; }
if grep -q kvtdevd "$DIR/verify.log"; then
  echo "systemd-analyze verify warns about the units"
  exit 1
fi
echo "kvtdevd.socket and kvtdevd.service verified"
