#!/usr/bin/env bash
# One netlab case: three bootstrap nodes on boot1..3 (which also relay), a listener on peer2 and a
# connector on peer1 that dials it by key and exchanges a ping; with "fail", the connector must
# fail cleanly instead.
#
#   netlab_case.sh NETLAB_SCRIPT NETLAB_PEER_BINARY TOPOLOGY connect|fail LOG_DIR [VARIANT [CLI]]
#
# VARIANT:
#   plain        (default) as above
#   force-relay  both peers connect only through a relay: both must report the path "relayed", and
#                neither may have learnt any host of the other (every host it saw is a relay's)
#   relayed      the path must be "relayed" on both sides; then, when CLI (the corvane tool) is
#                given, a file shared on peer2 is fetched on peer1 and compared
#
# Exit 0 as expected, 1 otherwise, 77 skipped (not root, or nftables missing).
set -u
NETLAB=$1 BIN=$2 TOPO=$3 EXPECT=$4 LOGS=$5 VARIANT=${6:-plain} CLI=${7:-}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
netlab_require
NL=(bash "$NETLAB")
NAME=$TOPO-$VARIANT
mkdir -p "$LOGS"
"${NL[@]}" up "$TOPO" >"$LOGS/$NAME-up.log" 2>&1 || { cat "$LOGS/$NAME-up.log"; exit 1; }

RELAYS="198.51.100.11 198.51.100.12 198.51.100.13"
BOOT=$LAB_BOOT
trap stop_pids EXIT

start_lab_bootstrap "$BIN" 160 "$LOGS/$NAME"
# Bootstrap nodes are long-lived: give them the time to claim their ids (and announce the relay
# topic) before peers come.
sleep 3
force=()
[ "$VARIANT" = force-relay ] && force=(--force-relay)
"${NL[@]}" exec peer2 timeout 150 "$BIN" listen --seed 2 --bootstrap "$BOOT" --seconds 140 "${force[@]}" \
  >"$LOGS/$NAME-peer2.log" 2>"$LOGS/$NAME-peer2.err" &
pids+=($!)
if ! wait_for '^ready' 300 "$LOGS/$NAME-peer2.log"; then
  echo "$NAME: the listener never became ready"; tail -20 "$LOGS/$NAME-peer2.err"; exit 1
fi

args=(connect --seed 1 --remote-seed 2 --bootstrap "$BOOT" --timeout-ms 40000 "${force[@]}")
[ "$EXPECT" = fail ] && args+=(--expect-fail)
start=$(date +%s%N)
"${NL[@]}" exec peer1 timeout 90 "$BIN" "${args[@]}" >"$LOGS/$NAME-peer1.log" 2>"$LOGS/$NAME-peer1.err"
rc=$?
took=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 0.3
connector=$(cat "$LOGS/$NAME-peer1.log")
listener=$(grep '^connected' "$LOGS/$NAME-peer2.log" | head -1)
echo "$NAME: connector (peer1): $connector [${took} ms in all, exit $rc]"
echo "$NAME: listener (peer2): $listener"
if [ $rc -ne 0 ]; then tail -30 "$LOGS/$NAME-peer1.err"; exit $rc; fi
[ "$EXPECT" = fail ] && exit 0

# Both sides went through a relay.
if [ "$VARIANT" != plain ]; then
  for side in "$connector" "$listener"; do
    case "$side" in
      *path=relayed*) ;;
      *) echo "$NAME: expected the path 'relayed' on both sides"; exit 1 ;;
    esac
  done
fi

# Every host a hidden side's counterpart learnt is a relay's.
if [ "$VARIANT" = force-relay ]; then
  for side in "$connector" "$listener"; do
    seen=${side##*seen=}
    for host in ${seen//,/ }; do
      case " $RELAYS " in
        *" $host "*) ;;
        *) echo "$NAME: a peer learnt $host, which is not a relay"; exit 1 ;;
      esac
    done
  done
  echo "$NAME: neither peer learnt a host of the other"
fi

# An overlay fetch through the same kind of path, with the command-line tool.
if [ "$VARIANT" = relayed ] && [ -n "$CLI" ]; then
  dir=$(mktemp -d)
  head -c 3000000 /dev/urandom >"$dir/shared.bin"
  if ! share_in_lab peer2 "$CLI" "$dir/shared.bin" "$dir/store2" 90 "$LOGS/$NAME-share.log"; then
    echo "$NAME: no share"; rm -rf "$dir"; exit 1
  fi
  sleep 2
  "${NL[@]}" exec peer1 timeout 80 "$CLI" fetch "$hash" "$dir/fetched.bin" --store "$dir/store1" --timeout 70 \
    "${LAB_CLI_BOOT[@]}" >"$LOGS/$NAME-fetch.log" 2>&1
  frc=$?
  if [ $frc -ne 0 ] || ! cmp -s "$dir/shared.bin" "$dir/fetched.bin"; then
    echo "$NAME: the overlay fetch failed (exit $frc)"; tail -20 "$LOGS/$NAME-fetch.log"; rm -rf "$dir"; exit 1
  fi
  echo "$NAME: fetched 3000000 bytes intact: $(tail -1 "$LOGS/$NAME-fetch.log")"
  rm -rf "$dir"
fi
exit 0
