#!/usr/bin/env bash
# Builds a release tree (build-bench) with the benchmark programs and prints
# one table of the agent's speed and footprint: each row compares figures
# taken in this run (medians of several repetitions). Figures are printed
# beside their goals, never judged.
#
#   bench/run.sh                   full run (about 15 minutes once built)
#   BENCH_QUICK=1 bench/run.sh     fast smoke run (small sizes, 10 s idle)
#   BENCH_IDLE_SECONDS=N           length of the idle window (default 120)
#   BENCH_BUILD_DIR=DIR            build tree (default build-bench)
#
# Everything runs on 127.0.0.1. The peer for the idle footprint is
# zabbix_agentd of the Debian zabbix-agent package, installed here when
# missing and run in the foreground with a minimal configuration (never as
# a system service). The peer for the full inventory is the local inventory
# of the Debian fusioninventory-agent package (fusioninventory-inventory,
# which writes its record to stdout), installed here when missing; its
# service is never started.
set -euo pipefail
cd "$(dirname "$0")/.."

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
  IDLE_SECONDS=${BENCH_IDLE_SECONDS:-10}
  SPAWN_COUNT=30 OUTPUT_REPS=1 NOOP_JOBS=1 SMALL=2000000 LARGE=20000000 INVENTORY_REPS=3 WAKEUP_REPS=3
else
  IDLE_SECONDS=${BENCH_IDLE_SECONDS:-120}
  SPAWN_COUNT=200 OUTPUT_REPS=3 NOOP_JOBS=5 SMALL=20000000 LARGE=200000000 INVENTORY_REPS=5 WAKEUP_REPS=20
fi
case "$IDLE_SECONDS" in '' | *[!0-9]* | 0) echo "BENCH_IDLE_SECONDS must be a positive number" >&2; exit 2 ;; esac
BUILD=${BENCH_BUILD_DIR:-build-bench}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

bash scripts/setup.sh

# --- build -----------------------------------------------------------------
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
echo "== building the release tree $BUILD" >&2
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVRO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "${BENCH_JOBS:-6}" --target zavro_bench zavro_service_linux zavro_bench_line_writer zavro_bench_fast_pauses >/dev/null
BENCH=$PWD/$BUILD/bench/zavro_bench

# --- what only the benchmarks use: curl (the per-action floor), the peer
# agent for the idle footprint, zabbix_agentd of the zabbix-agent package,
# and the peer's local inventory of the fusioninventory-agent package.
missing=()
command -v curl >/dev/null || missing+=(curl)
command -v zabbix_agentd >/dev/null || [ -x /usr/sbin/zabbix_agentd ] || missing+=(zabbix-agent)
command -v fusioninventory-inventory >/dev/null || missing+=(fusioninventory-agent)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}" >&2
  # The packages' services must not start: the peers run only below, on loopback.
  guard=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    guard=1
  fi
  apt_install() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  }
  apt_install || { as_root apt-get update -q >/dev/null && apt_install; } ||
    echo "could not install ${missing[*]}: the rows of their peers say so" >&2
  if [ -n "$guard" ]; then as_root rm -f /usr/sbin/policy-rc.d; fi
fi
PEER_BIN=$(command -v zabbix_agentd || echo /usr/sbin/zabbix_agentd)

# --- clean-up of everything started here -----------------------------------
TMP=$(mktemp -d /tmp/zavro-bench-XXXXXX)
export TMPDIR=$TMP  # the agent roots live here, so their processes can be found
PEER_PID=
BENCH_PID=

descendants() {  # every process below $1
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

cleanup() {
  set +e
  local pids=() pid dir
  [ -n "$BENCH_PID" ] && kill -TERM "$BENCH_PID" 2>/dev/null
  for _ in $(seq 50); do [ -n "$BENCH_PID" ] && kill -0 "$BENCH_PID" 2>/dev/null || break; sleep 0.1; done
  # Whatever is still below this script, or runs in one of its directories.
  pids+=($(descendants $$))
  for dir in /proc/[0-9]*; do
    [[ "$(readlink "$dir/cwd" 2>/dev/null)" == "$TMP"* ]] && pids+=("${dir#/proc/}")
  done
  for pid in "${pids[@]}"; do [ "$pid" != "$$" ] && [ "$pid" != "$BASHPID" ] && kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

run_bench() {  # runs the bench program in the background so a signal reaches the trap at once
  "$BENCH" "$@" >>"$TMP/rows" 2>>"$TMP/bench.err" &
  BENCH_PID=$!
  local rc=0
  wait "$BENCH_PID" || rc=$?
  BENCH_PID=
  if [ "$rc" != 0 ]; then
    echo "zavro_bench $1 failed ($rc):" >&2
    cat "$TMP/bench.err" >&2
    echo "| - | $1: FAILED (exit $rc, see above) | | | | |" >>"$TMP/rows"
  fi
}

start_peer() {
  mkdir -p "$TMP/peer"
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    cat >"$TMP/peer/zabbix_agentd.conf" <<EOF
LogType=file
LogFile=$TMP/peer/zabbix_agentd.log
PidFile=$TMP/peer/zabbix_agentd.pid
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=$port
AllowRoot=1
User=root
EOF
    (cd "$TMP/peer" && exec "$PEER_BIN" -f -c "$TMP/peer/zabbix_agentd.conf") >"$TMP/peer/out" 2>&1 &
    PEER_PID=$!
    sleep 2
    kill -0 "$PEER_PID" 2>/dev/null && return 0
    wait "$PEER_PID" 2>/dev/null || true
    PEER_PID=
  done
  echo "zabbix_agentd did not start:" >&2
  cat "$TMP/peer/out" "$TMP/peer/zabbix_agentd.log" >&2 2>/dev/null || true
  return 1
}

# --- the measurements ------------------------------------------------------
echo "== engine cost per program" >&2
run_bench spawn --count "$SPAWN_COUNT"
echo "== engine throughput and peak RSS" >&2
run_bench output --bytes "$SMALL" --reps "$OUTPUT_REPS"
run_bench output --bytes "$LARGE" --reps "$OUTPUT_REPS"
echo "== the agent against the test server: per-action cost, peak RSS through the agent (about $(((NOOP_JOBS + 4) * 15)) s)" >&2
run_bench agent --noop-jobs "$NOOP_JOBS" --flood-bytes "$SMALL" --flood-bytes "$LARGE"
echo "== idle footprint over $IDLE_SECONDS s" >&2
peer_args=()
if start_peer; then peer_args=(--peer-pid "$PEER_PID" --peer-name zabbix_agentd); fi
run_bench idle --seconds "$IDLE_SECONDS" "${peer_args[@]}"
if [ -n "$PEER_PID" ]; then
  kill "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=
fi

# Each wake-up waits for the service's sleep on the wake event: the main
# loop's fixed pauses, a tenth as long here (bench/fast_pauses.c), make that
# about 4 s per repetition.
echo "== wake-up latency: instantWakeup to getNextJob, median of $WAKEUP_REPS (about $((WAKEUP_REPS * 4)) s)" >&2
run_bench wakeup --reps "$WAKEUP_REPS"

echo "== full inventory of this machine beside fusioninventory-inventory (median of $INVENTORY_REPS)" >&2
inventory_args=()
if command -v fusioninventory-inventory >/dev/null; then
  # Its local inventory: the record as XML on stdout. No server, no network.
  inventory_args=(--peer-name fusioninventory-inventory -- "$(command -v fusioninventory-inventory)")
else
  echo "fusioninventory-inventory is missing: the agent's figures only" >&2
fi
run_bench inventory --reps "$INVENTORY_REPS" "${inventory_args[@]}"

echo "== download2 beside curl -o, served by zavro_test_server" >&2
bash bench/download.sh "$BUILD" "$TMP" >>"$TMP/rows" 2>>"$TMP/bench.err" ||
  echo "| 6 | download2: FAILED (see notes) | | | | |" >>"$TMP/rows"

# --- the table -------------------------------------------------------------
echo
echo "Zavro agent benchmarks ($(git rev-parse --short HEAD 2>/dev/null || echo unknown), $(nproc) CPUs, $(date -u +%FT%TZ)$([ "$QUICK" = 1 ] && echo ', QUICK'))"
echo
echo "| # | measurement | agent | baseline | difference | goal |"
echo "|---|---|---|---|---|---|"
sort -s -k2,2 "$TMP/rows"  # by row number, in the order measured within one
if [ -s "$TMP/bench.err" ]; then
  echo
  echo "notes:"
  sed 's/^/  /' "$TMP/bench.err"
fi

# The archive commands beside the zip, unzip and gzip tools: a table of their own.
echo
BENCH_BUILD_DIR="$BUILD" bash bench/archive_bench.sh
