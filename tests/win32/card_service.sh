# Sourced by the Windows suite's shell tests: a work directory removed at the end, and the
# Linux simulator serving a copy of a card image in it.
#   work_dir TAG              sets WORK to a fresh directory, removed with the service on exit
#   serve_card HOST IMAGE     serves a copy of IMAGE on $WORK/card.sock with $HOST/kvtcard; the
#                             Linux tools started afterwards wait for it without a time-out
WORK="" SERVER=""
stop_all() {
  [ -z "$SERVER" ] || { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; }
  [ -z "$WORK" ] || rm -rf "$WORK"
}
work_dir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/quor-$1.XXXXXX")
  trap stop_all EXIT INT TERM
}
serve_card() {
  # Linux tools reach the served card through the device client, each of whose requests gives up
  # after KVTDEV_TIMEOUT_MS (5 s by default). On a loaded machine the simulator can be kept off
  # the processor that long, and a tool then fails for want of processor time, not for anything
  # these tests compare: their tools wait as long as a test may run.
  export KVTDEV_TIMEOUT_MS=600000
  cp "$2" "$WORK/served.img"
  chmod 600 "$WORK/served.img"
  "$1/kvtcard" serve --image "$WORK/served.img" --socket "$WORK/card.sock" >"$WORK/serve.log" 2>&1 &
  SERVER=$!
  i=0
  while [ ! -S "$WORK/card.sock" ]; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "the simulator did not come up"; cat "$WORK/serve.log"; exit 1; }
    sleep 0.1
  done
}
