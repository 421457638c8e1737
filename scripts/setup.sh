#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and installs the
# module into .venv. Safe to run again: every step is skipped or incremental
# when its work is already done.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  python3-dev python3-venv
  libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libasio-dev ca-certificates
  libopus-dev libsamplerate0-dev zlib1g-dev libkissfft-dev
  libtgowt-dev libabsl-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format
  espeak-ng
  libmsgpack-dev rapidjson-dev  # bench-only: the codec benchmark's peers
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  "$PYTHON" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
# The test-only harness module is built and installed beside the real one.
.venv/bin/python -m pip install -q ".[test]" -Ccmake.define.KAVO_TEST_HARNESS=ON
