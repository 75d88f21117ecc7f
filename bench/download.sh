#!/usr/bin/env bash
# The download engine beside curl: zavro_test_server serves a folder over
# HTTPS on 127.0.0.1 and zavro_download_bench fetches a 10 MiB and a 1 GiB
# file with the engine and with curl -o, printing table rows (6a-6c) on
# standard output. BENCH_QUICK=1 shrinks the large file to 100 MiB.
#
#   bench/download.sh BUILD_DIR WORK_DIR      (bench/run.sh calls it)
set -euo pipefail
BUILD=${1:?build directory}
WORK=${2:?work directory}
QUICK=${BENCH_QUICK:-0}
SIZES=(--size 10485760 --size 1073741824)
[ "$QUICK" = 1 ] && SIZES=(--size 10485760 --size 104857600)

cmake --build "$BUILD" -j "${BENCH_JOBS:-6}" --target zavro_download_bench zavro_test_server >/dev/null
DIR="$WORK/download"
mkdir -p "$DIR/files" "$DIR/root"
"$BUILD/tests/zavro_test_server" --agent-root "$DIR/root" --files-dir "$DIR/files" --port-file "$DIR/port" \
  --quiet --max-runtime 1800 >"$DIR/server.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DIR"' EXIT
for _ in $(seq 100); do [ -s "$DIR/port" ] && break; sleep 0.1; done
[ -s "$DIR/port" ] || { echo "zavro_test_server did not start:" >&2; cat "$DIR/server.log" >&2; exit 1; }
"$BUILD/bench/zavro_download_bench" --base-url "https://127.0.0.1:$(cat "$DIR/port")" --agent-root "$DIR/root" \
  --files-dir "$DIR/files" "${SIZES[@]}" --reps 3
