#!/usr/bin/env bash
# Churn in a swarm: netlab `many N` (every node public), three bootstrap nodes on boot1..3 and one
# swarm member (netlab_swarm) on each node1..N, all on one topic. Once every member is connected
# to every other, a third of them leave (stopped with SIGTERM, or KILLED of them killed with
# SIGKILL), and a few seconds later they rejoin with the same keys. Checks:
#   - no member that stayed ever loses another that stayed;
#   - after the rejoin every member is connected to every other again;
#   - a fresh node (the prober, on boot1) finds all N members by topic and connects to each of
#     them by key;
#   - no reliable message between members was lost or reordered (each member's summary).
#
#   netlab_churn.sh NETLAB_SCRIPT NETLAB_SWARM_BINARY LOG_DIR [N [LEAVERS [KILLED]]]
#
# Defaults: N = 20, LEAVERS = a third of N, KILLED = 0. A killed member's old connections live on
# at the others until their streams time out (20 s with traffic), and until then its new
# connections are not taken, so KILLED > 0 makes the rejoin take that much longer. Even after a
# clean leave a few pairs take one connection time-out (30 s) and a retry to meet again: a member
# that retried the departed session within 3 s of the rejoin keeps that attempt (it has the
# greater key, and the attempt is too young to count as stuck) and turns away the new session's,
# and both attempts then run into the time-out; so the rejoin is given 120 s.
#
# Exit 0 as expected, 1 otherwise, 77 skipped (not root, or nftables missing).
set -u
NETLAB=$1 BIN=$2 LOGS=$3 N=${4:-20} LEAVE=${5:-} KILLED=${6:-0}
[ -n "$LEAVE" ] || LEAVE=$(( (N + 2) / 3 ))
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
netlab_require
NL=(bash "$NETLAB")
NAME=churn-$N
L=$LOGS/$NAME
mkdir -p "$LOGS"
rm -f "$L"-*.log "$L"-*.err
"${NL[@]}" up many "$N" >"$L-up.log" 2>&1 || { cat "$L-up.log"; exit 1; }

trap stop_pids EXIT
now_ms() { date +%s%3N; }
member_pid() { sed -n 's/^pid=//p' "$L-m$1.log" | tail -1; }
# Members connected to s, from its latest status line.
connected_of() { grep '^status ' "$L-m$1.log" | tail -1 | sed 's/.*connected=//'; }
others_of() { seq 1 "$N" | grep -vx "$1" | paste -sd,; }
# Waits up to $1 seconds until every member in $2.. shows every other member connected.
wait_full_mesh() {
  local bound=$1 s missing
  shift
  for _ in $(seq 1 $((bound * 2))); do
    missing=0
    for s in "$@"; do
      [ "$(connected_of "$s")" = "$(others_of "$s")" ] || { missing=1; break; }
    done
    [ $missing = 0 ] && return 0
    sleep 0.5
  done
  return 1
}
start_member() {  # seed, log suffix
  "${NL[@]}" exec "node$1" timeout 300 "$BIN" member --seed "$1" --members "$N" --topic "churn-$N" --bootstrap "$BOOT" \
    --seconds 280 >>"$L-m$1.log" 2>>"$L-m$1.err" &
  pids+=($!)
}

BOOT=$LAB_BOOT
for b in boot1 boot2 boot3; do
  "${NL[@]}" exec "$b" timeout 320 "$BIN" bootstrap --seed "90${b#boot}" --port 49737 --bootstrap "$BOOT" \
    --seconds 300 >"$L-$b.log" 2>&1 &
  pids+=($!)
done
sleep 3
all=$(seq 1 "$N")
stay=$(seq 1 $((N - LEAVE)))
leavers=$(seq $((N - LEAVE + 1)) "$N")
t0=$(now_ms)
for s in $all; do start_member "$s"; done
if ! wait_full_mesh 90 $all; then
  echo "$NAME: the swarm never formed"; for s in $all; do echo "member $s: $(connected_of "$s")"; done; exit 1
fi
formed=$(( $(now_ms) - t0 ))
echo "$NAME: $N members fully connected ($((N * (N - 1) / 2)) pairs) after ${formed} ms"

half=$(( LEAVE - KILLED ))
i=0
t1=$(now_ms)
for s in $leavers; do
  if [ $i -lt $half ]; then kill -TERM "$(member_pid "$s")"; else kill -KILL "$(member_pid "$s")"; fi
  i=$((i + 1))
done
echo "$NAME: $LEAVE members left ($half with SIGTERM, $((LEAVE - half)) with SIGKILL): $(echo $leavers)"
sleep 5
for s in $leavers; do echo "--- rejoin" >>"$L-m$s.log"; start_member "$s"; done
t2=$(now_ms)
if ! wait_full_mesh 120 $all; then
  echo "$NAME: the swarm never re-formed"; for s in $all; do echo "member $s: $(connected_of "$s")"; done; exit 1
fi
reformed=$(( $(now_ms) - t2 ))
echo "$NAME: all $N members fully connected again ${reformed} ms after the rejoin ($(( $(now_ms) - t1 )) ms after the leave)"

fail=0
for s in $stay; do
  for o in $stay; do
    [ "$s" = "$o" ] && continue
    grep -q "^down seed=$o " "$L-m$s.log" && { echo "$NAME: member $s lost member $o, which stayed"; fail=1; }
  done
done
[ $fail = 0 ] && echo "$NAME: no member that stayed lost another ($(( (N - LEAVE) * (N - LEAVE - 1) / 2 )) pairs held)"

"${NL[@]}" exec boot1 timeout 90 "$BIN" probe --seed 500 --members "$N" --topic "churn-$N" --bootstrap "$BOOT" \
  --timeout-ms 40000 >"$L-probe.log" 2>"$L-probe.err"
prc=$?
echo "$NAME: $(grep '^probe ' "$L-probe.log") [exit $prc]"
[ $prc = 0 ] || fail=1

for s in $all; do kill -TERM "$(member_pid "$s")" 2>/dev/null; done
for s in $all; do
  ok=0
  for _ in $(seq 1 50); do
    if tail -n 1 "$L-m$s.log" | grep -q '^summary '; then ok=1; break; fi
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "$NAME: member $s did not stop"; fail=1; }
done
sent=0 received=0 gaps=0
for s in $all; do
  while read -r line; do
    for kv in $line; do
      case $kv in
        sent=*) sent=$((sent + ${kv#sent=})) ;;
        received=*) received=$((received + ${kv#received=})) ;;
        gaps=*) gaps=$((gaps + ${kv#gaps=})) ;;
      esac
    done
  done < <(grep '^summary ' "$L-m$s.log")
done
echo "$NAME: reliable messages between members: $sent sent, $received received, $gaps lost or out of order"
[ $gaps = 0 ] || { grep -h '^gap ' "$L"-m*.log | head; fail=1; }
exit $fail
