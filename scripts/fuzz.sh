#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 60). Crashes are written to
# build/fuzz/artifacts. Usage: scripts/fuzz.sh [seconds] [target-name...]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_FUZZ=ON -DKAVO_MODULE=OFF >/dev/null
cmake --build build/fuzz -j "${JOBS:-$(nproc)}"

mapfile -t targets < <(find build/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
if (($#)); then
  wanted=("$@")
  targets=()
  for name in "${wanted[@]}"; do targets+=("$(find build/fuzz -type f -name "$name")"); done
fi

mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s"
  "$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" 2>&1 | tail -n 3
done
