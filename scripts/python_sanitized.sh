#!/usr/bin/env bash
# Runs Python tests against the module built with sanitizers:
#   scripts/python_sanitized.sh asan [pytest arguments]   AddressSanitizer + UBSan
#   scripts/python_sanitized.sh tsan [pytest arguments]   ThreadSanitizer
# The module (and the test harness module) is built in the sanitizer's C++
# test build (build/asan, build/tsan), which holds the same libraries
# already, and installed into <build>/site, put first on PYTHONPATH; .venv's
# own module is left alone. The sanitizer's runtime is preloaded into the
# .venv Python (tests/servers/child_env.py keeps it out of the test servers),
# and every report is written under <build>/sanitizer-logs, then checked by
# scripts/sanitizer_logs.py: any report fails the run, except leaks that
# CPython or a third-party library makes on its own (no frame of ours).
# Needs scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:?usage: $0 asan|tsan [pytest arguments]}
shift
JOBS=${JOBS:-$(nproc)}
case $variant in
  asan)
    build=build/asan
    options=(-DKAVO_SANITIZE=ON)
    runtime=libasan.so
    ;;
  tsan)
    build=build/tsan
    options=(-DKAVO_TSAN=ON)
    runtime=libtsan.so
    ;;
  *)
    echo "unknown variant $variant (asan or tsan)" >&2
    exit 2
    ;;
esac

# The cache keeps whatever else the build was configured with (scripts/tsan.sh
# limits the C++ tests it builds); only the modules are added.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVO_TESTS=ON "${options[@]}" \
  -DKAVO_MODULE=ON -DKAVO_TEST_HARNESS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build" -j "$JOBS" --target kavo_voice kavo_voice_testing
rm -rf "$build/site"
mkdir -p "$build/site"
cp "$build"/python/kavo_voice.*.so "$build"/tests/harness/kavo_voice_testing.*.so "$build/site/"

# The sanitizer's runtime must come first; libstdc++ with it, or its
# interceptors cannot find the exception functions they wrap.
preload="$(g++ -print-file-name="$runtime") $(g++ -print-file-name=libstdc++.so)"

logs=$PWD/$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"
# Reports go to files, so children that load the module (tests that start a
# Python of their own) are checked as well. Leaks never set the exit status:
# the log check tells CPython's own from ours. An allocation too large for
# either sanitizer fails as it does without one (CPython raises MemoryError)
# instead of ending the run; a C++ new that fails still ends it, as the
# sanitizers' operator new reports before it could throw.
# TSan's own __tls_get_addr hook is off. To size the thread-local block of a
# library loaded at run time, this runtime takes the 16 bytes before any
# block that starts 16 bytes past a page boundary for a header of old
# glibc's; with glibc 2.36 they are whatever the allocator left there, and
# a few teardown-stress batches in a thousand died mapping shadow for
# hundreds of terabytes. The blocks come from the intercepted malloc, which
# resets their shadow anyway; glibc's free of a dead thread's block is then
# not ordered after that thread's last writes for TSan, which
# scripts/tsan_module.supp suppresses.
status=0
env PYTHONPATH="$PWD/$build/site${PYTHONPATH:+:$PYTHONPATH}" \
  PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=1:exitcode=0:allocator_may_return_null=1:log_path=$logs/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:allocator_may_return_null=1:intercept_tls_get_addr=0:suppressions=$PWD/scripts/tsan_module.supp:log_path=$logs/tsan" \
  .venv/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
.venv/bin/python scripts/sanitizer_logs.py "$logs" "$PWD" || status=1
exit "$status"
