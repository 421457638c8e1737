#!/usr/bin/env bash
# Runs the C++ tests where threads meet under ThreadSanitizer: the QUIC
# driver and sessions, the runtime primitives, the log writer, the
# connection pool and room worker, the room's unread budget, socket routing
# and the socket table (sockets are opened and closed from Python threads
# while the pool thread routes and replaces the connection; their tests take
# the table's, the cell's and the sockets' locks, in one thread and across
# threads, which the deadlock detector checks for order), the awaitable
# bridge with its streams, and the effect pipeline.
# Only those test files and the libraries they need are built (build/tsan),
# so the pass stays short on a small machine. Any report fails the run.
# Needs scripts/setup.sh to have run (the QUIC tests start the .venv
# Python's aioquic server).
set -euo pipefail
cd "$(dirname "$0")/.."

# Test files (paths, as regexes) and the test binaries that hold them.
TESTS=(
  'varn/common/src/quic/(connection|resolve)_test\.cc'
  'varn/common/src/webtransport/session_connect_test\.cc'
  'varn/common/src/runtime/[a-z_]+_test\.cc'
  'varn/base/src/log_test\.cc'
  'varn/client_lib/src/(connection_pool/connection_pool|worker/worker)_test\.cc'
  'varn/client_lib/src/session/(room_session|unread_bytes)_test\.cc'
  'varn/client_lib/src/socket/(socket_routing|socket_table)_test\.cc'
  'python/bridge/[a-z_]+_test\.cc'
  'python/streams_test\.cc'
  'oru/src/audio/pipeline/effect_pipeline_test\.cc'
)
BINARIES=(
  varn/base/src/varn_base_tests
  varn/common/src/varn_common_tests
  varn/client_lib/src/varn_client_tests
  python/kavo_python_tests
  oru/src/audio/oru_audio_tests
)

only=$(IFS='|'; echo "(${TESTS[*]})\$")
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVO_TESTS=ON \
  -DKAVO_MODULE=OFF -DKAVO_TSAN=ON "-DKAVO_TEST_ONLY=$only"
targets=()
for binary in "${BINARIES[@]}"; do targets+=("$(basename "$binary")"); done
cmake --build build/tsan -j "$JOBS" --target "${targets[@]}"

for binary in "${BINARIES[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "build/tsan/$binary"
done
