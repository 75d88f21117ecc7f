#!/usr/bin/env bash
# Sets up the build dependencies, builds the agent and runs it once in a fresh
# agent root with a generated connection file, then shows what it did.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target zavro_service_linux

AGENT=$PWD/build/zavro_service_linux
ROOT=$(mktemp -d /tmp/zavro-demo-XXXXXX)
echo "== agent root: $ROOT"
"$AGENT" --version

# A connection file as the portal issues it: the organisation id and password
# encrypted under the build's connection-file key, and their checksum.
KEY_B64=$(sed -n 's/^ZAVRO_CONNECTION_FILE_KEY:STRING=//p' build/CMakeCache.txt)
KEY_HEX=$(printf '%s' "$KEY_B64" | base64 -d | od -An -tx1 | tr -d ' \n')
DOMAIN=zavro.test
ORG=$(cat /proc/sys/kernel/random/uuid)
PASSWORD=demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
enc() { printf '%s' "$1" | openssl enc -aes-128-ecb -K "$KEY_HEX" -nosalt | base64 -w0; }
cat > "$ROOT/zavro_agent_config.ini" <<INI
[Server]
api_server = api.$DOMAIN
ws_server = ws.$DOMAIN
domain = $DOMAIN
init1e = $(enc "$ORG")
init2e = $(enc "$PASSWORD")
checksum = $(printf '%s%s%s' "$DOMAIN" "$ORG" "$PASSWORD" | sha256sum | cut -d' ' -f1)
INI

echo "== running the agent (start-up up to the login)"
(cd "$ROOT" && timeout 60 "$AGENT") || echo "(agent exit status $?)"
echo "== files in the agent root"
find "$ROOT" -maxdepth 2 -printf '%M %p\n' | sort -k2
echo "== log/core_service-INFO.log"
cat "$ROOT/log/core_service-INFO.log"
