// A network read from an NNEF graph archive, with every tensor's shape
// known and every operation checked against its operands: what a plan is
// prepared from (plan.h).
//
// The graphs are in streaming form: each call handles one frame of the
// streaming symbol's axis; kavo_delay lines and kavo_gru cells carry the
// history between calls. Operators of the subset:
//
//   conv(x, filter, bias, padding, stride, groups)   x [N, C, T, W], filter
//       [O, C / groups, T, K]; the time axis holds exactly T frames (a delay
//       line's history and the current frame), so the output is [N, O, 1, W']
//   deconv(x, filter, bias, padding, stride, output_shape, groups)  the
//       transposed convolution, filter [C, O / groups, 1, K], T = 1
//   matmul(a, b)           a [..., K] times a constant b [K, M]
//   add, mul               element-wise with numpy broadcasting
//   relu, sigmoid, tanh
//   reshape(x, shape)      same element count; a view, never a copy
//   transpose(x, axes)
//   sum_reduce, max_reduce(x, axes)   the reduced axes keep extent 1
//   kavo_delay(x, axis, length)       prepends the previous `length` frames
//   kavo_gru(x, w, r, b, hidden_size) one forward GRU step per call, gate
//       order z, r, h, reset applied after the recurrent product; x [1, B, I],
//       w [3H, I], r [3H, H], b [2, 3H] (input and recurrent biases); the
//       output [1, 1, B, H] is the new hidden state
//   kavo_group_matmul(x, w)  x [N, T, G, I] times w [G, I, H] per group
//
// Scalar literals may stand for constant operands of add and mul, and 0.0
// for an absent bias.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "voice_isolation/nnef/nnef_error.h"

namespace kavo::nnef {

using Shape = std::vector<int64_t>;

int64_t element_count(const Shape& shape);

enum class OpKind : uint8_t {
  kConv,
  kDeconv,
  kMatMul,
  kAdd,
  kMul,
  kRelu,
  kSigmoid,
  kTanh,
  kReshape,
  kTranspose,
  kSumReduce,
  kMaxReduce,
  kDelay,
  kGru,
  kGroupMatMul,
};

struct TensorInfo {
  std::string name;
  Shape shape;
  int constant = -1;  // index into TypedModel::constants, -1 when computed
};

struct Operation {
  OpKind kind;
  std::vector<int> inputs;  // tensor indices; -1 for an absent bias
  int output = -1;
  // Per kind: conv/deconv {pad_begin, pad_end, stride, groups};
  // transpose and reductions: the axes; delay {axis, length}; gru {hidden}.
  std::vector<int64_t> params;
};

struct TypedModel {
  std::string name;
  std::vector<TensorInfo> tensors;
  std::vector<std::vector<float>> constants;
  std::vector<Operation> operations;  // in execution order
  std::vector<int> inputs;            // tensor indices, in the graph's order
  std::vector<int> outputs;
  std::vector<int> input_axes;  // streaming axis of each input and output
  std::vector<int> output_axes;
};

// Reads an NNEF graph archive: an uncompressed tar holding graph.nnef and
// the .dat file of every variable (by its label). Errors name the member,
// the statement or the operand that is wrong: unknown operators, wrong
// arity, shapes that do not fit, a pulse delay other than 0, missing or
// mis-shaped tensor files.
Result<TypedModel> read_graph_archive(std::span<const uint8_t> archive);

}  // namespace kavo::nnef
