# Shell helpers of driver/wine-install and driver/wine-uninstall: the KvtDev service of the
# current Wine prefix, through Wine's sc and reg. Sourced, not run.

# The loader that runs sc and reg: in a 64-bit prefix the 64-bit one (Debian's wine runs them as
# 32-bit programs, and a kernel service that a 32-bit sc creates is marked as a WoW64 service,
# which Wine starts in its 32-bit driver host, where an x86-64 driver is not found).
if grep -q '^#arch=win64' "$PREFIX/system.reg" 2>/dev/null; then
  WINE_SYSTEM=${WINE64:-/usr/lib/wine/wine64}
else
  WINE_SYSTEM=wine
fi

SERVICE_KEY='HKLM\System\CurrentControlSet\Services\KvtDev'
PARAMETERS_KEY='HKLM\System\CurrentControlSet\Services\KvtDev\Parameters'

# The service's state: NONE when it is not installed, else RUNNING, STOPPED, START_PENDING...
service_state() {
  output=$($WINE_SYSTEM sc query KvtDev 2>/dev/null | tr -d '\r') || { echo NONE; return; }
  state=$(printf '%s\n' "$output" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p')
  echo "${state:-NONE}"
}

# Waits up to about 10 s for the service to reach state $1; status 0 when it did.
wait_state() {
  tries=0
  while [ "$(service_state)" != "$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || return 1
    sleep 0.2
  done
}

# reg_set KEY NAME TYPE DATA
reg_set() {
  $WINE_SYSTEM reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1 || die "cannot set $1\\$2"
}
