#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints every figure beside its peer's:
# MessagePack and JSON trees against msgpack-c and rapidjson, key derivation
# against libcrypto's PBKDF2, the QUIC transport against aioquic's client on
# the same aioquic server. Needs the .venv of scripts/setup.sh and the
# bench-only packages libmsgpack-dev and rapidjson-dev. Optional argument: rounds per transport figure (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVO_BENCH=ON \
  -DKAVO_MODULE=OFF >/dev/null
cmake --build build/bench -j4 --target peer_codecs_bench pbkdf2_bench transport_bench \
  quic_echo_server frame_decoder_bench >/dev/null

echo "== codecs (ours/peer: time per call; below 1 is faster)"
build/bench/varn/common/src/peer_codecs_bench
echo "== key derivation (time per derivation, libcrypto's PBKDF2 and ours)"
build/bench/oru/src/crypto/pbkdf2_bench
echo "== transport (alternating runs, a fresh aioquic server each, best of each side)"
.venv/bin/python scripts/transport_bench.py build/bench/varn/common/src/transport_bench "${1:-3}"
