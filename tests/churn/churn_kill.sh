#!/usr/bin/env bash
# A member killed with SIGKILL is reported gone by the others within the stream time-out, once,
# and the survivors' own connection is untouched. Loopback processes: a bootstrap node and three
# swarm members (netlab_swarm); member 3 is killed once all three are connected.
#
#   churn_kill.sh NETLAB_SWARM_BINARY LOG_DIR busy|idle
#
# busy: members send each other numbered reliable messages every 100 ms, so the killed member's
#       data goes unacknowledged at once: the bound is the dead-peer time-out, 20 s.
# idle: no traffic but the keepalive (10 s), whose HEARTBEAT then waits the 20 s: bound 30 s.
# Three seconds of slack are allowed for scheduling on a loaded machine.
set -u
BIN=$1 LOGS=$2 MODE=$3
case "$MODE" in
  busy) bound_ms=20000 quiet=() ;;
  idle) bound_ms=30000 quiet=(--quiet) ;;
  *) echo "mode busy or idle"; exit 2 ;;
esac
slack_ms=3000
mkdir -p "$LOGS"
L=$LOGS/kill-$MODE
source "$(dirname "${BASH_SOURCE[0]}")/../netlab/lib.sh"
trap stop_pids EXIT

now_ms() { date +%s%3N; }

timeout 90 "$BIN" bootstrap --port 0 --seed 911 --seconds 80 >"$L-boot.log" 2>"$L-boot.err" &
pids+=($!)
wait_for '^bootstrap port=' 100 "$L-boot.log" || { echo "no bootstrap node"; exit 1; }
BOOT=127.0.0.1:$(sed -n 's/^bootstrap port=//p' "$L-boot.log")
topic="kill-$MODE-$$"
for s in 1 2 3; do
  timeout 85 "$BIN" member --seed "$s" --members 3 --topic "$topic" --bootstrap "$BOOT" --seconds 75 "${quiet[@]}" \
    >"$L-m$s.log" 2>"$L-m$s.err" &
  pids+=($!)
done
for s in 1 2 3; do
  others=$(seq 1 3 | grep -vx "$s" | paste -sd,)
  wait_for "^status .* connected=$others\$" 300 "$L-m$s.log" || { echo "member $s never met the others"; tail -5 "$L-m$s.err"; exit 1; }
done
# Long enough for the idle streams to have nothing in flight.
[ "$MODE" = idle ] && sleep 2

victim=$(sed -n 's/^pid=//p' "$L-m3.log")
killed=$(now_ms)
kill -9 "$victim"
for s in 1 2; do
  if ! wait_for '^down seed=3 ' $(( (bound_ms + slack_ms) / 100 + 20 )) "$L-m$s.log"; then
    echo "$MODE: member $s never reported the killed member gone"; exit 1
  fi
done
fail=0
for s in 1 2; do
  t=$(sed -n 's/^down seed=3 t=\([0-9]*\).*/\1/p' "$L-m$s.log" | head -1)
  took=$((t - killed))
  echo "$MODE: member $s reported the killed member gone after ${took} ms (bound ${bound_ms} ms)"
  [ "$took" -le $((bound_ms + slack_ms)) ] || { echo "$MODE: too late"; fail=1; }
  [ "$(grep -c '^down seed=3 ' "$L-m$s.log")" = 1 ] || { echo "$MODE: reported more than once"; fail=1; }
done
sleep 1.5  # one more status line from each survivor
for pair in 1:2 2:1; do
  s=${pair%:*} o=${pair#*:}
  grep -q "^down seed=$o " "$L-m$s.log" && { echo "$MODE: member $s lost member $o"; fail=1; }
  tail -n 1 "$L-m$s.log" | grep -q "connected=$o\$" || { echo "$MODE: member $s no longer connected to $o"; fail=1; }
done
for s in 1 2; do
  kill "$(sed -n 's/^pid=//p' "$L-m$s.log")"
done
for s in 1 2; do
  wait_for '^summary ' 50 "$L-m$s.log" || { echo "member $s did not stop"; fail=1; continue; }
  summary=$(grep '^summary ' "$L-m$s.log")
  echo "$MODE: $summary"
  case "$summary" in *" gaps=0 "*) ;; *) echo "$MODE: reliable messages lost or reordered"; fail=1 ;; esac
done
exit $fail
