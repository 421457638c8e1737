#!/usr/bin/env bash
# Sets up the machine, then runs every test: the C++ units under
# AddressSanitizer and UndefinedBehaviorSanitizer, those where threads meet
# under ThreadSanitizer too, a short pass of every fuzz target, and the Python
# tests against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKAVO_TESTS=ON -DKAVO_SANITIZE=ON -DKAVO_MODULE=OFF
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

JOBS=$JOBS bash scripts/tsan.sh

bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

.venv/bin/python -m pytest -q
