#!/bin/sh
# Starts instrument-sim in a private folder, lets the C caller write a file
# through libromfeed.so, stops the instrument and compares its flash.
#   run_dlopen_caller.sh CALLER LIBRARY INSTRUMENT-SIM
set -eu
caller=$1 library=$2 simulator=$3
dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
METERIO_SIM_DIR=$dir/sim
METERIO_TRANSPORTS=sim
export METERIO_SIM_DIR METERIO_TRANSPORTS

"$simulator" --dir "$dir/sim" --serial CCALLER1 --flash-out "$dir/flash.bin" </dev/null >"$dir/sim.log" 2>&1 &
pid=$!
tries=0
until [ -S "$dir/sim/CCALLER1.sock" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then echo "instrument-sim did not start" >&2; cat "$dir/sim.log" >&2; exit 1; fi
  sleep 0.1
done

head -c 70000 /dev/urandom >"$dir/data.bin"
"$caller" "$library" CCALLER1 "$dir/data.bin" 0x3000

kill -TERM "$pid"
wait "$pid" || true
pid=
cmp -n 70000 -i 0:12288 "$dir/data.bin" "$dir/flash.bin"
echo "flash holds the file at 0x3000"
