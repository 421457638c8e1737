"""The streaming networks of the embedded model archive, run one frame per
call, against the ONNX export run by onnxruntime on the whole sequence; and
the archive against a fresh conversion."""

import gzip
import io
import subprocess
import sys
import tarfile

import numpy as np
import pytest

import kavo_voice_testing as harness
from voice_isolation_reference import (ARCHIVE, DF_CONVERT, ONNX_DIR, encoder_inputs,
                                       frame_major, from_frames, session)

FRAMES = 320


@pytest.fixture(scope="module")
def encoder_reference():
    inputs = encoder_inputs(FRAMES)
    enc = session("enc")
    names = [o.name for o in enc.get_outputs()]
    return inputs, dict(zip(names, enc.run(None, inputs)))


def run_ours(name, input_names, tensors):
    return harness.nn_stream(name, [frame_major(n, tensors[n]) for n in input_names], FRAMES)


def test_encoder_matches_whole_sequence(encoder_reference):
    inputs, expected = encoder_reference
    outputs = run_ours("enc", ["feat_erb", "feat_spec"], inputs)
    names = ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]
    for name, data in zip(names, outputs):
        ours = from_frames(name, data, expected[name])
        limit = 1e-3 if name == "lsnr" else 1e-4
        assert np.max(np.abs(ours - expected[name])) <= limit, name
    # The run covers the whole SNR range, not one saturated end of it.
    assert np.ptp(expected["lsnr"]) > 5


@pytest.mark.parametrize("name, input_names, onnx_output", [
    ("erb_dec", ["emb", "e3", "e2", "e1", "e0"], "m"),
    ("df_dec", ["emb", "c0"], "coefs"),
])
def test_decoder_matches_whole_sequence(encoder_reference, name, input_names, onnx_output):
    _, enc_out = encoder_reference
    feeds = {n: enc_out[n] for n in input_names}
    expected = session(name).run([onnx_output], feeds)[0]
    (data,) = run_ours(name, input_names, enc_out)
    ours = from_frames(onnx_output, data, expected)
    assert np.max(np.abs(ours - expected)) <= 1e-4


def test_copies_share_no_history(encoder_reference):
    # Each call starts from its own copy of the shared network: a second run
    # over the same frames gives the same outputs as the first.
    inputs, _ = encoder_reference
    first = run_ours("enc", ["feat_erb", "feat_spec"], inputs)
    second = run_ours("enc", ["feat_erb", "feat_spec"], inputs)
    assert first == second


def convert(tmp_path, *options):
    out = tmp_path / "archive.tar.gz"
    subprocess.run([sys.executable, str(DF_CONVERT), str(ONNX_DIR), str(out), *options],
                   check=True)
    return out.read_bytes()


def test_df_convert_rebuilds_the_committed_archive_byte_for_byte(tmp_path):
    assert convert(tmp_path) == ARCHIVE.read_bytes()


@pytest.mark.parametrize("reduce_mask, reduce", [("mean", np.mean), ("max", np.max)])
def test_two_channel_conversion_runs_each_channel_and_reduces_the_mask(
        tmp_path, encoder_reference, reduce_mask, reduce):
    # Channel 0 gets the reference frames, channel 1 the same frames in
    # reverse order; the ONNX graphs take one channel, so each runs alone.
    archive = convert(tmp_path, "--n-ch", "2", "--reduce-mask", reduce_mask)
    inputs, first = encoder_reference
    second_in = {k: np.ascontiguousarray(v[:, :, ::-1]) for k, v in inputs.items()}
    enc = session("enc")
    second = dict(zip([o.name for o in enc.get_outputs()], enc.run(None, second_in)))
    both = {k: np.concatenate([first[k], second[k]], axis=0) for k in first}
    both_in = {k: np.concatenate([inputs[k], second_in[k]], axis=0) for k in inputs}

    names = ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"]
    outputs = harness.nn_stream(
        "enc", [frame_major(n, both_in[n]) for n in ["feat_erb", "feat_spec"]], FRAMES, archive)
    for name, data in zip(names, outputs):
        limit = 1e-3 if name == "lsnr" else 1e-4
        assert np.max(np.abs(from_frames(name, data, both[name]) - both[name])) <= limit, name

    erb_inputs = ["emb", "e3", "e2", "e1", "e0"]
    erb = session("erb_dec")
    masks = [erb.run(["m"], {n: enc_out[n] for n in erb_inputs})[0] for enc_out in (first, second)]
    expected = reduce(np.concatenate(masks, axis=0), axis=0, keepdims=True)
    (data,) = harness.nn_stream("erb_dec", [frame_major(n, both[n]) for n in erb_inputs], FRAMES,
                                archive)
    assert np.max(np.abs(from_frames("m", data, expected) - expected)) <= 1e-4


def test_df_convert_compiles_channel_count_and_reduction(tmp_path):
    data = convert(tmp_path, "--n-ch", "2", "--reduce-mask", "max")
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as outer:
        assert outer.getnames() == ["enc.opl", "erb_dec.opl", "df_dec.opl", "config.ini"]
        config = outer.extractfile("config.ini").read().decode()
        with tarfile.open(fileobj=outer.extractfile("erb_dec.opl")) as inner:
            assert inner.getnames()[0] == "graph.nnef"
            graph = inner.extractfile("graph.nnef").read().decode()
    assert "[opl]\nn_ch = 2\nreduce_mask = 1\nnnrt_version = " in config
    assert "e0 = external<scalar>(shape = [2, 64, 1, 32]);" in graph
    assert "max_reduce(" in graph and "reduce_mask_div_ch = reshape(" in graph
