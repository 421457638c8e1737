#!/usr/bin/env python3
"""Benchmark of the voice isolation networks: time per 10 ms hop of the
encoder and both decoders run in streaming form by our runtime (one frame
per call, on one core), next to onnxruntime (one thread) running the ONNX
export on the same input, once over the whole sequence (its time divided by
the frame count) and once frame by frame with S = 1 (no history between
calls, so not the same computation, but the same per-call work).

    .venv/bin/python scripts/bench_voice_isolation.py [--frames N]

Needs the installed test harness (scripts/setup.sh); the ONNX export is the
one in voice_isolation/model/onnx."""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import kavo_voice_testing as harness  # noqa: E402
from voice_isolation_reference import encoder_inputs, frame_major, session  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=3000)
    args = parser.parse_args()
    frames = args.frames
    inputs = encoder_inputs(frames, seed=11)
    erb = frame_major("feat_erb", inputs["feat_erb"])
    spec = frame_major("feat_spec", inputs["feat_spec"])

    harness.nn_hop_times(erb, spec, frames)  # load the model, warm the caches
    ours = np.frombuffer(harness.nn_hop_times(erb, spec, frames), dtype=np.float64) * 1e3

    enc, erb_dec, df_dec = session("enc"), session("erb_dec"), session("df_dec")

    def whole(feeds):
        out = dict(zip([o.name for o in enc.get_outputs()], enc.run(None, feeds)))
        erb_dec.run(None, {n: out[n] for n in ("emb", "e3", "e2", "e1", "e0")})
        df_dec.run(None, {n: out[n] for n in ("emb", "c0")})

    whole({k: v[:, :, :10] for k, v in inputs.items()})
    start = time.perf_counter()
    whole(inputs)
    ort_whole = (time.perf_counter() - start) * 1e3 / frames

    per_call = []
    for f in range(min(frames, 1000)):
        start = time.perf_counter()
        whole({k: v[:, :, f:f + 1] for k, v in inputs.items()})
        per_call.append((time.perf_counter() - start) * 1e3)
    per_call = np.array(per_call)

    print(f"voice isolation networks, {frames} hops of 10 ms (encoder + ERB decoder + DF decoder)")
    print(f"  ours, streaming, one core     mean {ours.mean():.3f} ms  p50 {np.percentile(ours, 50):.3f}"
          f"  p99 {np.percentile(ours, 99):.3f}  max {ours.max():.3f}  (RTF {ours.mean() / 10:.3f})")
    print(f"  onnxruntime, whole sequence   {ort_whole:.3f} ms per hop")
    print(f"  onnxruntime, one frame a call mean {per_call.mean():.3f} ms"
          f"  p99 {np.percentile(per_call, 99):.3f}")
    print(f"  ratio ours / onnxruntime: whole sequence {ours.mean() / ort_whole:.2f},"
          f" per call {ours.mean() / per_call.mean():.2f}")


if __name__ == "__main__":
    main()
