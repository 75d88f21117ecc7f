#!/bin/sh
# Builds the agent's Debian package in build-deb/ (Release, no tests) and
# lists its files: build-deb/zavro-agent_<version>_<arch>.deb.
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-deb}
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVRO_BUILD_TESTS=OFF $launcher
cmake --build "$build" -j"${JOBS:-3}"
rm -f "$build"/zavro-agent_*.deb
(cd "$build" && cpack -G DEB)
for deb in "$build"/zavro-agent_*.deb; do
  dpkg-deb -c "$deb"
  dpkg-deb -I "$deb"
  echo "built $deb"
done
