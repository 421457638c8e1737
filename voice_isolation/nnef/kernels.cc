/*
 * Float kernels for the runtime's operators, called by Plan::run with raw pointers into a run
 * state's arrays and the plan's weights. Every matrix product goes through matvec_t, which adds
 * scaled rows of a transposed weight matrix into its output, so matmul, group_matmul and gru_step
 * differ only in how they lay out and prepare their outputs. conv gathers each output row from
 * shifted input rows, conv_channel_inner accumulates all outputs of a group per position, and
 * deconv scatters each input value over kernel-many outputs. The caller supplies every buffer,
 * accumulators and scratch included, so nothing here allocates.
 */
#include "voice_isolation/nnef/kernels.h"

#include <algorithm>
#include <cmath>

// The heavy kernels get a second body for processors with FMA (and so
// AVX), chosen once at load time by the processor's features; every other
// machine runs the baseline one. Not under ThreadSanitizer: the loader runs
// the choosing functions (ifunc resolvers) before its runtime is set up, and
// the instrumented resolvers crash there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KAVO_HOT __attribute__((target_clones("fma", "default")))
#else
#define KAVO_HOT
#endif

namespace kavo::nnef::kernels {
namespace {

// The __restrict qualifiers promise that y and x do not overlap, which lets the loop vectorise; n
// of zero leaves y untouched.
inline void axpy(float* __restrict y, const float* __restrict x, float a, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// y[0..m) += sum over k of x[k] * wt[k][0..m). Four rows at a time, so y
// is loaded and stored once per four rows; a block whose x values are all
// zero adds nothing and is skipped (the inputs mostly come out of a ReLU).
inline void matvec_t(float* __restrict y, const float* __restrict wt, const float* x, int64_t k,
                     int64_t m) {
  int64_t j = 0;
  // k = 10 runs two blocks here (rows 0 to 3 and 4 to 7) and rows 8 and 9 in the tail loop below.
  for (; j + 4 <= k; j += 4) {
    const float a0 = x[j], a1 = x[j + 1], a2 = x[j + 2], a3 = x[j + 3];
    if (a0 == 0.0f && a1 == 0.0f && a2 == 0.0f && a3 == 0.0f) continue;
    // Row j of wt starts j * m floats in, so the four rows are consecutive blocks of m floats.
    const float* __restrict w0 = wt + j * m;
    const float* __restrict w1 = w0 + m;
    const float* __restrict w2 = w1 + m;
    const float* __restrict w3 = w2 + m;
    for (int64_t i = 0; i < m; ++i) y[i] += a0 * w0[i] + a1 * w1[i] + a2 * w2[i] + a3 * w3[i];
  }
  for (; j < k; ++j) {
    if (x[j] != 0.0f) axpy(y, wt + j * m, x[j], m);
  }
}

// For large negative v, exp(-v) becomes infinity in float and the result is 0, so no range check
// is needed.
inline float sigmoid1(float v) {
  return 1.0f / (1.0f + std::exp(-v));
}

// tanh through exp, which is much cheaper than tanhf; the absolute error
// stays near 1e-7.
inline float tanh1(float v) {
  // Beyond ±15 the formula already rounds to ±1 in float, so the clamp gives the same value
  // without calling exp.
  if (v > 15.0f) return 1.0f;
  if (v < -15.0f) return -1.0f;
  return 1.0f - 2.0f / (std::exp(2.0f * v) + 1.0f);
}

}  // namespace

KAVO_HOT
void conv(const ConvDims& d, const float* x, const float* filter, const float* bias, float* y) {
  // Output channel o reads only the C/groups input channels of its group o / (O/groups): with O =
  // 8 and groups 2, o = 5 is in group 1.
  const int64_t in_per_group = d.channels / d.groups;
  const int64_t out_per_group = d.out_channels / d.groups;
  const int64_t plane = d.frames * d.width;
  for (int64_t n = 0; n < d.batch; ++n) {
    const float* xn = x + n * d.channels * plane;
    float* yn = y + n * d.out_channels * d.out_width;
    for (int64_t o = 0; o < d.out_channels; ++o) {
      float* yo = yn + o * d.out_width;
      // The output row starts at the bias (or zero), and each filter tap then adds one shifted,
      // scaled input row into it.
      std::fill(yo, yo + d.out_width, bias ? bias[o] : 0.0f);
      const int64_t group = o / out_per_group;
      for (int64_t ci = 0; ci < in_per_group; ++ci) {
        const float* xc = xn + (group * in_per_group + ci) * plane;
        const float* fc = filter + (o * in_per_group + ci) * d.frames * d.kernel;
        // All T input frames are summed into the single output frame, so the filter's T must equal
        // the input's frames.
        for (int64_t t = 0; t < d.frames; ++t) {
          const float* xt = xc + t * d.width;
          for (int64_t k = 0; k < d.kernel; ++k) {
            const float w = fc[t * d.kernel + k];
            // Output positions whose input position wo * stride + k - pad
            // lies inside [0, width).
            const int64_t shift = k - d.pad_begin;
            // lo rounds up so that wo * stride + shift is at least 0. With width 10, pad_begin 1,
            // stride 1 and out_width 10: k = 0 gives shift -1, lo 1, hi min(11, 10) = 10, so
            // outputs 1 to 9 read inputs 0 to 8; k = 2 gives shift 1, lo 0, hi 9, reading inputs 1
            // to 9.
            int64_t lo = shift >= 0 ? 0 : (-shift + d.stride - 1) / d.stride;
            int64_t hi = (d.width - 1 - shift) >= 0 ? (d.width - 1 - shift) / d.stride + 1 : 0;
            hi = std::min(hi, d.out_width);
            // With stride 1 the valid inputs are contiguous and axpy takes them; otherwise they
            // are stride floats apart.
            if (d.stride == 1) {
              if (hi > lo) axpy(yo + lo, xt + lo + shift, w, hi - lo);
            } else {
              for (int64_t wo = lo; wo < hi; ++wo) yo[wo] += w * xt[wo * d.stride + shift];
            }
          }
        }
      }
    }
  }
}

// The body of conv_channel_inner for a group's output count known at
// compile time (kOut > 0), whose accumulator then stays in registers.
template <int64_t kOut>
inline void conv_channel_inner_body(const ConvDims& d, const float* x, const float* fo,
                                    const float* bias, float* acc_store, float* y) {
  // For each output position the accumulator collects all out_per_group outputs of group g, which
  // are then scattered to their rows of y; with kOut = 64 the bounds are constants and acc is a
  // local array, otherwise acc is the caller's buffer of O / groups floats.
  const int64_t in_per_group = d.channels / d.groups;
  const int64_t out_per_group = kOut > 0 ? kOut : d.out_channels / d.groups;
  const int64_t plane = d.frames * d.width;
  const int64_t taps = d.frames * d.kernel;
  // The one-float array for kOut 0 only keeps the declaration valid; acc then points at acc_store.
  float acc_local[kOut > 0 ? kOut : 1];
  float* acc = kOut > 0 ? acc_local : acc_store;
  for (int64_t n = 0; n < d.batch; ++n) {
    const float* xn = x + n * d.channels * plane;
    float* yn = y + n * d.out_channels * d.out_width;
    for (int64_t g = 0; g < d.groups; ++g) {
      // fg is group g's block: in_per_group * T * K filter rows of out_per_group floats each.
      const float* fg = fo + g * in_per_group * taps * out_per_group;
      for (int64_t wo = 0; wo < d.out_width; ++wo) {
        for (int64_t oo = 0; oo < out_per_group; ++oo) {
          acc[oo] = bias ? bias[g * out_per_group + oo] : 0.0f;
        }
        for (int64_t ci = 0; ci < in_per_group; ++ci) {
          const float* xc = xn + (g * in_per_group + ci) * plane;
          for (int64_t t = 0; t < d.frames; ++t) {
            for (int64_t k = 0; k < d.kernel; ++k) {
              const int64_t wi = wo * d.stride + k - d.pad_begin;
              // Taps that fall in the padding add nothing.
              if (wi < 0 || wi >= d.width) continue;
              const float v = xc[t * d.width + wi];
              const float* f = fg + (ci * taps + t * d.kernel + k) * out_per_group;
              // The filter row is contiguous over output channels, so this loop vectorises.
              for (int64_t oo = 0; oo < out_per_group; ++oo) acc[oo] += v * f[oo];
            }
          }
        }
        for (int64_t oo = 0; oo < out_per_group; ++oo) {
          yn[(g * out_per_group + oo) * d.out_width + wo] = acc[oo];
        }
      }
    }
  }
}

KAVO_HOT
void conv_channel_inner(const ConvDims& d, const float* x, const float* fo, const float* bias,
                        float* acc, float* y) {
  // Only a group output count of exactly 64 gets the fixed-size body; every other count runs the
  // general one.
  if (d.out_channels / d.groups == 64) {
    conv_channel_inner_body<64>(d, x, fo, bias, acc, y);
  } else {
    conv_channel_inner_body<0>(d, x, fo, bias, acc, y);
  }
}

KAVO_HOT
void deconv(const ConvDims& d, const float* x, const float* filter, const float* bias, float* y) {
  // Scatters rather than gathers: input position wi adds v * fk[k] to output wi * stride + k -
  // pad_begin, and contributions outside [0, out_width) are dropped. For stride 2, kernel 4 and
  // pad_begin 1, wi = 0 reaches -1, 0, 1 and 2, and -1 is dropped.
  const int64_t in_per_group = d.channels / d.groups;
  const int64_t out_per_group = d.out_channels / d.groups;
  for (int64_t n = 0; n < d.batch; ++n) {
    const float* xn = x + n * d.channels * d.width;
    float* yn = y + n * d.out_channels * d.out_width;
    for (int64_t o = 0; o < d.out_channels; ++o) {
      // Every output must hold its bias before the scatter, because each one receives
      // contributions from several input channels and positions.
      std::fill(yn + o * d.out_width, yn + (o + 1) * d.out_width, bias ? bias[o] : 0.0f);
    }
    for (int64_t c = 0; c < d.channels; ++c) {
      // Input channel c feeds only the out_per_group outputs of group c / in_per_group; its filter
      // row for output oi starts at (c * out_per_group + oi) * K.
      const int64_t group = c / in_per_group;
      const float* xc = xn + c * d.width;
      for (int64_t oi = 0; oi < out_per_group; ++oi) {
        float* yo = yn + (group * out_per_group + oi) * d.out_width;
        const float* fk = filter + (c * out_per_group + oi) * d.kernel;
        for (int64_t wi = 0; wi < d.width; ++wi) {
          const float v = xc[wi];
          for (int64_t k = 0; k < d.kernel; ++k) {
            const int64_t wo = wi * d.stride + k - d.pad_begin;
            if (wo >= 0 && wo < d.out_width) yo[wo] += v * fk[k];
          }
        }
      }
    }
  }
}

KAVO_HOT
void matmul(int64_t rows, int64_t k, int64_t m, const float* x, const float* w, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    float* yr = y + r * m;
    // matvec_t accumulates, so the row is zeroed first.
    std::fill(yr, yr + m, 0.0f);
    matvec_t(yr, w, x + r * k, k, m);
  }
}

KAVO_HOT
void group_matmul(int64_t rows, int64_t groups, int64_t in, int64_t out, const float* x,
                  const float* w, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t g = 0; g < groups; ++g) {
      // Row r, group g uses group g's [in, out] weight block and the matching in-slice of x.
      float* yg = y + (r * groups + g) * out;
      std::fill(yg, yg + out, 0.0f);
      matvec_t(yg, w + g * in * out, x + (r * groups + g) * in, in, out);
    }
  }
}

KAVO_HOT
void gru_step(int64_t batch, int64_t in, int64_t hidden, const float* x, const float* wt,
              const float* rt, const float* bias, float* h, float* scratch, float* y) {
  // gx holds the input part and gh the recurrent part of the three gates, each starting from its
  // half of bias; within each 3H block the gates are z, r, n.
  const int64_t gates = 3 * hidden;
  float* gx = scratch;
  float* gh = scratch + gates;
  for (int64_t b = 0; b < batch; ++b) {
    float* hb = h + b * hidden;
    std::copy(bias, bias + gates, gx);
    std::copy(bias + gates, bias + 2 * gates, gh);
    matvec_t(gx, wt, x + b * in, in, gates);
    // gh is computed from the whole old state before the loop below overwrites hb; every gate
    // depends on all of h.
    matvec_t(gh, rt, hb, hidden, gates);
    for (int64_t j = 0; j < hidden; ++j) {
      const float z = sigmoid1(gx[j] + gh[j]);
      const float r = sigmoid1(gx[hidden + j] + gh[hidden + j]);
      // The reset gate scales the recurrent part of n including its recurrent bias, since gh
      // started from that bias.
      const float n = tanh1(gx[2 * hidden + j] + r * gh[2 * hidden + j]);
      // z = 1 keeps the old state and z = 0 takes the candidate n.
      hb[j] = (1.0f - z) * n + z * hb[j];
    }
    // y gets a copy of the new state while h keeps it for the next step.
    std::copy(hb, hb + hidden, y + b * hidden);
  }
}

// Each y[i] depends only on x[i], so these loops also work with x and y the same array.
void relu(int64_t n, const float* x, float* y) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void sigmoid(int64_t n, const float* x, float* y) {
  for (int64_t i = 0; i < n; ++i) y[i] = sigmoid1(x[i]);
}

void tanh(int64_t n, const float* x, float* y) {
  for (int64_t i = 0; i < n; ++i) y[i] = tanh1(x[i]);
}

}  // namespace kavo::nnef::kernels
