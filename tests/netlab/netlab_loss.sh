#!/usr/bin/env bash
# Loss on the path: pair-consistent with PERCENT % of the packets dropped at each NAT router, both
# ways (so about twice that end to end). Three bootstrap nodes on boot1..3; peer1 connects to
# peer2 by key and exchanges a ping (netlab_peer; up to three tries); then the corvane tool shares SIZE MiB of random
# bytes on peer2 and fetches them on peer1, and the copy's SHA-256 must match.
#
#   netlab_loss.sh NETLAB_SCRIPT NETLAB_PEER_BINARY CLI LOG_DIR [SIZE_MIB [PERCENT [FETCH_TIMEOUT_S]]]
#
# Prints the connection's time and path and the fetch's time and throughput. Exit 0 intact, 1
# otherwise, 77 skipped (not root, or nftables missing).
set -u
NETLAB=$1 BIN=$2 CLI=$3 LOGS=$4 SIZE_MIB=${5:-64} PERCENT=${6:-5} FETCH_TIMEOUT=${7:-240}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
netlab_require
NL=(bash "$NETLAB")
NAME=loss-$PERCENT-$SIZE_MIB
mkdir -p "$LOGS"
"${NL[@]}" up pair-consistent >"$LOGS/$NAME-up.log" 2>&1 || { cat "$LOGS/$NAME-up.log"; exit 1; }

dir=$(mktemp -d)
cleanup() {
  stop_pids
  # The same topology is reused by later cases: leave it without loss.
  "${NL[@]}" loss nat1 0 >/dev/null 2>&1
  "${NL[@]}" loss nat2 0 >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
for nat in nat1 nat2; do
  "${NL[@]}" loss "$nat" "$PERCENT" >>"$LOGS/$NAME-up.log" 2>&1 || { echo "netlab loss $nat failed"; exit 1; }
done
total=$((FETCH_TIMEOUT + 120))

BOOT=$LAB_BOOT
start_lab_bootstrap "$BIN" "$total" "$LOGS/$NAME"
sleep 3
"${NL[@]}" exec peer2 timeout 90 "$BIN" listen --seed 2 --bootstrap "$BOOT" --seconds 80 \
  >"$LOGS/$NAME-peer2.log" 2>"$LOGS/$NAME-peer2.err" &
pids+=($!)
wait_for '^ready' 400 "$LOGS/$NAME-peer2.log" || { echo "$NAME: the listener never became ready"; tail -20 "$LOGS/$NAME-peer2.err"; exit 1; }
# Under loss the listener's own announcement may still be on its way to the nodes that hold it
# (a lost request is resent after 2 s), and a lookup that finds no record fails at once with
# "peer not found": like a player, the connector tries again, up to three times 3 s apart.
sleep 3
for try in 1 2 3; do
  "${NL[@]}" exec peer1 timeout 90 "$BIN" connect --seed $((try * 10 + 1)) --remote-seed 2 --bootstrap "$BOOT" \
    --timeout-ms 40000 >"$LOGS/$NAME-peer1.log" 2>"$LOGS/$NAME-peer1.err"
  rc=$?
  echo "$NAME: connection by key under ${PERCENT} % loss per NAT, try $try: $(cat "$LOGS/$NAME-peer1.log") [exit $rc]"
  [ $rc -eq 0 ] && break
  sleep 3
done
[ $rc -eq 0 ] || { tail -30 "$LOGS/$NAME-peer1.err"; exit 1; }

head -c $((SIZE_MIB << 20)) /dev/urandom >"$dir/shared.bin"
want=$(sha256sum "$dir/shared.bin" | cut -d' ' -f1)
share_in_lab peer2 "$CLI" "$dir/shared.bin" "$dir/store2" $((FETCH_TIMEOUT + 50)) "$LOGS/$NAME-share.log" ||
  { echo "$NAME: no share"; exit 1; }
sleep 2
start=$(date +%s%N)
"${NL[@]}" exec peer1 timeout $((FETCH_TIMEOUT + 10)) "$CLI" fetch "$hash" "$dir/fetched.bin" --store "$dir/store1" \
  --timeout "$FETCH_TIMEOUT" "${LAB_CLI_BOOT[@]}" >"$LOGS/$NAME-fetch.log" 2>&1
frc=$?
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
got=$(sha256sum "$dir/fetched.bin" 2>/dev/null | cut -d' ' -f1)
if [ $frc -ne 0 ] || [ "$got" != "$want" ]; then
  echo "$NAME: the overlay fetch failed (exit $frc, after ${took_ms} ms)"; tail -20 "$LOGS/$NAME-fetch.log"; exit 1
fi
rate=$(awk -v b=$((SIZE_MIB << 20)) -v ms="$took_ms" 'BEGIN { printf "%.2f", b / 1048576 / (ms / 1000) }')
echo "$NAME: fetched ${SIZE_MIB} MiB intact (sha256 $want) in ${took_ms} ms, ${rate} MiB/s, under ${PERCENT} % loss per NAT"
echo "$NAME: $(grep -v '^{' "$LOGS/$NAME-fetch.log" | tail -1)"
exit 0
