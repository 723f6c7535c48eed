# Pieces shared by the netlab and process test scripts; sourced, not run.

# Exits 77 (skipped) unless netlab can run here: root, nftables and iproute2.
netlab_require() {
  if [ "$(id -u)" != 0 ]; then echo "netlab needs root: skipped"; exit 77; fi
  if ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
    echo "nftables or iproute2 missing: skipped"; exit 77
  fi
}

# Background processes a script started, in `pids`; stop_pids ends and reaps them (for an EXIT trap).
pids=()
stop_pids() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}

# wait_for PATTERN TENTHS FILE: true once a line of FILE matches PATTERN, false after TENTHS
# tenths of a second.
wait_for() {
  for _ in $(seq 1 "$2"); do
    grep -q "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The lab's three public nodes, which bootstrap and relay.
LAB_BOOT=198.51.100.11:49737,198.51.100.12:49737,198.51.100.13:49737
LAB_CLI_BOOT=(--bootstrap 198.51.100.11:49737 --bootstrap 198.51.100.12:49737 --bootstrap 198.51.100.13:49737)

# start_lab_bootstrap NETLAB_PEER_BINARY SECONDS LOG_PREFIX: a bootstrap and relay node on each of
# boot1..3 (inside netlab, through the array NL), logs LOG_PREFIX-bootN.log.
start_lab_bootstrap() {
  local bin=$1 seconds=$2 prefix=$3 b
  for b in boot1 boot2 boot3; do
    "${NL[@]}" exec "$b" timeout $((seconds + 10)) "$bin" bootstrap --seed "90${b#boot}" --port 49737 \
      --bootstrap "$LAB_BOOT" --seconds "$seconds" --relay >"$prefix-$b.log" 2>&1 &
    pids+=($!)
  done
}

# share_in_lab HOST CLI FILE STORE SECONDS LOG: the tool serves FILE from HOST for SECONDS; sets
# `hash` to the content hash it prints, or returns false (with the log's tail) if it never does.
share_in_lab() {
  local host=$1 cli=$2 file=$3 store=$4 seconds=$5 log=$6
  "${NL[@]}" exec "$host" timeout $((seconds + 10)) "$cli" share "$file" --store "$store" --duration "$seconds" \
    --json "${LAB_CLI_BOOT[@]}" >"$log" 2>&1 &
  pids+=($!)
  hash=""
  for _ in $(seq 1 600); do
    hash=$(sed -n 's/.*"hash": *"\([0-9a-f]\{64\}\)".*/\1/p' "$log" | head -1)
    [ -n "$hash" ] && return 0
    sleep 0.1
  done
  echo "the share never started"; tail -20 "$log"
  return 1
}
