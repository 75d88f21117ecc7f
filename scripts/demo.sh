#!/usr/bin/env bash
# Sets up the build dependencies, builds the agent and the project's test
# management server, and runs two jobs end to end on the loopback address:
# the agent registers, logs in, polls, runs a command in its own action child,
# streams the output and sends the result; then it takes the full inventory of
# this machine and sends it. Then, while the agent sleeps its 60-second wait,
# the server sends "instantWakeup" on the wake-up channel and a job queued
# meanwhile is fetched at once. Shows the exchange, the inventory record the
# server received and the logs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target zavro_service_linux zavro_test_server

AGENT=$PWD/build/zavro_service_linux
SERVER=$PWD/build/tests/zavro_test_server
ROOT=$(mktemp -d /tmp/zavro-demo-XXXXXX)
WORK=$(mktemp -d /tmp/zavro-demo-server-XXXXXX)
echo "== agent root: $ROOT"
"$AGENT" --version

cat > "$WORK/jobs.json" <<'JSON'
[
  [{"actor": "service", "command": "execute", "maxRuntime": 300,
    "arg1": "/bin/sh -c \"echo Hello from $(hostname); uname -sr; exit 3\""}],
  [{"actor": "service", "command": "fullInventory", "maxRuntime": 300}]
]
JSON

cleanup() {
  [ -n "${AGENT_PID:-}" ] && kill "$AGENT_PID" 2>/dev/null || true
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== test management server (writes the connection file, https_config.ini and the CA file)"
"$SERVER" --agent-root "$ROOT" --jobs "$WORK/jobs.json" --port-file "$WORK/port" \
  --record "$WORK/requests.json" --max-runtime 300 > "$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done

echo "== starting the agent"
(cd "$ROOT" && exec "$AGENT") > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!

for _ in $(seq 1200); do  # both results, at most two minutes
  [ "$(grep -c 'sendLastActionResult' "$WORK/server.out")" -ge 2 ] && break
  sleep 0.1
done

# --- the wake-up channel: "instantWakeup" cuts the agent's sleep short ----
control() {  # POST /_control/<command> with a JSON body
  curl -sS --cacert "$ROOT/cacert.pem" -H 'Content-Type: application/json' \
    -d "${2:-null}" "https://127.0.0.1:$(cat "$WORK/port")/_control/$1"
}
echo "== waiting until the agent sleeps its 60 seconds on the wake event"
sleeps=$(grep -c 'sleeping for 60 seconds' "$ROOT/log/core_service-INFO.log" || true)
for _ in $(seq 1200); do  # at most two minutes: a new sleep that a set event did not skip
  last=$(grep -E 'sleeping for 60 seconds|sleep_event is set' "$ROOT/log/core_service-INFO.log" | tail -n 1 || true)
  if [ "$(grep -c 'sleeping for 60 seconds' "$ROOT/log/core_service-INFO.log")" -gt "$sleeps" ] &&
     [[ "$last" == *"sleeping for 60 seconds"* ]]; then sleep 0.5; break; fi
  sleep 0.1
done
polls=$(grep -c 'getNextJob' "$WORK/server.out" || true)
control add_job '[{"actor": "service", "command": "execute", "maxRuntime": 300, "arg1": "/bin/echo woken up"}]' >/dev/null
echo "== the server sends instantWakeup"
start=$(date +%s%N)
control ws_wakeup; echo
for _ in $(seq 6000); do
  [ "$(grep -c 'getNextJob' "$WORK/server.out")" -gt "$polls" ] && break
  sleep 0.005
done
gap_ms=$((($(date +%s%N) - start) / 1000000))
echo "   the agent asked for its next job ${gap_ms} ms after the wake-up (its sleep had up to 60 s left)"
for _ in $(seq 300); do
  [ "$(grep -c 'sendLastActionResult' "$WORK/server.out")" -ge 3 ] && break
  sleep 0.1
done
echo "== the wake-up connection as the server saw it"
control ws_connections | jq -c '.[] | {tls, host, announced: (.announce != null), pings, open}'
sleep 1
kill "$AGENT_PID" 2>/dev/null || true
kill "$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null || true
AGENT_PID= SERVER_PID=

echo "== what the server saw"
cat "$WORK/server.out"
echo "== the job's output as streamed, and the result (from the recorded requests)"
grep -o 'stdout\\":\\"[^"]*' "$WORK/requests.json" | sed -e 's/^stdout\\":\\"/status  stdout: /' -e 's/\\$//' || true
jq -r '[.[] | select(.endpoint == "sendLastActionResult") | .body | fromjson? | .. | objects
        | select(.command? == "execute")][0] // empty | "result  returnCode: \(.returnCode)"' "$WORK/requests.json"
echo "== the fullInventory record the server received (PUT fullInventory), first lines"
jq '[.[] | select(.endpoint == "fullInventory")] | last | .body | fromjson' "$WORK/requests.json" \
  > "$WORK/full_inventory.json" || echo "(no fullInventory request was recorded)"
if [ -s "$WORK/full_inventory.json" ]; then
  head -n 25 "$WORK/full_inventory.json"
  echo "   ... ($(wc -c < "$WORK/full_inventory.json") bytes pretty-printed)"
  jq -r '"top-level keys: \(keys_unsorted | join(", "))",
         "hardwareList classes: \(.hardwareList | keys_unsorted | join(", "))",
         "softwareList: \(.softwareList | length) entries, e.g. \(.softwareList[0] | tostring | .[0:160])"' \
    "$WORK/full_inventory.json"
fi
echo "== the fullInventory job's result"
jq -r '[.[] | select(.endpoint == "sendLastActionResult") | .body | fromjson? | .. | objects
        | select(.command? == "fullInventory")][0] // empty
        | "result  ok: \(.ok), returnCode: \(.returnCode), msg: \(.msg)"' "$WORK/requests.json"
echo "== files in the agent root"
find "$ROOT" -maxdepth 2 -printf '%M %p\n' | sort -k2
echo "== log/core_service-INFO.log"
cat "$ROOT/log/core_service-INFO.log"
echo "== log/subprocess_ws-INFO.log (the wake-up process)"
cat "$ROOT/log/subprocess_ws-INFO.log" 2>/dev/null || true
echo "== log/subprocess_actions-INFO.log"
cat "$ROOT/log/subprocess_actions-INFO.log" 2>/dev/null || true
