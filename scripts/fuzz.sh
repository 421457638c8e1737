#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 60), JOBS of them at a time (default
# one per core: a libFuzzer run without -jobs uses one core, so each target
# still gets its whole time on a core of its own). Each target's output goes
# to build/fuzz/logs/<name>.log, its crashes to build/fuzz/artifacts; the
# run fails if any target fails, naming each one.
# Usage: scripts/fuzz.sh [seconds] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
JOBS=${JOBS:-$(nproc)}
# Targets that need longer than a short pass: at least these seconds each,
# and started first, so that the others share the remaining cores meanwhile.
# The key table walk (random room histories) finds the faults it was built
# against in about half a minute.
declare -A AT_LEAST=([key_table_walk_fuzz]=60)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_FUZZ=ON -DKAVO_MODULE=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS"

mapfile -t targets < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
# Those with a longer budget first.
mapfile -t targets < <(for target in "${targets[@]}"; do
  name=$(basename "$target")
  echo "$((${AT_LEAST[$name]:-0} ? 0 : 1)) $target"
done | sort | cut -d' ' -f2-)
if (($#)); then
  wanted=("$@")
  targets=()
  for name in "${wanted[@]}"; do targets+=("$(find build/fuzz -type f -name "$name")"); done
fi

logs=build/fuzz/logs
rm -rf "$logs"
mkdir -p build/fuzz/artifacts "$logs"

# Writes the target's exit status and wall time beside its log; always
# succeeds, so that one failure neither stops the others nor the waiting.
run_target() {
  local target=$1 name started status=0
  name=$(basename "$target")
  started=$SECONDS
  mkdir -p "build/fuzz/corpus/$name"
  local seconds=$SECONDS_PER_TARGET
  if ((${AT_LEAST[$name]:-0} > seconds)); then seconds=${AT_LEAST[$name]}; fi
  "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$name-" "build/fuzz/corpus/$name" \
    >"$logs/$name.log" 2>&1 || status=$?
  echo "$status $((SECONDS - started))" >"$logs/$name.result"
}

echo "fuzz: ${#targets[@]} targets for ${SECONDS_PER_TARGET}s each, $JOBS at a time"
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  run_target "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  read -r status took <"$logs/$name.result"
  if ((status == 0)); then
    echo "fuzz: $name ran ${took}s"
    tail -n 3 "$logs/$name.log"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (exit $status) after ${took}s; its log ($logs/$name.log) ends:"
    tail -n 60 "$logs/$name.log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in build/fuzz/artifacts)" >&2
  exit 1
fi
