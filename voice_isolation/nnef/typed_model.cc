/*
 * Turns a graph archive into a TypedModel. read_graph_archive gathers the tar's regular members
 * (graph.nnef and the tensor files by path) and parses the graph text. Builder then walks the
 * statements in order, giving each result a tensor index with an inferred shape, loading variables
 * as constants and recording operations. Names resolve only against statements already seen, so a
 * tensor must be defined before use. After the walk, build() binds the signature's inputs and
 * outputs and checks each streaming axis. Limits on extents, rank and total elements bound what a
 * graph can ask for.
 */
#include "voice_isolation/nnef/typed_model.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "voice_isolation/archive/tar_reader.h"
#include "voice_isolation/nnef/graph_text.h"
#include "voice_isolation/nnef/tensor_file.h"

namespace kavo::nnef {

// An empty shape, a scalar, gives 1.
int64_t element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

namespace {

// Limits that keep a hostile graph from asking for absurd memory.
constexpr int64_t kMaxExtent = int64_t{1} << 24;
// Caps both a single shape and the running total of all tensors a frame computes.
constexpr int64_t kMaxElements = int64_t{1} << 26;
constexpr size_t kMaxRank = 8;

std::string shape_text(const Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Rejects non-integers and values beyond ±2^24, so the cast cannot overflow and extents taken from
// here stay bounded.
std::optional<int64_t> as_int(const Literal& value) {
  if (value.kind != Literal::Kind::kNumber || !value.is_integer) return std::nullopt;
  if (value.number < -kMaxExtent || value.number > kMaxExtent) return std::nullopt;
  return static_cast<int64_t>(value.number);
}

// Null, a non-array or any item that is not an in-range integer gives nullopt; an empty array
// gives an empty vector.
std::optional<std::vector<int64_t>> as_ints(const Literal* value) {
  if (value == nullptr || value->kind != Literal::Kind::kArray) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& item : value->items) {
    auto n = as_int(item);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

// Every extent must be at least 1. The product is checked after each step, so it stays below 2^26
// * 2^24 and never overflows int64. An empty array is a valid scalar shape.
std::optional<Shape> as_shape(const Literal* value) {
  auto dims = as_ints(value);
  if (!dims || dims->size() > kMaxRank) return std::nullopt;
  int64_t count = 1;
  for (int64_t d : *dims) {
    if (d <= 0) return std::nullopt;
    count *= d;
    if (count > kMaxElements) return std::nullopt;
  }
  return *dims;
}

// Holds the graph and the file map by reference, so it must not outlive them; build() moves model_
// out and is meant to run once.
class Builder {
 public:
  Builder(const GraphText& graph, std::map<std::string, std::vector<uint8_t>>& files)
      : graph_(graph), files_(files) {}

  Result<TypedModel> build() {
    model_.name = graph_.name;
    bool has_properties = false;
    for (const Statement& st : graph_.body) {
      statement_ = &st;
      // kavo_properties yields no tensor, so it skips the one-result and duplicate-name checks.
      if (st.op == "kavo_properties") {
        if (auto ok = properties(st); !ok) return varn::Fail(std::move(ok.error()));
        has_properties = true;
        continue;
      }
      if (st.outputs.size() != 1) return fail("one result per operation expected");
      // names_ maps each name to one tensor index, so a second definition is refused rather than
      // shadowing the first.
      if (names_.count(st.outputs[0])) return fail("'" + st.outputs[0] + "' is defined twice");
      Result<void> ok = op(st);
      if (!ok) return varn::Fail(std::move(ok.error()));
    }
    statement_ = nullptr;
    if (!has_properties) return graph_fail("has no kavo_properties statement");
    // model_.inputs follows the signature's order, which is the order input_axes are paired with
    // below.
    for (const auto& name : graph_.inputs) {
      auto it = names_.find(name);
      if (it == names_.end() || !externals_.count(name)) {
        return graph_fail("input '" + name + "' is not declared by external");
      }
      model_.inputs.push_back(it->second);
    }
    // Every signature input has matched an external above, so an external missing from the
    // signature shows up as a larger externals_ count.
    if (model_.inputs.size() != externals_.size()) {
      return graph_fail("declares an external that is not a graph input");
    }
    for (const auto& name : graph_.outputs) {
      auto it = names_.find(name);
      if (it == names_.end()) return graph_fail("output '" + name + "' is never computed");
      // A variable or literal has nothing to compute per frame and cannot be an output.
      if (model_.tensors[it->second].constant >= 0) {
        return graph_fail("output '" + name + "' is a constant");
      }
      model_.outputs.push_back(it->second);
    }
    // Axes pair with inputs and outputs by position, so their counts must agree.
    if (model_.input_axes.size() != model_.inputs.size() ||
        model_.output_axes.size() != model_.outputs.size()) {
      return graph_fail("streaming axes do not match the inputs and outputs");
    }
    for (size_t i = 0; i < model_.inputs.size(); ++i) {
      if (!stream_axis_ok(model_.inputs[i], model_.input_axes[i])) {
        return graph_fail("input " + graph_.inputs[i] + " has no one-frame streaming axis");
      }
    }
    for (size_t i = 0; i < model_.outputs.size(); ++i) {
      if (!stream_axis_ok(model_.outputs[i], model_.output_axes[i])) {
        return graph_fail("output " + graph_.outputs[i] + " has no one-frame streaming axis");
      }
    }
    return std::move(model_);
  }

 private:
  // A streaming axis must exist and have extent 1, one frame per call: [1, 1, 1, 2] passes with
  // axis 2 and fails with axis 3.
  bool stream_axis_ok(int tensor, int axis) const {
    const Shape& shape = model_.tensors[tensor].shape;
    return axis >= 0 && static_cast<size_t>(axis) < shape.size() && shape[axis] == 1;
  }

  Result<void> properties(const Statement& st) {
    auto delay = st.find("pulse_delay");
    auto delay_value = delay ? as_int(*delay) : std::nullopt;
    if (!delay_value) return fail("pulse_delay missing");
    if (*delay_value != 0) {
      return fail("pulse delay " + std::to_string(*delay_value) + " is not supported (only 0)");
    }
    auto in_axes = as_ints(st.find("input_axes"));
    auto out_axes = as_ints(st.find("output_axes"));
    if (!in_axes || !out_axes) return fail("input_axes and output_axes expected");
    // The casts cannot overflow because as_int bounds values to ±2^24; negative axes pass here and
    // fail later in stream_axis_ok.
    for (int64_t a : *in_axes) model_.input_axes.push_back(static_cast<int>(a));
    for (int64_t a : *out_axes) model_.output_axes.push_back(static_cast<int>(a));
    return {};
  }

  Result<void> op(const Statement& st) {
    const std::string& name = st.outputs[0];
    if (st.op == "external") {
      // Only the named shape argument is allowed; any positional argument is refused.
      if (!st.args.empty()) return fail("external takes only a shape");
      auto shape = as_shape(st.find("shape"));
      if (!shape) return fail("external needs a valid shape");
      externals_[name] = true;
      // Externals count toward the frame total; variables do not, because they are constants.
      computed_elements_ += element_count(*shape);
      if (computed_elements_ > kMaxElements) return fail("the graph's tensors are too large");
      // Constant -1 marks a tensor computed each frame; an index of 0 or more points into
      // model_.constants.
      define(name, *shape, -1);
      return {};
    }
    if (st.op == "variable") {
      auto shape = as_shape(st.find("shape"));
      const Literal* label = st.find("label");
      if (!shape || label == nullptr || label->kind != Literal::Kind::kString) {
        return fail("variable needs a shape and a label");
      }
      // The lookup matches the tar member path exactly, so a tensor file inside a subdirectory is
      // not found.
      auto file = files_.find(label->text + ".dat");
      if (file == files_.end()) return fail("no tensor file " + label->text + ".dat");
      auto tensor = read_tensor_file(file->second);
      if (!tensor) return fail(label->text + ".dat: " + tensor.error().message);
      // Shapes must be equal, not merely the same size: a [2, 2] file for a declared [4] is
      // refused.
      if (tensor->shape != *shape) {
        return fail(label->text + ".dat has shape " + shape_text(tensor->shape) + ", declared " +
                    shape_text(*shape));
      }
      define(name, *shape, add_constant(std::move(tensor->values)));
      return {};
    }

    static const std::unordered_map<std::string_view, OpKind> kKinds = {
        {"conv", OpKind::kConv},
        {"deconv", OpKind::kDeconv},
        {"matmul", OpKind::kMatMul},
        {"add", OpKind::kAdd},
        {"mul", OpKind::kMul},
        {"relu", OpKind::kRelu},
        {"sigmoid", OpKind::kSigmoid},
        {"tanh", OpKind::kTanh},
        {"reshape", OpKind::kReshape},
        {"transpose", OpKind::kTranspose},
        {"sum_reduce", OpKind::kSumReduce},
        {"max_reduce", OpKind::kMaxReduce},
        {"kavo_delay", OpKind::kDelay},
        {"kavo_gru", OpKind::kGru},
        {"kavo_group_matmul", OpKind::kGroupMatMul},
    };
    auto kind = kKinds.find(st.op);
    if (kind == kKinds.end()) return fail("unknown operator " + st.op);
    // The output index stays -1 until define assigns it after shape inference succeeds.
    Operation op{kind->second, {}, -1, {}};
    for (const Literal& arg : st.args) {
      // Operands resolve left to right, and each literal number adds a fresh constant.
      auto tensor = operand(arg);
      if (!tensor) return varn::Fail(std::move(tensor.error()));
      op.inputs.push_back(*tensor);
    }
    auto shape = infer(op, st);
    if (!shape) return varn::Fail(std::move(shape.error()));
    computed_elements_ += element_count(*shape);
    // The running total is checked after each operation, so the first operation that pushes it
    // past the limit is the one named.
    if (computed_elements_ > kMaxElements) return fail("the graph's tensors are too large");
    op.output = define(name, *shape, -1);
    model_.operations.push_back(std::move(op));
    return {};
  }

  // A positional operand: a defined tensor, or a number that becomes a
  // scalar constant (0.0 stands for an absent bias).
  Result<int> operand(const Literal& arg) {
    // Literal numbers become unnamed scalar constants that are not entered in names_, so no
    // statement can refer to them by name; mul(s0, 0.5) broadcasts 0.5 this way.
    if (arg.kind == Literal::Kind::kIdentifier) {
      auto it = names_.find(arg.text);
      if (it == names_.end()) return fail("'" + arg.text + "' is not defined before use");
      return it->second;
    }
    if (arg.kind == Literal::Kind::kNumber) {
      int index = add_constant({static_cast<float>(arg.number)});
      model_.tensors.push_back(TensorInfo{"", {}, index});
      return static_cast<int>(model_.tensors.size() - 1);
    }
    return fail("operands must be tensors or numbers");
  }

  const Shape& shape_of(int tensor) const { return model_.tensors[tensor].shape; }
  bool is_constant(int tensor) const { return model_.tensors[tensor].constant >= 0; }
  // Any scalar constant equal to zero qualifies, which is how conv_shape recognises the 0.0 bias
  // placeholder.
  bool is_zero_scalar(int tensor) const {
    const auto& t = model_.tensors[tensor];
    return t.constant >= 0 && t.shape.empty() && model_.constants[t.constant][0] == 0.0f;
  }

  // Returns the output shape. It also fills op.params for the kinds whose kernels need extents or
  // axes, and for conv may mark the bias as absent in op.inputs.
  Result<Shape> infer(Operation& op, const Statement& st) {
    auto arity = [&](size_t n) -> Result<void> {
      if (op.inputs.size() != n) {
        return fail(st.op + " takes " + std::to_string(n) + " operands, got " +
                    std::to_string(op.inputs.size()));
      }
      return {};
    };
    switch (op.kind) {
      case OpKind::kConv:
      case OpKind::kDeconv: {
        if (auto ok = arity(3); !ok) return varn::Fail(std::move(ok.error()));
        return conv_shape(op, st);
      }
      case OpKind::kMatMul: {
        if (auto ok = arity(2); !ok) return varn::Fail(std::move(ok.error()));
        const Shape& a = shape_of(op.inputs[0]);
        const Shape& b = shape_of(op.inputs[1]);
        // [1, 3, 4] times a constant [4, 8] gives [1, 3, 8]; only the last axis changes.
        if (!is_constant(op.inputs[1]) || b.size() != 2 || a.empty() || a.back() != b[0]) {
          return fail("matmul needs [..., K] times a constant [K, M]");
        }
        Shape out = a;
        out.back() = b[1];
        return out;
      }
      case OpKind::kAdd:
      case OpKind::kMul: {
        if (auto ok = arity(2); !ok) return varn::Fail(std::move(ok.error()));
        const Shape& a = shape_of(op.inputs[0]);
        const Shape& b = shape_of(op.inputs[1]);
        // Shapes align from the right, with missing leading axes treated as 1. [1, 4] with [3]
        // compares 4 with 3 and fails; [2, 1, 3] with [3] gives [2, 1, 3].
        size_t rank = std::max(a.size(), b.size());
        Shape out(rank);
        for (size_t i = 0; i < rank; ++i) {
          int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
          int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
          if (da != db && da != 1 && db != 1) {
            return fail("cannot broadcast " + shape_text(a) + " with " + shape_text(b));
          }
          out[i] = std::max(da, db);
        }
        return out;
      }
      case OpKind::kRelu:
      case OpKind::kSigmoid:
      case OpKind::kTanh: {
        if (auto ok = arity(1); !ok) return varn::Fail(std::move(ok.error()));
        return shape_of(op.inputs[0]);
      }
      case OpKind::kReshape: {
        if (auto ok = arity(1); !ok) return varn::Fail(std::move(ok.error()));
        auto shape = as_shape(st.find("shape"));
        // Only the element count must match; the extents are otherwise free.
        if (!shape || element_count(*shape) != element_count(shape_of(op.inputs[0]))) {
          return fail("reshape needs a shape of the same element count");
        }
        return *shape;
      }
      case OpKind::kTranspose: {
        if (auto ok = arity(1); !ok) return varn::Fail(std::move(ok.error()));
        const Shape& in = shape_of(op.inputs[0]);
        auto axes = as_ints(st.find("axes"));
        if (!axes || axes->size() != in.size())
          return fail("transpose needs one axis per dimension");
        // seen catches repeated axes. Output axis i takes input axis axes[i], so [2, 1, 3] with
        // [2, 1, 0] gives [3, 1, 2].
        std::vector<bool> seen(in.size(), false);
        Shape out;
        for (int64_t a : *axes) {
          if (a < 0 || a >= static_cast<int64_t>(in.size()) || seen[a]) {
            return fail("transpose axes are not a permutation");
          }
          seen[a] = true;
          out.push_back(in[a]);
        }
        op.params = *axes;
        return out;
      }
      case OpKind::kSumReduce:
      case OpKind::kMaxReduce: {
        if (auto ok = arity(1); !ok) return varn::Fail(std::move(ok.error()));
        Shape out = shape_of(op.inputs[0]);
        auto axes = as_ints(st.find("axes"));
        if (!axes) return fail(st.op + " needs axes");
        for (int64_t a : *axes) {
          if (a < 0 || a >= static_cast<int64_t>(out.size()))
            return fail("reduce axis out of range");
          // Reduced axes stay with extent 1, keeping the rank: [2, 1, 3] reduced over [0] gives
          // [1, 1, 3]. A repeated axis is accepted.
          out[a] = 1;
        }
        op.params = *axes;
        return out;
      }
      case OpKind::kDelay: {
        if (auto ok = arity(1); !ok) return varn::Fail(std::move(ok.error()));
        Shape out = shape_of(op.inputs[0]);
        auto axis = st.find("axis") ? as_int(*st.find("axis")) : std::nullopt;
        auto length = st.find("length") ? as_int(*st.find("length")) : std::nullopt;
        // The axis must hold one frame, and the output grows it by length to hold the past frames
        // plus the current one: [1, 1, 1, 2] with length 2 gives [1, 1, 3, 2].
        if (!axis || !length || *axis < 0 || *axis >= static_cast<int64_t>(out.size()) ||
            out[*axis] != 1 || *length < 1 || *length > 1024) {
          return fail("kavo_delay needs a one-frame axis and a length of 1..1024");
        }
        out[*axis] += *length;
        op.params = {*axis, *length};
        return out;
      }
      case OpKind::kGru: {
        if (auto ok = arity(4); !ok) return varn::Fail(std::move(ok.error()));
        auto hidden = st.find("hidden_size") ? as_int(*st.find("hidden_size")) : std::nullopt;
        const Shape& x = shape_of(op.inputs[0]);
        const Shape& w = shape_of(op.inputs[1]);
        const Shape& r = shape_of(op.inputs[2]);
        const Shape& b = shape_of(op.inputs[3]);
        if (!hidden || *hidden < 1) return fail("kavo_gru needs a hidden_size");
        int64_t h = *hidden;
        // The input is [1, T, I], with w [3H, I], r [3H, H] and b [2, 3H] all constant; the output
        // is [1, 1, T, H].
        bool ok = x.size() == 3 && x[0] == 1 && w == Shape{3 * h, x[2]} && r == Shape{3 * h, h} &&
                  b == Shape{2, 3 * h} && is_constant(op.inputs[1]) && is_constant(op.inputs[2]) &&
                  is_constant(op.inputs[3]);
        if (!ok) return fail("kavo_gru operand shapes do not fit");
        op.params = {h};
        return Shape{1, 1, x[1], h};
      }
      case OpKind::kGroupMatMul: {
        if (auto ok = arity(2); !ok) return varn::Fail(std::move(ok.error()));
        const Shape& x = shape_of(op.inputs[0]);
        const Shape& w = shape_of(op.inputs[1]);
        if (x.size() != 4 || w.size() != 3 || x[2] != w[0] || x[3] != w[1] ||
            !is_constant(op.inputs[1])) {
          return fail("kavo_group_matmul needs [N, T, G, I] times a constant [G, I, H]");
        }
        return Shape{x[0], x[1], x[2], w[2]};
      }
    }
    return fail("unknown operator");
  }

  // Input and filter are rank 4, with axis 2 the time axis, which may not be strided or padded,
  // and axis 3 the width. Pads, stride and groups go into op.params, and a zero-scalar bias is
  // marked absent.
  Result<Shape> conv_shape(Operation& op, const Statement& st) {
    bool transposed = op.kind == OpKind::kDeconv;
    const Shape& x = shape_of(op.inputs[0]);
    const Shape& f = shape_of(op.inputs[1]);
    auto stride = as_ints(st.find("stride"));
    auto groups_lit = st.find("groups");
    // Groups default to 1 when absent; a present but non-integer value becomes nullopt and is
    // refused below.
    auto groups = groups_lit ? as_int(*groups_lit) : std::optional<int64_t>(1);
    const Literal* padding = st.find("padding");
    if (x.size() != 4 || f.size() != 4 || !is_constant(op.inputs[1])) {
      return fail(st.op + " needs a rank-4 input and a constant rank-4 filter");
    }
    if (!stride || stride->size() != 2 || (*stride)[0] != 1 || (*stride)[1] < 1 || !groups ||
        *groups < 1) {
      return fail(st.op + " needs stride [1, s] and groups >= 1");
    }
    // Dilation is optional; when given as integers it must be [1, 1].
    if (auto dilation = as_ints(st.find("dilation")); dilation && *dilation != Shape{1, 1}) {
      return fail(st.op + " supports no dilation");
    }
    if (padding == nullptr || padding->kind != Literal::Kind::kArray ||
        padding->items.size() != 2) {
      return fail(st.op + " needs padding [(0, 0), (begin, end)]");
    }
    // Two pairs of two always give four pads: time begin, time end, width begin, width end.
    std::vector<int64_t> pads;
    for (const auto& pair : padding->items) {
      if (pair.kind != Literal::Kind::kTuple || pair.items.size() != 2) {
        return fail(st.op + " padding entries are (begin, end) pairs");
      }
      for (const auto& v : pair.items) {
        auto n = as_int(v);
        if (!n || *n < 0) return fail(st.op + " padding must be non-negative integers");
        pads.push_back(*n);
      }
    }
    if (pads[0] != 0 || pads[1] != 0) return fail(st.op + " cannot pad the time axis");
    int64_t g = *groups;
    int64_t s = (*stride)[1];
    int64_t channels = x[1];
    // A conv filter is [O, C/g, Kt, Kw] and a deconv filter [C, O/g, Kt, Kw], with f[0] equal to
    // the input channels. In both the kernel spans the whole time extent (x[2] == f[2]); deconv
    // also needs time extent 1. For example, x [1, 1, 3, 2] with f [1, 1, 3, 1] fits and gives [1,
    // 1, 1, 2].
    int64_t out_channels = transposed ? f[1] * g : f[0];
    int64_t in_per_group = transposed ? f[0] / g : f[1];
    bool fits = channels % g == 0 && out_channels % g == 0 && channels / g == in_per_group &&
                (!transposed || f[0] == channels) && x[2] == f[2] && (!transposed || f[2] == 1);
    if (!fits) {
      return fail(st.op + " filter " + shape_text(f) + " does not fit input " + shape_text(x));
    }
    int64_t k = f[3];
    int64_t width;
    if (transposed) {
      auto out_shape = as_shape(st.find("output_shape"));
      // With width 4, stride 2, k 3 and no pads, natural is 3*2 + 3 = 9, and output_shape's width
      // must be 9 or 10, from natural up to natural + s - 1.
      int64_t natural = (x[3] - 1) * s + k - pads[2] - pads[3];
      if (!out_shape || out_shape->size() != 4 || (*out_shape)[0] != x[0] ||
          (*out_shape)[1] != out_channels || (*out_shape)[2] != 1 || (*out_shape)[3] < natural ||
          (*out_shape)[3] >= natural + s) {
        return fail("deconv output_shape does not fit");
      }
      width = (*out_shape)[3];
    } else {
      // Width is (W + pb + pe - k) / s + 1, rounded down: W 5, k 3, s 2 gives 2 / 2 + 1 = 2.
      int64_t span = x[3] + pads[2] + pads[3] - k;
      if (span < 0) return fail("conv kernel wider than the padded input");
      width = span / s + 1;
    }
    int bias = op.inputs[2];
    const Shape& b = shape_of(bias);
    // A zero scalar bias becomes -1, meaning no bias. Any other bias must be constant with
    // out_channels elements, whatever its shape.
    if (is_zero_scalar(bias)) {
      op.inputs[2] = -1;
    } else if (!is_constant(bias) || element_count(b) != out_channels) {
      return fail(st.op + " bias must be a constant with one value per output channel");
    }
    // Order matters to the kernel: width pad begin, width pad end, stride, groups.
    op.params = {pads[2], pads[3], s, g};
    return Shape{x[0], out_channels, 1, width};
  }

  // Returns the new constant's index into model_.constants.
  int add_constant(std::vector<float> values) {
    model_.constants.push_back(std::move(values));
    return static_cast<int>(model_.constants.size() - 1);
  }

  // Appends the tensor and binds the name to it; duplicate names were refused before the call.
  int define(const std::string& name, Shape shape, int constant) {
    model_.tensors.push_back(TensorInfo{name, std::move(shape), constant});
    int index = static_cast<int>(model_.tensors.size() - 1);
    names_[name] = index;
    return index;
  }

  // Prefixes the graph name and, inside a statement, its result name: "graph g at 'y': unknown
  // operator softmax".
  varn::Failure<NnefError> fail(std::string what) const {
    std::string where = statement_ && !statement_->outputs.empty()
                            ? " at '" + statement_->outputs[0] + "'"
                            : std::string();
    return nnef_fail("graph " + graph_.name + where + ": " + what);
  }
  // Gives no statement location, for checks made after the walk: "graph g output 'q' is never
  // computed".
  varn::Failure<NnefError> graph_fail(std::string what) const {
    return nnef_fail("graph " + graph_.name + " " + what);
  }

  const GraphText& graph_;
  std::map<std::string, std::vector<uint8_t>>& files_;
  TypedModel model_;
  std::unordered_map<std::string, int> names_;
  std::unordered_map<std::string, bool> externals_;
  const Statement* statement_ = nullptr;
  int64_t computed_elements_ = 0;  // of all tensors a frame computes
};

}  // namespace

// Reads the archive into memory. Non-regular entries are skipped, and a later member with the same
// path replaces an earlier one. Only a member whose path is exactly graph.nnef counts as the
// graph; every other member is kept under its path for variable lookup.
Result<TypedModel> read_graph_archive(std::span<const uint8_t> archive) {
  archive::SpanSource source(archive);
  archive::TarReader tar(source);
  std::optional<std::vector<uint8_t>> graph_bytes;
  std::map<std::string, std::vector<uint8_t>> files;
  while (true) {
    auto entry = tar.next();
    if (!entry) return nnef_fail("graph archive: " + entry.error().message);
    // next() returns an error, an empty optional at the end of the archive, or the next entry.
    if (!entry->has_value()) break;
    const archive::TarEntry& e = **entry;
    if (!e.regular) continue;
    auto data = tar.read_data();
    if (!data) return nnef_fail("graph archive: " + data.error().message);
    if (e.path == "graph.nnef") {
      graph_bytes = std::move(*data);
    } else {
      files[e.path] = std::move(*data);
    }
  }
  if (!graph_bytes) return nnef_fail("graph archive has no graph.nnef");
  // The bytes are viewed as text in place, without a copy.
  auto graph = parse_graph_text(
      std::string_view(reinterpret_cast<const char*>(graph_bytes->data()), graph_bytes->size()));
  if (!graph) return varn::Fail(std::move(graph.error()));
  // Only version 1.0 is accepted, checked after parsing so syntax errors are reported first.
  if (graph->version != "1.0")
    return nnef_fail("graph.nnef version " + graph->version + " is not 1.0");
  return Builder(*graph, files).build();
}

}  // namespace kavo::nnef
