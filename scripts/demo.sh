#!/usr/bin/env bash
# Sets up the build dependencies, builds the agent and the project's test
# management server, and runs one job end to end on the loopback address:
# the agent registers, logs in, polls, runs a command in its own action child,
# streams the output and sends the result. Shows the exchange and the logs.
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
    "arg1": "/bin/sh -c \"echo Hello from $(hostname); uname -sr; exit 3\""}]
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
  --record "$WORK/requests.json" --max-runtime 120 > "$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done

echo "== starting the agent"
(cd "$ROOT" && exec "$AGENT") > "$WORK/agent.out" 2>&1 &
AGENT_PID=$!

for _ in $(seq 600); do
  grep -q 'sendLastActionResult' "$WORK/server.out" && break
  sleep 0.1
done
sleep 1
kill "$AGENT_PID" 2>/dev/null || true
kill "$SERVER_PID" 2>/dev/null || true
wait "$SERVER_PID" 2>/dev/null || true
AGENT_PID= SERVER_PID=

echo "== what the server saw"
cat "$WORK/server.out"
echo "== the job's output as streamed, and the result (from the recorded requests)"
grep -o 'stdout\\":\\"[^"]*' "$WORK/requests.json" | sed -e 's/^stdout\\":\\"/status  stdout: /' -e 's/\\$//' || true
grep -o 'returnCode\\":-\?[0-9]*' "$WORK/requests.json" | sed -e 's/^returnCode\\":/result  returnCode: /' || true
echo "== files in the agent root"
find "$ROOT" -maxdepth 2 -printf '%M %p\n' | sort -k2
echo "== log/core_service-INFO.log"
cat "$ROOT/log/core_service-INFO.log"
echo "== log/subprocess_actions-INFO.log"
cat "$ROOT/log/subprocess_actions-INFO.log" 2>/dev/null || true
