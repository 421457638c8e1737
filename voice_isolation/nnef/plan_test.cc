/*
 * Tests the plan end to end. Each test writes an NNEF graph text and its weight tensors into an
 * in-memory tar, reads it with read_graph_archive, prepares a Plan and feeds frames through a
 * RunState. graph() wraps a body in the version line, the kavo_stream extension and a
 * kavo_properties statement with pulse_delay 0, so each case states only its signature, its
 * operations and its streaming axes. The cases cover memory carried across calls by delay lines
 * and GRUs, copied and fresh states, reductions, broadcasting and transposes, refusal of a foreign
 * state, and the messages the reader gives for broken graphs.
 */
#include "voice_isolation/nnef/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "voice_isolation/testing/archive_builder.h"

namespace kavo::nnef {
namespace {

using kavo::test_archives::Bytes;
using kavo::test_archives::dat_of;
using kavo::test_archives::tar_of;
using kavo::test_archives::to_bytes;

// Extents are kept as u32 because that is how the .dat header stores them; values are in row-major
// order.
struct Tensor {
  std::vector<uint32_t> shape;
  std::vector<float> values;
};

// The graph always goes in as graph.nnef, and each map entry becomes "<label>.dat", the path a
// variable statement looks up by its label.
Bytes graph_archive(const std::string& graph, const std::map<std::string, Tensor>& tensors = {}) {
  std::vector<std::pair<std::string, Bytes>> members = {{"graph.nnef", to_bytes(graph)}};
  for (const auto& [label, t] : tensors)
    members.emplace_back(label + ".dat", dat_of(t.shape, t.values));
  return tar_of(members);
}

// Returns null after recording a failed expectation, so each caller must ASSERT_TRUE on the
// pointer before using it.
std::shared_ptr<const Plan> plan_of(const std::string& graph,
                                    const std::map<std::string, Tensor>& tensors = {}) {
  auto model = read_graph_archive(graph_archive(graph, tensors));
  EXPECT_TRUE(model) << model.error().message;
  if (!model) return nullptr;
  auto plan = Plan::prepare(std::move(*model));
  EXPECT_TRUE(plan);
  return plan ? *plan : nullptr;
}

// Each input vector must match its port's size, which is checked before copying. The chosen output
// is copied out so that a later run on the same state cannot change what the caller already holds.
std::vector<float> run(const Plan& plan, RunState& state, std::vector<std::vector<float>> inputs,
                       size_t output = 0) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto in = state.input(i);
    EXPECT_EQ(in.size(), inputs[i].size());
    std::copy(inputs[i].begin(), inputs[i].end(), in.begin());
  }
  EXPECT_TRUE(plan.run(state));
  auto out = state.output(output);
  return {out.begin(), out.end()};
}

// io is the parenthesised signature and axes the input_axes / output_axes text for
// kavo_properties.
std::string graph(const std::string& io, const std::string& body, const std::string& axes) {
  return "version 1.0;\nextension kavo_stream;\ngraph g" + io + "\n{\n" +
         "  stream = kavo_properties(symbol = 'S', pulse_delay = 0, " + axes + ");\n" + body +
         "}\n";
}

// A three-tap causal filter over time: a delay line of two frames in front
// of a convolution whose kernel spans them and the current frame.
const std::string kDelayConv = graph(
    "( x ) -> ( y )",
    "  x = external<scalar>(shape = [1, 1, 1, 2]);\n"
    "  f = variable<scalar>(shape = [1, 1, 3, 1], label = 'f');\n"
    "  d = kavo_delay(x, axis = 2, length = 2);\n"
    "  y = conv(d, f, 0.0, border = 'constant', padding = [(0, 0), (0, 0)], stride = [1, 1],\n"
    "           dilation = [1, 1], groups = 1);\n",
    "input_axes = [2], output_axes = [2]");

TEST(PlanTest, DelayLineCarriesFramesAcrossCalls) {
  auto plan = plan_of(kDelayConv, {{"f", {{1, 1, 3, 1}, {100, 10, 1}}}});
  ASSERT_TRUE(plan);
  RunState state = plan->new_state();
  // y_t = 100 x_{t-2} + 10 x_{t-1} + x_t, with zeros before the first frame.
  EXPECT_THAT(run(*plan, state, {{1, 2}}), testing::ElementsAre(1, 2));
  // Traced: the second frame gives 10*1 + 3 = 13 and 10*2 + 4 = 24, because the delay still holds
  // zeros for t-2.
  EXPECT_THAT(run(*plan, state, {{3, 4}}), testing::ElementsAre(13, 24));
  // Copied after two frames, so its history holds [1, 2] and [3, 4], the same as state's at this
  // point.
  RunState copy = state;
  EXPECT_THAT(run(*plan, state, {{5, 6}}), testing::ElementsAre(135, 246));
  // A zero frame still gives 100*3 + 10*5 = 350 and 100*4 + 10*6 = 460 from the two frames held in
  // the delay line.
  EXPECT_THAT(run(*plan, state, {{0, 0}}), testing::ElementsAre(350, 460));
  // A copied state continues from where it was copied; a new one is clear.
  EXPECT_THAT(run(*plan, copy, {{5, 6}}), testing::ElementsAre(135, 246));
  RunState fresh = plan->new_state();
  // With cleared history only the current frame's tap of 1 contributes, so the input comes back
  // unchanged.
  EXPECT_THAT(run(*plan, fresh, {{5, 6}}), testing::ElementsAre(5, 6));
}

TEST(PlanTest, GruCarriesItsHiddenState) {
  // Hidden size 1, input size 1: gates z, r, h with weights w, recurrent
  // weights u and biases bw, bu (the reset gate scales u_h * h + bu_h).
  const float w[3] = {0.5f, -0.25f, 1.5f}, u[3] = {0.75f, 0.5f, -1.0f};
  // Bias rows: row 0 holds the input biases bw and row 1 the recurrent biases bu, each in gate
  // order z, r, h.
  const float bw[3] = {0.1f, 0.2f, -0.3f}, bu[3] = {-0.2f, 0.1f, 0.4f};
  auto plan = plan_of(graph("( x ) -> ( y )",
                            "  x = external<scalar>(shape = [1, 1, 1]);\n"
                            "  w = variable<scalar>(shape = [3, 1], label = 'w');\n"
                            "  r = variable<scalar>(shape = [3, 1], label = 'r');\n"
                            "  b = variable<scalar>(shape = [2, 3], label = 'b');\n"
                            "  y = kavo_gru(x, w, r, b, hidden_size = 1);\n",
                            "input_axes = [0], output_axes = [0]"),
                      {{"w", {{3, 1}, {w[0], w[1], w[2]}}},
                       {"r", {{3, 1}, {u[0], u[1], u[2]}}},
                       {"b", {{2, 3}, {bw[0], bw[1], bw[2], bu[0], bu[1], bu[2]}}}});
  ASSERT_TRUE(plan);
  RunState state = plan->new_state();
  // The reference runs in double and the plan in float, hence the 1e-6 tolerance below.
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  double h = 0;
  for (float x : {1.0f, -2.0f, 0.0f, 0.5f}) {
    double z = sig(w[0] * x + bw[0] + u[0] * h + bu[0]);
    double r = sig(w[1] * x + bw[1] + u[1] * h + bu[1]);
    // The reset gate multiplies the whole recurrent term, bias included, rather than h alone.
    double n = std::tanh(w[2] * x + bw[2] + r * (u[2] * h + bu[2]));
    // h feeds the next iteration's expected value, so each step checks that the plan kept its own
    // hidden state between runs.
    h = (1 - z) * n + z * h;
    auto out = run(*plan, state, {{x}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0], h, 1e-6) << "x " << x;
  }
}

// x is [2, 1, 3]; its streaming axis 1 has extent 1, and all three outputs keep an axis 1 of
// extent 1.
TEST(PlanTest, ChannelReductionsAndBroadcasting) {
  auto plan = plan_of(graph("( x ) -> ( s, m, t )",
                            "  x = external<scalar>(shape = [2, 1, 3]);\n"
                            "  b = variable<scalar>(shape = [3], label = 'b');\n"
                            "  s0 = sum_reduce(x, axes = [0]);\n"
                            "  s = mul(s0, 0.5);\n"
                            "  m = max_reduce(x, axes = [0]);\n"
                            "  t0 = add(x, b);\n"
                            "  t = transpose(t0, axes = [2, 1, 0]);\n",
                            "input_axes = [1], output_axes = [1, 1, 1]"),
                      {{"b", {{3}, {10, 20, 30}}}});
  ASSERT_TRUE(plan);
  RunState state = plan->new_state();
  // Rows [1, -5, 3] and [4, 2, -6] sum to [5, -3, -3]; halved that gives [2.5, -1.5, -1.5]. Their
  // maxima are [4, 2, 3].
  EXPECT_THAT(run(*plan, state, {{1, -5, 3, 4, 2, -6}}, 0), testing::ElementsAre(2.5, -1.5, -1.5));
  EXPECT_THAT(state.output(1), testing::ElementsAre(4, 2, 3));
  // b broadcasts over the last axis: [11, 15, 33] and [14, 22, 24]. Transposing [2, 1, 3] with
  // axes [2, 1, 0] gives [3, 1, 2], read as (11, 14), (15, 22), (33, 24).
  EXPECT_THAT(state.output(2), testing::ElementsAre(11, 14, 15, 22, 33, 24));
}

TEST(PlanTest, RunRefusesAStateOfAnotherPlan) {
  auto small = plan_of(kDelayConv, {{"f", {{1, 1, 3, 1}, {1, 1, 1}}}});
  auto other =
      plan_of(graph("( x ) -> ( y )", "  x = external<scalar>(shape = [1, 7]);\n  y = relu(x);\n",
                    "input_axes = [0], output_axes = [0]"));
  ASSERT_TRUE(small && other);
  // The two plans have different input sizes, 2 against 7, so the state's buffers do not fit the
  // plan that runs it.
  RunState state = other->new_state();
  EXPECT_FALSE(small->run(state));
}

// what names the case in failure output; message need only be a substring of the error.
struct BadGraph {
  const char* what;
  std::string archive_graph;
  std::map<std::string, Tensor> tensors;
  const char* message;
};

// Every case must already fail in read_graph_archive, before any plan is prepared.
TEST(PlanTest, ReadRefusesBrokenGraphs) {
  const std::string io = "( x ) -> ( y )";
  const std::string axes = "input_axes = [0], output_axes = [0]";
  const std::string x = "  x = external<scalar>(shape = [1, 4]);\n";
  const Tensor f3 = {{1, 1, 3, 1}, {1, 2, 3}};
  const std::vector<BadGraph> cases = {
      {"syntax",
       "version 1.0;\ngraph g( x ) -> ( y )\n{\n  x = external(shape = [1]);\n  y = \n}",
       {},
       "graph.nnef line 6: expected an operation name"},
      {"unknown op", graph(io, x + "  y = softmax(x);\n", axes), {}, "unknown operator softmax"},
      {"undefined", graph(io, x + "  y = relu(z);\n", axes), {}, "'z' is not defined"},
      {"arity", graph(io, x + "  y = add(x);\n", axes), {}, "add takes 2 operands, got 1"},
      {"missing dat",
       graph(io,
             x + "  w = variable<scalar>(shape = [4], label = 'w');\n"
                 "  y = add(x, w);\n",
             axes),
       {},
       "no tensor file w.dat"},
      {"dat shape",
       graph(io,
             x + "  w = variable<scalar>(shape = [4], label = 'w');\n"
                 "  y = add(x, w);\n",
             axes),
       {{"w", {{2, 2}, {1, 2, 3, 4}}}},
       "w.dat has shape [2, 2], declared [4]"},
      {"broadcast",
       graph(io,
             x + "  w = variable<scalar>(shape = [3], label = 'w');\n"
                 "  y = add(x, w);\n",
             axes),
       {{"w", {{3}, {1, 2, 3}}}},
       "cannot broadcast [1, 4] with [3]"},
      {"reshape",
       graph(io, x + "  y = reshape(x, shape = [1, 5]);\n", axes),
       {},
       "reshape needs a shape of the same element count"},
      {"pulse delay",
       "version 1.0;\ngraph g( x ) -> ( y )\n{\n"
       "  s = kavo_properties(pulse_delay = 2, input_axes = [0], output_axes = [0]);\n" +
           x + "  y = relu(x);\n}\n",
       {},
       "pulse delay 2 is not supported"},
      {"conv time",
       graph(io,
             x + "  f = variable<scalar>(shape = [1, 1, 3, 1], label = 'f');\n"
                 "  x4 = reshape(x, shape = [1, 1, 1, 4]);\n"
                 "  y = conv(x4, f, 0.0, padding = [(0, 0), (0, 0)], stride = [1, 1]);\n",
             axes),
       {{"f", f3}},
       "does not fit input"},
      {"no output",
       graph("( x ) -> ( q )", x + "  y = relu(x);\n", axes),
       {},
       "output 'q' is never computed"},
      {"gru shapes",
       graph(io,
             x + "  w = variable<scalar>(shape = [3], label = 'w');\n"
                 "  y = kavo_gru(x, w, w, w, hidden_size = 1);\n",
             axes),
       {{"w", {{3}, {1, 2, 3}}}},
       "kavo_gru operand shapes do not fit"},
  };
  for (const auto& c : cases) {
    auto model = read_graph_archive(graph_archive(c.archive_graph, c.tensors));
    ASSERT_FALSE(model) << c.what;
    EXPECT_THAT(model.error().message, testing::HasSubstr(c.message)) << c.what;
  }
  // An archive holding only a tensor file fails with the exact message, not merely a substring.
  auto no_graph = read_graph_archive(tar_of({{"w.dat", dat_of({1}, {1})}}));
  ASSERT_FALSE(no_graph);
  EXPECT_EQ(no_graph.error().message, "graph archive has no graph.nnef");
}

}  // namespace
}  // namespace kavo::nnef
