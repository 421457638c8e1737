/*
 * Compiles a typed model into a Plan and runs it one frame at a time. prepare places each tensor
 * either in the plan's weights (graph constants, and filters relaid for a kernel) or at an aligned
 * offset of one per-frame float array; reshapes and order-keeping transposes share their input's
 * place. Every other operation becomes a PlanStep whose dims pack what run needs. A second float
 * array holds what outlives a frame: delay history, GRU state and scratch, and channel-inner
 * accumulators. new_state allocates both arrays zeroed, and run executes the steps in model order
 * against one state, leaving the plan itself unchanged.
 */
#include "voice_isolation/nnef/plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "voice_isolation/nnef/kernels.h"

namespace kavo::nnef {
namespace {

// Strides of a row-major shape.
Shape strides_of(const Shape& shape) {
  // Shape [2, 3, 4] gives [12, 4, 1]; the loop fills from the last axis inward, and an empty shape
  // gives empty strides.
  Shape strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// A transpose that only moves axes of extent 1 keeps the element order.
bool keeps_order(const Shape& in, const std::vector<int64_t>& axes) {
  // Only the order of axes with extent above 1 matters: for in [1, 4, 1, 5], axes [2, 1, 0, 3]
  // visit 1 then 3 and keep order, while [3, 2, 1, 0] visit 3 then 1 and do not.
  int64_t last = -1;
  for (int64_t a : axes) {
    if (in[a] == 1) continue;
    if (a < last) return false;
    last = a;
  }
  return true;
}

std::vector<float> transposed(const std::vector<float>& m, int64_t rows, int64_t cols) {
  // m is [rows, cols] row-major; t becomes [cols, rows].
  std::vector<float> t(m.size());
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
  }
  return t;
}

// Walks every index of a shape of rank <= 8 in row-major order, calling
// f(flat index, index array).
template <class F>
void for_each_index(const int64_t* shape, size_t rank, F&& f) {
  // An extent of 0 makes count 0 and f is never called; rank 0 calls f once with flat 0.
  int64_t count = 1;
  for (size_t d = 0; d < rank; ++d) count *= shape[d];
  int64_t index[8] = {};
  for (int64_t flat = 0; flat < count; ++flat) {
    f(flat, index);
    // The last axis advances fastest and carries into the one before it when it wraps.
    for (size_t d = rank; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

}  // namespace

std::span<float> RunState::input(size_t index) {
  // The span points into tensors_, so it stays valid until the state is reassigned or destroyed.
  return std::span(tensors_.data() + inputs_[index].offset, inputs_[index].size);
}

std::span<const float> RunState::output(size_t index) const {
  return std::span(tensors_.data() + outputs_[index].offset, outputs_[index].size);
}

Result<std::shared_ptr<const Plan>> Plan::prepare(TypedModel model) {
  std::shared_ptr<Plan> plan(new Plan());
  plan->name_ = model.name;
  // place and placed remember each tensor's operand once chosen, so a tensor is placed at most
  // once and every later use shares it.
  std::vector<Operand> place(model.tensors.size());
  std::vector<bool> placed(model.tensors.size(), false);

  // Moves the values into weights_ and returns an operand naming that slot.
  auto weight = [&](std::vector<float> values) {
    plan->weights_.push_back(std::move(values));
    return Operand{static_cast<int>(plan->weights_.size() - 1), 0};
  };
  auto frame_buffer = [&](int64_t floats) {
    // Each tensor starts on a 64-byte boundary so vector loops start aligned.
    size_t offset = plan->tensor_floats_;
    // Sizes round up to a multiple of 16 floats: a 20-float tensor at offset 0 moves the end to
    // 32.
    plan->tensor_floats_ += (static_cast<size_t>(floats) + 15) / 16 * 16;
    return Operand{-1, offset};
  };
  auto operand = [&](int tensor) -> Operand {
    // On first use a constant tensor is moved out of model.constants into the weights; any other
    // tensor gets its own frame range.
    if (!placed[tensor]) {
      const TensorInfo& info = model.tensors[tensor];
      place[tensor] = info.constant >= 0 ? weight(std::move(model.constants[info.constant]))
                                         : frame_buffer(element_count(info.shape));
      placed[tensor] = true;
    }
    return place[tensor];
  };

  // Inputs are placed before any operation and so take the first frame ranges; their offsets and
  // sizes let RunState::input hand out spans.
  for (int input : model.inputs) {
    Operand o = operand(input);
    plan->inputs_.push_back(
        {o.offset, static_cast<size_t>(element_count(model.tensors[input].shape))});
    plan->input_shapes_.push_back(model.tensors[input].shape);
    plan->input_names_.push_back(model.tensors[input].name);
  }

  // Steps keep the order of model.operations, so each operation must come after those producing
  // its inputs.
  for (Operation& op : model.operations) {
    const Shape& out_shape = model.tensors[op.output].shape;
    const Shape& in_shape = model.tensors[op.inputs[0]].shape;
    PlanStep step{op.kind, {}, 0, 0, {}};
    bool view = false;
    // Weights in the layout a kernel wants, kept apart from the graph's
    // constant (which another operation may use as it is).
    std::optional<std::vector<float>> relaid[4];
    switch (op.kind) {
      case OpKind::kReshape:
        // A reshape leaves row-major data unchanged, so its output takes its input's place.
        view = true;
        break;
      case OpKind::kTranspose:
        view = keeps_order(in_shape, op.params);
        // For in [2, 3] and axes [1, 0], dims are {2, 3, 2, 1, 3}, so output (i, j) reads x[i * 1
        // + j * 3].
        if (!view) {
          // dims: rank, output extents, then the input stride of each output axis.
          Shape in_strides = strides_of(in_shape);
          step.dims.push_back(static_cast<int64_t>(out_shape.size()));
          step.dims.insert(step.dims.end(), out_shape.begin(), out_shape.end());
          for (int64_t a : op.params) step.dims.push_back(in_strides[a]);
        }
        break;
      case OpKind::kConv:
      case OpKind::kDeconv: {
        const Shape& f = model.tensors[op.inputs[1]].shape;
        const int64_t groups = op.params[3];
        // dims follow ConvDims's field order: N, C, T, W, O, K, pad_begin, stride, groups, W'.
        step.dims = {in_shape[0], in_shape[1],  in_shape[2],  in_shape[3], out_shape[1],
                     f[3],        op.params[0], op.params[2], groups,      out_shape[3]};
        const TensorInfo& filter = model.tensors[op.inputs[1]];
        // The channel-inner form is chosen only for a convolution with a constant filter and at
        // least 8 outputs per group.
        if (op.kind == OpKind::kConv && filter.constant >= 0 &&
            kernels::prefers_channel_inner(out_shape[1], groups)) {
          // Filter [O, C/g, T, K] -> [g][C/g][T][K][O/g], with an
          // accumulator of O/g floats in the state.
          const auto& values = model.constants[filter.constant];
          // inner is (C/g) * T * K. With O = 4 and groups 2, opg is 2; o = 3 is group 1, slot 1,
          // so values[3 * inner + i] goes to fo[(inner + i) * 2 + 1].
          const int64_t opg = f[0] / groups;
          const int64_t inner = f[1] * f[2] * f[3];
          std::vector<float> fo(values.size());
          for (int64_t o = 0; o < f[0]; ++o) {
            const int64_t g = o / opg, oo = o % opg;
            for (int64_t i = 0; i < inner; ++i) {
              fo[(g * inner + i) * opg + oo] = values[o * inner + i];
            }
          }
          relaid[1] = std::move(fo);
          // The eleventh dim tells run to use the channel-inner kernel.
          step.dims.push_back(1);
          step.memory = plan->memory_floats_;
          plan->memory_floats_ += opg;
        }
        break;
      }
      case OpKind::kMatMul: {
        const Shape& w = model.tensors[op.inputs[1]].shape;
        // The input is read as rows of K = w[0] floats: 1024 elements against w [256, 128] give 4
        // rows.
        step.dims = {element_count(in_shape) / w[0], w[0], w[1]};
        break;
      }
      case OpKind::kGroupMatMul: {
        const Shape& w = model.tensors[op.inputs[1]].shape;
        // Rows are the product of the first two input extents; w is [G, I, H].
        step.dims = {in_shape[0] * in_shape[1], w[0], w[1], w[2]};
        break;
      }
      case OpKind::kGru: {
        const int64_t hidden = op.params[0];
        const int64_t batch = in_shape[1];
        const int64_t in = in_shape[2];
        // Transposed weights: each input value scales one contiguous row.
        relaid[1] =
            transposed(model.constants[model.tensors[op.inputs[1]].constant], 3 * hidden, in);
        relaid[2] =
            transposed(model.constants[model.tensors[op.inputs[2]].constant], 3 * hidden, hidden);
        step.dims = {batch, in, hidden};
        step.memory = plan->memory_floats_;
        // The state starts at zero in each new state and carries from one run to the next; the
        // scratch after it is gru_step's 6H.
        plan->memory_floats_ += batch * hidden + 6 * hidden;  // state, then scratch
        break;
      }
      case OpKind::kDelay: {
        // dims: outer count, inner count (elements per frame below the axis), length.
        const int64_t axis = op.params[0];
        const int64_t length = op.params[1];
        // Input [1, 64, 1, 32] with axis 2 and length 2 gives outer 64, inner 32 and 4096 held
        // floats; run reads one frame of inner values per outer index.
        int64_t outer = 1, inner = 1;
        for (int64_t i = 0; i < axis; ++i) outer *= in_shape[i];
        for (size_t i = axis + 1; i < in_shape.size(); ++i) inner *= in_shape[i];
        step.dims = {outer, inner, length};
        step.memory = plan->memory_floats_;
        plan->memory_floats_ += outer * inner * length;
        break;
      }
      case OpKind::kAdd:
      case OpKind::kMul: {
        // dims: rank, output extents, stride of a, stride of b per axis (0 where broadcast).
        const size_t rank = out_shape.size();
        step.dims.push_back(static_cast<int64_t>(rank));
        step.dims.insert(step.dims.end(), out_shape.begin(), out_shape.end());
        for (int k = 0; k < 2; ++k) {
          const Shape& s = model.tensors[op.inputs[k]].shape;
          // Shapes align from the trailing axis: out [2, 3] with b [3] pads b to [1, 3], so b's
          // strides are {0, 1}, while a [2, 3] gives {3, 1}.
          Shape padded(rank - s.size(), 1);
          padded.insert(padded.end(), s.begin(), s.end());
          Shape st = strides_of(padded);
          for (size_t i = 0; i < rank; ++i) step.dims.push_back(padded[i] == 1 ? 0 : st[i]);
        }
        break;
      }
      case OpKind::kSumReduce:
      case OpKind::kMaxReduce: {
        // dims: rank, input extents, output stride per input axis (0 where reduced).
        Shape out_strides = strides_of(out_shape);
        step.dims.push_back(static_cast<int64_t>(in_shape.size()));
        step.dims.insert(step.dims.end(), in_shape.begin(), in_shape.end());
        for (size_t i = 0; i < in_shape.size(); ++i) {
          // The output keeps the input's rank with reduced axes of extent 1: in [2, 3] to out [2,
          // 1] gives dims {2, 2, 3, 1, 0}.
          step.dims.push_back(out_shape[i] == in_shape[i] ? out_strides[i] : 0);
        }
        break;
      }
      case OpKind::kRelu:
      case OpKind::kSigmoid:
      case OpKind::kTanh:
        step.dims = {element_count(out_shape)};
        break;
    }
    // At most four inputs are kept; a negative input index becomes kAbsent, which run turns into a
    // null pointer. Relaid inputs skip operand, so this operation leaves their graph constant in
    // model.constants.
    for (size_t i = 0; i < op.inputs.size() && i < 4; ++i) {
      if (relaid[i]) {
        step.in[i] = weight(std::move(*relaid[i]));
      } else {
        step.in[i] = op.inputs[i] >= 0 ? operand(op.inputs[i]) : Operand{kAbsent, 0};
      }
    }
    if (view) {
      // The output shares its input's operand, which may be a weight; later readers use it
      // directly.
      place[op.output] = step.in[0];
      placed[op.output] = true;
      continue;  // a view computes nothing
    }
    // A non-view output gets its frame range on first use here.
    step.out = operand(op.output).offset;
    plan->steps_.push_back(std::move(step));
  }

  // Outputs are placed after all steps, so an output that is a view reports its input's place.
  for (int output : model.outputs) {
    Operand o = operand(output);
    plan->outputs_.push_back(
        {o.offset, static_cast<size_t>(element_count(model.tensors[output].shape))});
    plan->output_shapes_.push_back(model.tensors[output].shape);
    plan->output_names_.push_back(model.tensors[output].name);
  }
  return std::shared_ptr<const Plan>(std::move(plan));
}

RunState Plan::new_state() const {
  RunState state;
  // Both arrays start at zero, so delay history and GRU state begin empty; Network::reset relies
  // on this.
  state.tensors_.assign(tensor_floats_, 0.0f);
  state.memory_.assign(memory_floats_, 0.0f);
  // The input and output ranges are copied so the state can hand out spans on its own.
  state.inputs_ = inputs_;
  state.outputs_ = outputs_;
  return state;
}

Result<void> Plan::run(RunState& state) const {
  // A state is accepted only when both of its array sizes match this plan.
  if (state.tensors_.size() != tensor_floats_ || state.memory_.size() != memory_floats_) {
    return nnef_fail("run state of another plan given to " + name_);
  }
  float* frame = state.tensors_.data();
  float* memory = state.memory_.data();
  // Frame operands have weight -1 and resolve to an offset in the frame array.
  auto ptr = [&](const Operand& o) -> const float* {
    if (o.weight == kAbsent) return nullptr;  // no bias
    return o.weight >= 0 ? weights_[o.weight].data() : frame + o.offset;
  };
  for (const PlanStep& step : steps_) {
    const int64_t* d = step.dims.data();
    float* y = frame + step.out;
    const float* x = ptr(step.in[0]);
    switch (step.kind) {
      case OpKind::kConv:
      case OpKind::kDeconv: {
        kernels::ConvDims cd{d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9]};
        // The extra dim added in prepare selects the channel-inner kernel, whose accumulator lives
        // at step.memory.
        if (step.kind == OpKind::kConv && step.dims.size() > 10) {
          kernels::conv_channel_inner(cd, x, ptr(step.in[1]), ptr(step.in[2]), memory + step.memory,
                                      y);
        } else if (step.kind == OpKind::kConv) {
          kernels::conv(cd, x, ptr(step.in[1]), ptr(step.in[2]), y);
        } else {
          kernels::deconv(cd, x, ptr(step.in[1]), ptr(step.in[2]), y);
        }
        break;
      }
      case OpKind::kMatMul:
        kernels::matmul(d[0], d[1], d[2], x, ptr(step.in[1]), y);
        break;
      case OpKind::kGroupMatMul:
        kernels::group_matmul(d[0], d[1], d[2], d[3], x, ptr(step.in[1]), y);
        break;
      case OpKind::kGru: {
        float* h = memory + step.memory;
        // The scratch sits right after the batch * hidden state, as reserved in prepare.
        kernels::gru_step(d[0], d[1], d[2], x, ptr(step.in[1]), ptr(step.in[2]), ptr(step.in[3]), h,
                          h + d[0] * d[2], y);
        break;
      }
      case OpKind::kDelay: {
        // Output per outer index: the stored frames, oldest first, then the
        // current one; the store then drops its oldest frame.
        const int64_t outer = d[0], inner = d[1], length = d[2];
        float* store = memory + step.memory;
        for (int64_t o = 0; o < outer; ++o) {
          float* held = store + o * length * inner;
          float* out = y + o * (length + 1) * inner;
          std::copy(held, held + length * inner, out);
          std::copy(x + o * inner, x + (o + 1) * inner, out + length * inner);
          std::copy(out + inner, out + (length + 1) * inner, held);
        }
        break;
      }
      case OpKind::kAdd:
      case OpKind::kMul: {
        const size_t rank = static_cast<size_t>(d[0]);
        const int64_t* shape = d + 1;
        const int64_t* sa = d + 1 + rank;
        const int64_t* sb = sa + rank;
        const float* b = ptr(step.in[1]);
        const bool add = step.kind == OpKind::kAdd;
        // A nonzero stride on every axis of extent above 1 means neither operand is broadcast, so
        // both share the output's flat layout.
        bool plain = true;  // both operands have the output's layout
        for (size_t i = 0; i < rank; ++i) {
          plain = plain && (shape[i] == 1 || (sa[i] != 0 && sb[i] != 0));
        }
        if (plain) {
          int64_t n = 1;
          for (size_t i = 0; i < rank; ++i) n *= shape[i];
          if (add) {
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] + b[i];
          } else {
            for (int64_t i = 0; i < n; ++i) y[i] = x[i] * b[i];
          }
          break;
        }
        // For out [2, 3] with a strides {3, 1} and b strides {0, 1}, element (1, 2) reads x[5] and
        // b[2].
        for_each_index(shape, rank, [&](int64_t flat, const int64_t* index) {
          int64_t ia = 0, ib = 0;
          for (size_t i = 0; i < rank; ++i) {
            ia += index[i] * sa[i];
            ib += index[i] * sb[i];
          }
          y[flat] = add ? x[ia] + b[ib] : x[ia] * b[ib];
        });
        break;
      }
      case OpKind::kTranspose: {
        const size_t rank = static_cast<size_t>(d[0]);
        const int64_t* shape = d + 1;
        const int64_t* src = d + 1 + rank;
        // A gather: each output element reads the input at its index dotted with the input
        // strides.
        for_each_index(shape, rank, [&](int64_t flat, const int64_t* index) {
          int64_t from = 0;
          for (size_t i = 0; i < rank; ++i) from += index[i] * src[i];
          y[flat] = x[from];
        });
        break;
      }
      case OpKind::kSumReduce:
      case OpKind::kMaxReduce: {
        const size_t rank = static_cast<size_t>(d[0]);
        const int64_t* shape = d + 1;
        const int64_t* dst = d + 1 + rank;
        const bool sum = step.kind == OpKind::kSumReduce;
        int64_t out_count = 1;
        // Only kept axes count toward the output: in [2, 3] with dst {1, 0} gives 2.
        for (size_t i = 0; i < rank; ++i) out_count *= dst[i] != 0 ? shape[i] : 1;
        // Sums start at 0 and maxima at minus infinity, so every input value takes part.
        std::fill(y, y + out_count, sum ? 0.0f : -std::numeric_limits<float>::infinity());
        for_each_index(shape, rank, [&](int64_t flat, const int64_t* index) {
          int64_t to = 0;
          // Reduced axes have stride 0, so all their indices land on one output: with dst {1, 0},
          // (1, 2) goes into y[1].
          for (size_t i = 0; i < rank; ++i) to += index[i] * dst[i];
          y[to] = sum ? y[to] + x[flat] : std::max(y[to], x[flat]);
        });
        break;
      }
      case OpKind::kRelu:
        kernels::relu(d[0], x, y);
        break;
      case OpKind::kSigmoid:
        kernels::sigmoid(d[0], x, y);
        break;
      case OpKind::kTanh:
        kernels::tanh(d[0], x, y);
        break;
      case OpKind::kReshape:
        break;  // views are never steps
    }
  }
  return {};
}

}  // namespace kavo::nnef
