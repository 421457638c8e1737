#include "vad_network/layers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "vad_network/activation.h"

namespace vad_network {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ActivationTest, TansigFollowsTanhClosely) {
  for (int i = -900; i <= 900; ++i) {
    const float x = 0.01f * i;
    EXPECT_NEAR(tansig(x), std::tanh(x), 1e-5) << x;
    EXPECT_NEAR(sigmoid(x), 1 / (1 + std::exp(-x)), 1e-5) << x;
  }
}

TEST(ActivationTest, SaturationAndNaN) {
  struct Case {
    float x;
    float tansig, sigmoid, relu;
  };
  const Case cases[] = {
      {kNaN, 1, 1, 0},
      {8, 1, 0.5f + 0.5f * tansig(4), 8},
      {16, 1, 1, 16},
      {kInf, 1, 1, kInf},
      {-8, -1, 0.5f - 0.5f * tansig(4), 0},
      {-kInf, -1, 0, 0},
      {0, 0, 0.5f, 0},
      {-0.5f, std::tanh(-0.5f), 1 / (1 + std::exp(0.5f)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(tansig(c.x), c.tansig, 1e-5);
    EXPECT_NEAR(sigmoid(c.x), c.sigmoid, 1e-5);
    EXPECT_EQ(relu(c.x), c.relu);
  }
}

// Weights of input j on neuron i at j * N + i: feeding a unit on one input
// reads one row.
TEST(DenseTest, WeightLayoutIsInputMajor) {
  const std::array<int8_t, 3> bias = {10, 20, 30};
  const std::array<int8_t, 6> weights = {1, 2, 3, 40, 50, 60};
  const DenseLayer layer{bias, weights, 2, 3, Activation::kRelu};
  std::array<float, 3> out;
  dense(layer, std::array<float, 2>{256, 0}, out);
  EXPECT_EQ(out,
            (std::array<float, 3>{(10 + 256.f) / 256, (20 + 512.f) / 256, (30 + 768.f) / 256}));
  dense(layer, std::array<float, 2>{0, 1}, out);
  EXPECT_EQ(out, (std::array<float, 3>{50.f / 256, 70.f / 256, 90.f / 256}));
}

// A recurrent layer of two neurons with two inputs: x[0] carries the signal,
// x[1] = 1000 drives the update and reset gates into saturation through
// weights of +-127 (a sum of about +-500 gives exactly 0 or 1).
struct GruFixture {
  std::array<int8_t, 6> bias = {0, 0, 0, 0, 10, -20};
  std::array<int8_t, 12> input_weights{};
  std::array<int8_t, 12> recurrent_weights{};

  // update and reset: +1 open (1), -1 closed (0), per neuron.
  GruFixture(std::array<int, 2> update, std::array<int, 2> reset) {
    const size_t n = 2;
    const size_t stride = 3 * n;
    for (size_t i = 0; i < n; ++i) {
      input_weights[1 * stride + 0 * n + i] = static_cast<int8_t>(127 * update[i]);
      input_weights[1 * stride + 1 * n + i] = static_cast<int8_t>(127 * reset[i]);
    }
    // Candidate: input weights 1 and 2; state weights {3, 4} from h[0] and
    // {5, -6} from h[1].
    input_weights[0 * stride + 2 * n + 0] = 1;
    input_weights[0 * stride + 2 * n + 1] = 2;
    recurrent_weights[0 * stride + 2 * n + 0] = 3;
    recurrent_weights[0 * stride + 2 * n + 1] = 4;
    recurrent_weights[1 * stride + 2 * n + 0] = 5;
    recurrent_weights[1 * stride + 2 * n + 1] = -6;
  }
  GruLayer layer() const {
    return GruLayer{bias, input_weights, recurrent_weights, 2, 2, Activation::kRelu};
  }
};

TEST(GruTest, GatesSelectBetweenStateAndCandidate) {
  struct Case {
    const char* name;
    std::array<int, 2> update, reset;
    std::array<float, 2> expected;
  };
  // State {256, 512}, signal input 256.
  const Case cases[] = {
      {"update open keeps the state", {1, 1}, {1, 1}, {256, 512}},
      {"reset open: candidate from input and state",
       {-1, -1},
       {1, 1},
       {(10 + 256 + 3 * 256 + 5 * 512) / 256.f, 0}},  // neuron 1 sums to -1556: ReLU
      {"reset closed: candidate from input alone",
       {-1, -1},
       {-1, -1},
       {(10 + 256) / 256.f, (-20 + 512) / 256.f}},
      {"reset scales each state element",
       {-1, -1},
       {1, -1},
       {(10 + 256 + 3 * 256) / 256.f, (-20 + 512 + 4 * 256) / 256.f}},
      {"update per neuron", {1, -1}, {1, -1}, {256, (-20 + 512 + 4 * 256) / 256.f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GruFixture fixture(c.update, c.reset);
    std::array<float, 2> state = {256, 512};
    gru(fixture.layer(), std::array<float, 2>{256, 1000}, state);
    EXPECT_EQ(state, c.expected);
  }
}

}  // namespace
}  // namespace vad_network
