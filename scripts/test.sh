#!/usr/bin/env bash
# Checks the libraries' walls (scripts/check_layout.sh), sets up the machine,
# then runs every test: the C++ units under AddressSanitizer and
# UndefinedBehaviorSanitizer, those where threads meet under ThreadSanitizer
# too, a short pass of every fuzz target, the Python
# tests against the installed module (the teardown stress among them), and a
# subset of them against the module built with sanitizers
# (scripts/python_sanitized.sh): under ASan+UBSan the tests that drive rooms,
# sockets, ciphers and the bridge (test_room_*, test_bridge*) and the teardown
# stress; under TSan the threaded ones (test_bridge*, the cipher shared with
# Python threads, pools of many rooms, pool shutdown, sockets sent on and
# closed from Python threads while the pool thread routes their streams,
# stream slots) and the teardown stress. The rest of the Python suite
# (codecs, tokens, audio, the module frame) drives no threads of ours beyond
# what these cover, and would cost more time than a 2-core machine has.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time, printed at the end of the run, also when a stage
# fails or the run is stopped, so that a slower suite shows where it grew.
STAGE_TIMES=()
stage() {
  local name=$1 started=$SECONDS status=0
  shift
  "$@" || status=$?
  local line
  printf -v line '%-12s %5d s' "$name" $((SECONDS - started))
  ((status == 0)) || line+="  failed (exit $status)"
  STAGE_TIMES+=("$line")
  return "$status"
}
print_stage_times() {
  ((${#STAGE_TIMES[@]})) || return 0
  printf '\nstage times (total %d s):\n' "$SECONDS"
  printf '  %s\n' "${STAGE_TIMES[@]}"
}
trap print_stage_times EXIT

JOBS=${JOBS:-$(nproc)}

# A stage runs where `set -e` does not apply (its status is taken), so the
# steps of one are chained.
asan_units() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKAVO_TESTS=ON -DKAVO_SANITIZE=ON -DKAVO_MODULE=OFF &&
    cmake --build build/asan -j "$JOBS" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build/asan --output-on-failure -j "$JOBS"
}

# The Python tests run JOBS at a time, a file per worker (a module's room
# server is shared by its tests), except those marked `alone`: floods that
# measure memory and tests that measure time (the liveness limit, datagram
# latency, closes and shutdowns, the teardown stress), whose figures would
# measure their neighbours' load instead; they run after, one at a time,
# also when the others failed.
python_tests() {
  local status=0
  .venv/bin/python -m pytest -q -n "$JOBS" --dist loadfile -m "not alone" || status=$?
  .venv/bin/python -m pytest -q -m alone || status=$?
  return "$status"
}

# The password-copy test scans a child's whole memory, which ASan's shadow
# makes terabytes. The quiet room's 70 s through a lossy relay measure the
# keep-alive's timing against the liveness limit, which the plain run
# keeps; the code they drive (keep-alive PINGs, answered and repeated
# unanswered, the liveness limit) runs under ASan in seconds in the
# killed-server test beside it and the ConnCore keep-alive unit.
# As in the plain run, the files run on JOBS workers and those marked
# `alone` after them (each half checks its own sanitizer logs).
python_asan() {
  local status=0 tests=(
    tests/python/test_room_*.py tests/python/test_bridge*.py tests/python/test_teardown_stress.py
    tests/python/test_changing_arguments.py
    --deselect
    tests/python/test_room_cipher_server.py::test_a_password_that_fails_to_convert_leaves_no_copy_behind
    --deselect tests/python/test_room_liveness.py::test_quiet_room_stays_joined_on_a_slow_lossy_path
  )
  JOBS=$JOBS bash scripts/python_sanitized.sh asan -n "$JOBS" --dist loadfile -m "not alone" \
    "${tests[@]}" || status=$?
  JOBS=$JOBS bash scripts/python_sanitized.sh asan -m alone "${tests[@]}" || status=$?
  return "$status"
}

# The socket tests leave out the one that uses up a room's million socket
# ports from one Python thread: 16 s under TSan (0.4 s without), with
# nothing for a second thread to meet.
python_tsan() {
  JOBS=$JOBS bash scripts/python_sanitized.sh tsan \
    tests/python/test_bridge*.py tests/python/test_room_cipher.py tests/python/test_room_load.py \
    tests/python/test_room_pool.py tests/python/test_room_sockets.py \
    tests/python/test_room_stream_slots.py tests/python/test_teardown_stress.py \
    --deselect tests/python/test_room_sockets.py::test_create_socket_needs_a_connection_and_ports
}

stage layout bash scripts/check_layout.sh
stage setup bash scripts/setup.sh
stage "asan units" asan_units
stage "tsan units" env JOBS="$JOBS" bash scripts/tsan.sh
stage fuzz env JOBS="$JOBS" bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
stage pytest python_tests
stage "python asan" python_asan
stage "python tsan" python_tsan
