#!/usr/bin/python3
"""Writes tiny random-weight stand-ins for the speech models into a models
directory laid out exactly as the engine expects it:

  <out>/sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16/
      encoder.int8.onnx decoder.onnx joiner.onnx tokens.txt
  <out>/sherpa-onnx-pyannote-segmentation-3-0/model.onnx
  <out>/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx
  <out>/silero_vad.onnx            (a copy of the real model given with --vad)

The weights come from a fixed seed, so every run writes the same bytes. The
models carry the metadata sherpa-onnx needs and compute something sensible
enough for the real loading, detection, diarization and decoding code to run
end to end: the transducer emits letters for audible input, the segmentation
model marks energetic frames as speech and tells a low, muffled voice from a
high, thin one, and the embedding places such voices on opposite sides.

--strict-encoder writes an encoder that, like real ones, cannot take inputs
shorter than 16 feature frames (onnxruntime raises on them).

--encoder-without-metadata writes the encoder without its metadata (a damaged
model set: the library ends the process when it loads it).

--large-encoder writes an encoder of realistic size and cost instead: about
189 M parameters in 16 blocks of two 768-3072-768 feed-forward layers and
four 768x768 projections, with 8-bit weights that run as dynamically
quantised matrix products (about 190 MB), for the benchmarks. It is never
committed and is generated when the benchmarks are built.

Run with Debian's interpreter (/usr/bin/python3), which sees python3-onnx.
"""
import argparse
import os
import shutil

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TRANSDUCER_DIR = "sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16"
SEGMENTATION_DIR = "sherpa-onnx-pyannote-segmentation-3-0"
EMBEDDING_FILE = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"

FEAT = 80
D = 32  # encoder output dim
H = 32  # prediction network hidden size
J = 32  # joint dim
L = 1  # prediction network layers
SUB = 4  # subsampling factor
LETTERS = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
TOKENS = ["<unk>"] + ["\u2581" + c for c in LETTERS[:16]] + list(LETTERS) + ["<blk>"]
V = len(TOKENS)  # 51, blank last


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(model, metadata, path):
    model.ir_version = 8
    for k, v in metadata.items():
        entry = model.metadata_props.add()
        entry.key = k
        entry.value = str(v)
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def opset():
    return [helper.make_opsetid("", 13)]


def encoder_model(nodes, inits):
    """The encoder graph of `nodes` with its inputs, outputs and metadata."""
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", FEAT, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", D, "T2"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        inits)
    return helper.make_model(graph, opset_imports=opset()), {
        "vocab_size": V - 1, "subsampling_factor": SUB, "normalize_type": "per_feature",
        "pred_rnn_layers": L, "pred_hidden": H, "feat_dim": FEAT,
        "model_type": "EncDecRNNTBPEModel"}


def encoder(rng, strict):
    kernel = 16 if strict else SUB
    w = (rng.standard_normal((D, FEAT, kernel)) / np.sqrt(FEAT * kernel)).astype(np.float32)
    nodes = []
    inits = [tensor("w", w), tensor("one", np.array([1], np.int64)),
             tensor("sub", np.array([SUB], np.int64)),
             tensor("kernel", np.array([kernel], np.int64))]
    if strict:
        # No padding: T' = (T - kernel) / SUB + 1, and T < kernel fails.
        nodes.append(helper.make_node("Conv", ["audio_signal", "w"], ["conv"],
                                      strides=[SUB]))
        nodes.append(helper.make_node("Sub", ["length", "kernel"], ["l0"]))
        nodes.append(helper.make_node("Div", ["l0", "sub"], ["l1"]))
        nodes.append(helper.make_node("Add", ["l1", "one"], ["encoded_lengths"]))
    else:
        # Pad T by SUB - 1 so that any T >= 1 gives (T + SUB - 1) / SUB frames.
        inits.append(tensor("pads", np.array([0, 0, 0, 0, 0, SUB - 1], np.int64)))
        nodes.append(helper.make_node("Pad", ["audio_signal", "pads"], ["padded"]))
        nodes.append(helper.make_node("Conv", ["padded", "w"], ["conv"], strides=[SUB]))
        inits.append(tensor("subm1", np.array([SUB - 1], np.int64)))
        nodes.append(helper.make_node("Add", ["length", "subm1"], ["l0"]))
        nodes.append(helper.make_node("Div", ["l0", "sub"], ["encoded_lengths"]))
    nodes.append(helper.make_node("Tanh", ["conv"], ["outputs"]))
    return encoder_model(nodes, inits)


LARGE_DIM = 768
LARGE_FF = 3072
LARGE_BLOCKS = 16


def large_encoder(rng):
    """Same inputs, outputs and metadata as encoder(); the work in between is
    that of a ~190 M parameter int8 model."""
    inits = [tensor("one", np.array([1], np.int64)),
             tensor("sub", np.array([SUB], np.int64)),
             tensor("subm1", np.array([SUB - 1], np.int64)),
             tensor("pads", np.array([0, 0, 0, 0, 0, SUB - 1], np.int64))]
    w_in = (rng.standard_normal((LARGE_DIM, FEAT, SUB)) / np.sqrt(FEAT * SUB)).astype(np.float32)
    w_out = (rng.standard_normal((LARGE_DIM, D)) / np.sqrt(LARGE_DIM)).astype(np.float32)
    inits += [tensor("w_in", w_in), tensor("w_out", w_out)]
    nodes = [
        helper.make_node("Pad", ["audio_signal", "pads"], ["padded"]),
        helper.make_node("Conv", ["padded", "w_in"], ["conv"], strides=[SUB]),  # (B, 768, T')
        helper.make_node("Transpose", ["conv"], ["x0"], perm=[0, 2, 1]),  # (B, T', 768)
        helper.make_node("Add", ["length", "subm1"], ["l0"]),
        helper.make_node("Div", ["l0", "sub"], ["encoded_lengths"]),
    ]
    count = [0]

    def qlinear(x, fan_in, fan_out):
        """x (float) times an int8 weight matrix, quantising x on the fly."""
        i = count[0]
        count[0] += 1
        w = rng.integers(-127, 128, size=(fan_in, fan_out), dtype=np.int8)
        # Unit-variance outputs for inputs of unit variance.
        scale = np.float32(1.0 / (np.sqrt(fan_in) * 73.0))
        inits.extend([tensor(f"w{i}", w), tensor(f"wz{i}", np.array(0, np.int8)),
                      tensor(f"ws{i}", np.array(scale, np.float32))])
        nodes.extend([
            helper.make_node("DynamicQuantizeLinear", [x], [f"q{i}", f"qs{i}", f"qz{i}"]),
            helper.make_node("MatMulInteger", [f"q{i}", f"w{i}", f"qz{i}", f"wz{i}"], [f"mi{i}"]),
            helper.make_node("Cast", [f"mi{i}"], [f"mf{i}"], to=TensorProto.FLOAT),
            helper.make_node("Mul", [f"qs{i}", f"ws{i}"], [f"sc{i}"]),
            helper.make_node("Mul", [f"mf{i}", f"sc{i}"], [f"y{i}"]),
        ])
        return f"y{i}"

    def ffn(x):
        h = qlinear(x, LARGE_DIM, LARGE_FF)
        nodes.append(helper.make_node("Relu", [h], [h + "r"]))
        return qlinear(h + "r", LARGE_FF, LARGE_DIM)

    x = "x0"
    for b in range(LARGE_BLOCKS):
        y = ffn(x)
        for _ in range(4):
            y = qlinear(y, LARGE_DIM, LARGE_DIM)
        y = ffn(y)
        nodes.append(helper.make_node("Add", [x, y], [f"res{b}"]))
        # Keeps activations bounded whatever the random weights do.
        nodes.append(helper.make_node("Tanh", [f"res{b}"], [f"blk{b}"]))
        x = f"blk{b}"
    nodes.append(helper.make_node("MatMul", [x, "w_out"], ["proj"]))  # (B, T', D)
    nodes.append(helper.make_node("Transpose", ["proj"], ["outputs"], perm=[0, 2, 1]))
    return encoder_model(nodes, inits)


def decoder(rng):
    emb = rng.standard_normal((V, H)).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["emb", "targets"], ["e"]),  # (B, 1, H)
        helper.make_node("ReduceMean", ["states.1"], ["hm"], axes=[0], keepdims=0),  # (B, H)
        helper.make_node("Unsqueeze", ["hm", "axis1"], ["hu"]),  # (B, 1, H)
        helper.make_node("Add", ["e", "hu"], ["s"]),
        helper.make_node("Tanh", ["s"], ["t"]),
        helper.make_node("Transpose", ["t"], ["outputs"], perm=[0, 2, 1]),  # (B, H, 1)
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [L, "B", H]),
         helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [L, "B", H])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", H, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [L, "B", H]),
         helper.make_tensor_value_info("162", TensorProto.FLOAT, [L, "B", H])],
        [tensor("emb", emb), tensor("axis1", np.array([1], np.int64))])
    return helper.make_model(graph, opset_imports=opset()), {}


def joiner(rng):
    w1 = (rng.standard_normal((D, J)) / np.sqrt(D)).astype(np.float32)
    w2 = (rng.standard_normal((H, J)) / np.sqrt(H)).astype(np.float32)
    w3 = (rng.standard_normal((J, V)) * 2.0 / np.sqrt(J)).astype(np.float32)
    bias = np.zeros((V,), np.float32)
    bias[V - 1] = 2.0  # blank
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["et"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["decoder_outputs"], ["dt"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["et", "w1"], ["a"]),
        helper.make_node("MatMul", ["dt", "w2"], ["b"]),
        helper.make_node("Add", ["a", "b"], ["c"]),
        helper.make_node("Relu", ["c"], ["r"]),
        helper.make_node("MatMul", ["r", "w3"], ["o"]),
        helper.make_node("Add", ["o", "bias"], ["ob"]),  # (B, 1, V)
        helper.make_node("Unsqueeze", ["ob", "axis1"], ["outputs"]),  # (B, 1, 1, V)
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", D, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["B", H, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, V])],
        [tensor("w1", w1), tensor("w2", w2), tensor("w3", w3), tensor("bias", bias),
         tensor("axis1", np.array([1], np.int64))])
    return helper.make_model(graph, opset_imports=opset()), {}


def segmentation():
    """Energy decides speech; the balance of high-passed to plain energy
    decides between two local speakers (a low, muffled voice is speaker A, a
    high, thin one speaker B)."""
    window, field, shift = 160000, 991, 270
    frames = (window - field) // shift + 1
    kernel = np.full((1, 1, field), 1.0 / field, np.float32)
    diff = np.array([[[-1.0, 1.0]]], np.float32)
    scalar = lambda v: np.array([v], np.float32)
    nodes = [
        helper.make_node("Mul", ["x", "x"], ["x2"]),
        helper.make_node("Conv", ["x2", "k"], ["e"], strides=[shift]),  # (N, 1, F)
        helper.make_node("Conv", ["x", "diff"], ["d"]),  # (N, 1, T - 1)
        helper.make_node("Mul", ["d", "d"], ["d2"]),
        helper.make_node("Conv", ["d2", "k"], ["h"], strides=[shift]),  # (N, 1, F)
        # log(h / e) against log(0.3), gated by energy so silence stays neutral.
        helper.make_node("Add", ["e", "tiny"], ["e_safe"]),
        helper.make_node("Div", ["h", "e_safe"], ["r"]),
        helper.make_node("Add", ["r", "tiny"], ["r_safe"]),
        helper.make_node("Log", ["r_safe"], ["lr"]),
        helper.make_node("Sub", ["lr", "log_r0"], ["lrc"]),
        helper.make_node("Add", ["e", "gate_half"], ["e_gate"]),
        helper.make_node("Div", ["e", "e_gate"], ["g"]),
        helper.make_node("Mul", ["g", "lrc"], ["gl"]),
        helper.make_node("Mul", ["gl", "contrast"], ["c"]),
        helper.make_node("Mul", ["e", "neg"], ["c0a"]),
        helper.make_node("Add", ["c0a", "two"], ["c0"]),
        helper.make_node("Mul", ["e", "pos"], ["speech"]),
        helper.make_node("Sub", ["speech", "c"], ["c1"]),
        helper.make_node("Add", ["speech", "c"], ["c2"]),
        helper.make_node("Mul", ["e", "zero"], ["z"]),
        helper.make_node("Add", ["z", "minus8"], ["c3"]),
        helper.make_node("Concat", ["c0", "c1", "c2", "c3", "c3", "c3", "c3"], ["cat"], axis=1),
        helper.make_node("Transpose", ["cat"], ["t"], perm=[0, 2, 1]),  # (N, F, 7)
        helper.make_node("LogSoftmax", ["t"], ["y"], axis=-1),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, window])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", frames, 7])],
        [tensor("k", kernel), tensor("diff", diff), tensor("tiny", scalar(1e-6)),
         tensor("log_r0", scalar(np.log(0.3))), tensor("gate_half", scalar(1e-3)),
         tensor("contrast", scalar(5.0)), tensor("neg", scalar(-4000.0)),
         tensor("two", scalar(2.0)), tensor("pos", scalar(4000.0)),
         tensor("zero", scalar(0.0)), tensor("minus8", scalar(-8.0))])
    return helper.make_model(graph, opset_imports=opset()), {
        "model_type": "pyannote-segmentation-3.0", "sample_rate": 16000,
        "window_size": window, "receptive_field_size": field,
        "receptive_field_shift": shift, "num_speakers": 3,
        "powerset_max_classes": 2, "num_classes": 7}


def embedding(rng):
    """The spectral balance of a voice (mean of the upper 40 filterbank bins
    minus the lower 40, per frame, averaged over time) around a midpoint,
    along one random direction, plus a small constant orthogonal part: voices
    on either side of the midpoint point in opposite directions."""
    contrast = np.concatenate([-np.ones(40), np.ones(40)]).astype(np.float32) / 40
    u = rng.standard_normal(64)
    u /= np.linalg.norm(u)
    v = rng.standard_normal(64)
    v -= v.dot(u) * u
    v /= np.linalg.norm(v)
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["avg"], axes=[1], keepdims=0),  # (N, 80)
        helper.make_node("MatMul", ["avg", "contrast"], ["s"]),  # (N, 1)
        helper.make_node("Sub", ["s", "midpoint"], ["sc"]),
        helper.make_node("MatMul", ["sc", "u"], ["su"]),  # (N, 64)
        helper.make_node("Add", ["su", "v"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["N", "T", FEAT])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", 64])],
        [tensor("contrast", contrast.reshape(80, 1)),
         tensor("midpoint", np.array([1.5], np.float32)),
         tensor("u", u.astype(np.float32).reshape(1, 64)),
         tensor("v", (0.1 * v).astype(np.float32))])
    return helper.make_model(graph, opset_imports=opset()), {
        "framework": "wespeaker", "output_dim": 64, "sample_rate": 16000,
        "normalize_samples": 0, "language": "Russian"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="models directory to write")
    parser.add_argument("--vad", required=True, help="the silero_vad.onnx to copy")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--strict-encoder", action="store_true")
    kind.add_argument("--encoder-without-metadata", action="store_true")
    kind.add_argument("--large-encoder", action="store_true")
    args = parser.parse_args()

    rng = np.random.default_rng(20261216)
    out = args.out
    tdir = os.path.join(out, TRANSDUCER_DIR)
    model, metadata = encoder(rng, args.strict_encoder)
    if args.large_encoder:
        model, metadata = large_encoder(np.random.default_rng(20261217))
    if args.encoder_without_metadata:
        metadata = {}
    save(model, metadata, os.path.join(tdir, "encoder.int8.onnx"))
    save(*decoder(rng), os.path.join(tdir, "decoder.onnx"))
    save(*joiner(rng), os.path.join(tdir, "joiner.onnx"))
    with open(os.path.join(tdir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(TOKENS):
            f.write(f"{t} {i}\n")
    save(*segmentation(), os.path.join(out, SEGMENTATION_DIR, "model.onnx"))
    save(*embedding(rng), os.path.join(out, EMBEDDING_FILE))
    shutil.copyfile(args.vad, os.path.join(out, "silero_vad.onnx"))


if __name__ == "__main__":
    main()
