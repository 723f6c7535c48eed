#!/usr/bin/env bash
# One netlab case: three bootstrap nodes on boot1..3, a listener on peer2 and a connector on peer1
# that dials it by key and exchanges a ping; with "fail", the connector must fail cleanly instead.
#
#   netlab_case.sh NETLAB_SCRIPT NETLAB_PEER_BINARY TOPOLOGY connect|fail LOG_DIR
#
# Exit 0 as expected, 1 otherwise, 77 skipped (not root, or nftables missing).
set -u
NETLAB=$1 BIN=$2 TOPO=$3 EXPECT=$4 LOGS=$5
if [ "$(id -u)" != 0 ]; then echo "netlab needs root: skipped"; exit 77; fi
if ! command -v nft >/dev/null || ! command -v ip >/dev/null; then echo "nftables or iproute2 missing: skipped"; exit 77; fi
NL=(bash "$NETLAB")
mkdir -p "$LOGS"
"${NL[@]}" up "$TOPO" >"$LOGS/$TOPO-up.log" 2>&1 || { cat "$LOGS/$TOPO-up.log"; exit 1; }

BOOT=198.51.100.11:49737,198.51.100.12:49737,198.51.100.13:49737
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

for b in boot1 boot2 boot3; do
  "${NL[@]}" exec "$b" timeout 150 "$BIN" bootstrap --seed "90${b#boot}" --port 49737 --bootstrap "$BOOT" \
    --seconds 140 >"$LOGS/$TOPO-$b.log" 2>&1 &
  pids+=($!)
done
# Bootstrap nodes are long-lived: give them the time to claim their ids before peers come.
sleep 2
"${NL[@]}" exec peer2 timeout 120 "$BIN" listen --seed 2 --bootstrap "$BOOT" --seconds 110 \
  >"$LOGS/$TOPO-peer2.log" 2>"$LOGS/$TOPO-peer2.err" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q '^ready' "$LOGS/$TOPO-peer2.log" && break
  sleep 0.1
done
if ! grep -q '^ready' "$LOGS/$TOPO-peer2.log"; then
  echo "$TOPO: the listener never became ready"; cat "$LOGS/$TOPO-peer2.err" | tail -20; exit 1
fi

args=(connect --seed 1 --remote-seed 2 --bootstrap "$BOOT" --timeout-ms 40000)
[ "$EXPECT" = fail ] && args+=(--expect-fail)
start=$(date +%s%N)
"${NL[@]}" exec peer1 timeout 90 "$BIN" "${args[@]}" >"$LOGS/$TOPO-peer1.log" 2>"$LOGS/$TOPO-peer1.err"
rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 0.3
echo "$TOPO: connector (peer1): $(cat "$LOGS/$TOPO-peer1.log") [${took} ms in all, exit $rc]"
echo "$TOPO: listener (peer2): $(grep '^connected' "$LOGS/$TOPO-peer2.log" | head -1)"
if [ $rc -ne 0 ]; then tail -30 "$LOGS/$TOPO-peer1.err"; fi
exit $rc
