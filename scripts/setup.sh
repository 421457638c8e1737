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

# One line per stage: the build is quiet and takes minutes the first time.
stage() { echo "setup: $*"; }

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
if ((${#missing[@]})); then
  stage "installing ${#missing[@]} Debian packages"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
else
  stage "Debian packages: all installed"
fi

PYTHON=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  stage "making the virtual environment .venv"
  "$PYTHON" -m venv .venv
else
  stage "virtual environment .venv: there"
fi
stage "installing the Python packages the tests need"
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python - <<'PYTHON'
import subprocess, sys, tomllib

with open("pyproject.toml", "rb") as project:
    needed = tomllib.load(project)["project"]["optional-dependencies"]["test"]
subprocess.run([sys.executable, "-m", "pip", "install", "-q", *needed], check=True)
PYTHON
stage "building and installing kavo_voice into .venv (minutes the first time)"
# The test-only harness module is built and installed beside the real one.
.venv/bin/python -m pip install -q ".[test]" -Ccmake.define.KAVO_TEST_HARNESS=ON
stage done
