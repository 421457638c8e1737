"""Shared helpers of the voice isolation network tests and benchmark: the
ONNX export the embedded archive is converted from, onnxruntime sessions of
it, and frame-major views of sequence tensors."""

from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
ARCHIVE = REPO / "voice_isolation" / "model" / "DeepFilterNet3_opl.tar.gz"
DF_CONVERT = REPO / "scripts" / "df-convert"
# The ONNX export the archive is converted from, with its licence texts.
ONNX_DIR = REPO / "voice_isolation" / "model" / "onnx"

# Streaming axis of every input and output of the three ONNX graphs.
AXES = {
    "feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2,
    "lsnr": 1, "m": 2, "coefs": 1,
}


def session(name):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return ort.InferenceSession(str(ONNX_DIR / (name + ".onnx")), options,
                                providers=["CPUExecutionProvider"])


def encoder_inputs(frames, seed=7):
    """Feature sequences in the ranges the enhancer produces: normalised ERB
    energies around [-1, 1] and unit-normalised complex bins."""
    rng = np.random.default_rng(seed)
    feat_erb = rng.uniform(-1.2, 0.6, size=(1, 1, frames, 32)).astype(np.float32)
    feat_spec = rng.normal(0.0, 0.6, size=(1, 2, frames, 96)).astype(np.float32)
    # A quiet stretch and a jump, so states see more than stationary noise.
    feat_erb[:, :, frames // 3: frames // 3 + 20, :] = -1.5
    feat_spec[:, :, frames // 3: frames // 3 + 20, :] *= 0.01
    return {"feat_erb": feat_erb, "feat_spec": feat_spec}


def frame_major(name, array):
    """The sequence tensor as bytes, one frame after the other."""
    return np.ascontiguousarray(np.moveaxis(array, AXES[name], 0)).tobytes()


def from_frames(name, data, reference):
    """Our per-frame output bytes shaped like the ONNX sequence output."""
    frames_first = np.moveaxis(reference, AXES[name], 0)
    ours = np.frombuffer(data, dtype=np.float32).reshape(frames_first.shape)
    return np.moveaxis(ours, 0, AXES[name])
