#!/usr/bin/env bash
# Installs the Debian 12 packages the agent, its tests and its checks build
# against. Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # tool chain; openssl makes the build's test server keys
  build-essential cmake pkg-config ninja-build openssl
  # the agent
  libssl-dev libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libboost-dev        # Beast/Asio: webhook listener, test server, wake-up connection
  libpugixml-dev      # inventory and update reports
  libarchive-dev libzip-dev   # file transfer
  libuchardet-dev     # charset detection
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  jq                  # scripts/demo.sh reads the recorded requests with it
  # Clang builds: lock-annotation checks, fuzz targets (libFuzzer and the
  # sanitizer runtimes are in libclang-rt-14-dev), llvm-symbolizer for reports
  clang clang-14 libclang-rt-14-dev llvm-14
  lld                 # the test builds link with it: about 150 test programs
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
