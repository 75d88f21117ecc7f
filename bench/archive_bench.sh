#!/usr/bin/env bash
# The archive commands (zip, unzip, gzip, gunzip) of the agent beside the
# zip, unzip and gzip tools of Debian, on a generated tree of mixed text and
# random data (500 MiB; BENCH_QUICK=1: 50 MiB). Each figure is the median of
# several runs of a fresh process, the agent's through zavro_archive_bench,
# which calls the same worker as the action handler. Both sides run at the
# same compression level: zip at deflate level 6 (the zip tool's default and
# the agent's), gzip at level 9 (the agent's; the tool is run as gzip -9).
#
#   bench/archive_bench.sh          (bench/run.sh calls it at its end)
#   BENCH_BUILD_DIR=DIR             build tree (default build-bench)
#   BENCH_ARCHIVE_MIB=N             data size in MiB
set -euo pipefail
cd "$(dirname "$0")/.."

QUICK=${BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then MIB=${BENCH_ARCHIVE_MIB:-50} REPS=1; else MIB=${BENCH_ARCHIVE_MIB:-500} REPS=3; fi
BUILD=${BENCH_BUILD_DIR:-build-bench}
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

bash scripts/setup.sh
missing=()
for tool in zip unzip gzip; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null ||
    { as_root apt-get update -q >/dev/null &&
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
echo "== building zavro_archive_bench in $BUILD" >&2
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVRO_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "${BENCH_JOBS:-3}" --target zavro_archive_bench >/dev/null
AB=$PWD/$BUILD/bench/zavro_archive_bench
REVISION=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)

TMP=$(mktemp -d /tmp/zavro-archive-bench-XXXXXX)
trap 'rm -rf "$TMP"' EXIT
DATA=$TMP/data OUT=$TMP/out
mkdir -p "$DATA/tree" "$OUT"

# --- the data: 20 folders of 5 files, text and random in turn ----------------
echo "== generating $MIB MiB of text and random data" >&2
FILES=100
FILE_BYTES=$((MIB * 1048576 / FILES))
awk -v bytes=$((FILE_BYTES + 200)) 'BEGIN {
  srand(17); split("GET POST PUT DELETE", m, " "); split("ok redirected missing failed slow", w, " ")
  while (n < bytes) {
    line = sprintf("2024-05-%02d %02d:%02d:%02d host%03d %s /api/v%d/items/%d status=%d %s bytes=%d user=u%05d\n",
                   1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 200),
                   m[1 + int(rand() * 4)], 1 + int(rand() * 3), int(rand() * 100000), 200 + int(rand() * 4) * 100,
                   w[1 + int(rand() * 5)], int(rand() * 1000000), int(rand() * 50000))
    printf "%s", line; n += length(line)
  }
}' >"$TMP/text.sample"
for ((i = 0; i < FILES; i++)); do
  dir=$DATA/tree/d$((i / 5))
  mkdir -p "$dir"
  if ((i % 2 == 0)); then
    head -c "$FILE_BYTES" "$TMP/text.sample" >"$dir/f$i.log"
  else
    head -c "$FILE_BYTES" /dev/urandom >"$dir/f$i.bin"
  fi
done
find "$DATA/tree" -type f | sort | xargs cat >"$DATA/big.bin"

# --- timing ------------------------------------------------------------------
# seconds of one run of the command (output to /dev/null unless redirected inside)
seconds_of() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ROWS=()
# row NAME AGENT-OUTPUT TOOL-OUTPUT AGENT-COMMAND TOOL-COMMAND: medians of REPS
# alternating runs, each output removed (untimed) before its run
row() {
  local name=$1 agent_out=$2 tool_out=$3 agent=$4 tool=$5 a=() t=() i
  for ((i = 0; i < REPS; i++)); do
    rm -rf "$agent_out"
    a+=("$(seconds_of bash -c "$agent")")
    rm -rf "$tool_out"
    t+=("$(seconds_of bash -c "$tool")")
  done
  local am tm
  am=$(printf '%s\n' "${a[@]}" | median)
  tm=$(printf '%s\n' "${t[@]}" | median)
  ROWS+=("| $name | $am s | $tm s | $(awk -v a="$am" -v t="$tm" 'BEGIN { printf "%.2f", (t > 0 ? a / t : 0) }') | <= 1.2 |")
}

cd "$DATA"
echo "== zip" >&2
row "zip ($MIB MiB tree, deflate level 6)" "$OUT/agent.zip" "$OUT/tool.zip" \
  "'$AB' zip '{\"zipFile\": \"$OUT/agent.zip\", \"sources\": [\"tree\"]}'" \
  "zip -q -r -6 '$OUT/tool.zip' tree"
echo "== unzip" >&2
row "unzip (that archive)" "$OUT/x-agent" "$OUT/x-tool" \
  "'$AB' unzip '{\"sourceFile\": \"$OUT/agent.zip\", \"destinationDirectory\": \"$OUT/x-agent\"}'" \
  "unzip -q -o '$OUT/agent.zip' -d '$OUT/x-tool'"
diff -r "$OUT/x-agent" "$OUT/x-tool" >/dev/null || echo "unzip: the two trees differ" >&2
diff -r "$OUT/x-agent/tree" "$DATA/tree" >/dev/null || echo "unzip: the tree differs from the original" >&2
rm -rf "$OUT/x-agent" "$OUT/x-tool"
echo "== gzip" >&2
row "gzip ($MIB MiB file, level 9)" "$OUT/agent.gz" "$OUT/tool.gz" \
  "'$AB' gzip '{\"sourceFile\": \"big.bin\", \"destinationFile\": \"$OUT/agent.gz\"}'" \
  "gzip -9 -c big.bin >'$OUT/tool.gz'"
echo "== gunzip" >&2
row "gunzip (that file)" "$OUT/agent.out" "$OUT/tool.out" \
  "'$AB' gunzip '{\"sourceFile\": \"$OUT/agent.gz\", \"destinationFile\": \"$OUT/agent.out\"}'" \
  "gzip -d -c '$OUT/agent.gz' >'$OUT/tool.out'"
cmp -s "$OUT/agent.out" "$DATA/big.bin" || echo "gunzip: the output differs from the original" >&2
cmp -s "$OUT/tool.out" "$DATA/big.bin" || echo "gunzip: the tool's output differs from the original" >&2

echo
echo "Archive commands beside the Debian tools ($REVISION, $(nproc) CPUs$([ "$QUICK" = 1 ] && echo ', QUICK'), median of $REPS)"
echo
echo "| command | agent | tool (zip -6, unzip, gzip -9, gzip -d) | ratio agent/tool | goal |"
echo "|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "sizes: agent zip $(stat -c %s "$OUT/agent.zip") B, tool zip $(stat -c %s "$OUT/tool.zip") B;" \
  "agent gz $(stat -c %s "$OUT/agent.gz") B, tool gz $(stat -c %s "$OUT/tool.gz") B; data $((FILES * FILE_BYTES)) B"
