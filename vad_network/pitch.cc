#include "vad_network/pitch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace vad_network {

namespace {

// Everything below works on the signal at half the rate (24 kHz).
constexpr size_t kHalfSize = kHistorySize / 2;     // 864
constexpr int kHalfMaxPeriod = kMaxPeriod / 2;     // 384
constexpr size_t kHalfWindow = kWindowSize / 2;    // 480
constexpr int kHalfMinPeriod = 30;                 // submultiples below are not tried
constexpr size_t kCoarseLength = kWindowSize / 4;  // 240, at a quarter of the rate
constexpr size_t kCoarseLags = 147;                // (768 - 180) / 4
constexpr size_t kFineLags = 294;                  // (768 - 180) / 2
constexpr size_t kLpcOrder = 4;

using HalfSignal = std::array<float, kHalfSize>;

float inner_product(const float* x, const float* y, size_t length) {
  float sum = 0;
  for (size_t j = 0; j < length; ++j) sum += x[j] * y[j];
  return sum;
}

// Low-pass [0.25 0.5 0.25] and keep every second sample.
void downsample(std::span<const float, kHistorySize> h, HalfSignal& d) {
  d[0] = 0.5f * (0.5f * h[1] + h[0]);
  for (size_t i = 1; i < kHalfSize; ++i) {
    d[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i + 1]) + h[2 * i]);
  }
}

// Levinson-Durbin recursion: the prediction-error filter
// 1 + lpc[0] z^-1 + ... + lpc[3] z^-4 for the autocorrelation `ac`. All zero
// for a zero signal; stops once the error is 30 dB below the signal.
std::array<float, kLpcOrder> levinson(const std::array<float, kLpcOrder + 1>& ac) {
  std::array<float, kLpcOrder> lpc{};
  float error = ac[0];
  if (ac[0] == 0) return lpc;
  for (size_t i = 0; i < kLpcOrder; ++i) {
    float rr = 0;
    for (size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    const float r = -rr / error;
    lpc[i] = r;
    for (size_t j = 0; j < (i + 1) / 2; ++j) {
      const float a = lpc[j];
      const float b = lpc[i - 1 - j];
      lpc[j] = a + r * b;
      lpc[i - 1 - j] = b + r * a;
    }
    error -= r * r * error;
    if (error < 0.001f * ac[0]) break;
  }
  return lpc;
}

// Flattens the spectral envelope of `d` so that formants do not pass for
// pitch: an order-4 LPC inverse filter, widened by 0.9 per tap and followed
// by a 0.8 zero.
void whiten(HalfSignal& d) {
  std::array<float, kLpcOrder + 1> ac{};
  for (size_t lag = 0; lag <= kLpcOrder; ++lag) {
    for (size_t i = lag; i < kHalfSize; ++i) ac[lag] += d[i] * d[i - lag];
  }
  ac[0] *= 1.0001f;  // noise floor of -40 dB
  for (size_t k = 1; k <= kLpcOrder; ++k) {
    const float lag_window = 0.008f * k;  // lag windowing
    ac[k] -= ac[k] * lag_window * lag_window;
  }
  auto lpc = levinson(ac);
  float bandwidth = 0.9f;
  for (auto& a : lpc) {
    a *= bandwidth;
    bandwidth *= 0.9f;
  }
  const std::array<float, 5> taps = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1],
                                     lpc[3] + 0.8f * lpc[2], 0.8f * lpc[3]};
  std::array<float, 5> past{};  // input samples d[i-1], d[i-2], ...
  for (auto& sample : d) {
    const float input = sample;
    float out = input;
    for (size_t k = 0; k < taps.size(); ++k) out += taps[k] * past[k];
    for (size_t k = taps.size() - 1; k > 0; --k) past[k] = past[k - 1];
    past[0] = input;
    sample = out;
  }
}

struct BestTwo {
  int first = 0;
  int second = 1;
};

// The two lags whose correlation `corr[i]` with the reference `y[i..i+length)`
// is largest after normalising by that window's energy; only positive
// correlations count.
BestTwo best_two_lags(std::span<const float> corr, const float* y, size_t length) {
  float syy = 1 + inner_product(y, y, length);
  std::array<float, 2> best_num = {-1, -1};
  std::array<float, 2> best_den = {0, 0};
  BestTwo best;
  for (size_t i = 0; i < corr.size(); ++i) {
    if (corr[i] > 0) {
      const float num = corr[i] * corr[i];
      if (num * best_den[1] > best_num[1] * syy) {
        if (num * best_den[0] > best_num[0] * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best.second = best.first;
          best_num[0] = num;
          best_den[0] = syy;
          best.first = static_cast<int>(i);
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best.second = static_cast<int>(i);
        }
      }
    }
    syy += y[i + length] * y[i + length] - y[i] * y[i];
    if (!(syy > 1)) syy = 1;
  }
  return best;
}

// Half-sample refinement from a parabola through three correlations:
// +1, -1 or 0.
int refine(float before, float at, float after) {
  if ((after - before) > 0.7f * (at - before)) return 1;
  if ((before - after) > 0.7f * (at - after)) return -1;
  return 0;
}

// Lag, at half the rate, of the best match of the newest 480 half-rate
// samples within the history: a coarse search at a quarter of the rate, then
// a fine one around its two best lags.
int search_lag(const HalfSignal& d) {
  const float* frame = d.data() + kHalfMaxPeriod;
  std::array<float, kCoarseLength> a;
  std::array<float, kCoarseLength + kCoarseLags> b;
  for (size_t j = 0; j < a.size(); ++j) a[j] = frame[2 * j];
  for (size_t j = 0; j < b.size(); ++j) b[j] = d[2 * j];
  std::array<float, kCoarseLags> corr;
  for (size_t i = 0; i < kCoarseLags; ++i) corr[i] = inner_product(a.data(), &b[i], kCoarseLength);
  const BestTwo coarse = best_two_lags(corr, b.data(), kCoarseLength);

  std::array<float, kFineLags> corr2;
  for (size_t i = 0; i < kFineLags; ++i) {
    const int lag = static_cast<int>(i);
    corr2[i] = 0;
    if (std::abs(lag - 2 * coarse.first) > 2 && std::abs(lag - 2 * coarse.second) > 2) continue;
    const float sum = inner_product(frame, &d[i], kHalfWindow);
    corr2[i] = sum > -1 ? sum : -1;
  }
  const int q0 = best_two_lags(corr2, d.data(), kHalfWindow).first;
  int offset = 0;
  if (q0 > 0 && q0 < static_cast<int>(kFineLags) - 1) {
    offset = refine(corr2[q0 - 1], corr2[q0], corr2[q0 + 1]);
  }
  return 2 * q0 - offset;
}

float pitch_gain(float xy, float xx, float yy) {
  return xy / std::sqrt(1 + xx * yy);
}

// Second multiples checked along with each submultiple T0 / k.
constexpr std::array<int, 16> kSecondCheck = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

// Returns the period at 48 kHz for the candidate `period` (at 48 kHz): tries
// its submultiples, favours those near the previous period, and refines the
// result to one sample. Updates `state`.
int remove_doubling(const HalfSignal& d, int period, PitchState& state) {
  const float* x = d.data() + kHalfMaxPeriod;  // x[-384..480) is the half-rate history
  const size_t n = kHalfWindow;
  auto corr_at = [&](int lag) { return inner_product(x, x - lag, n); };

  int t0 = period / 2;
  if (t0 >= kHalfMaxPeriod) t0 = kHalfMaxPeriod - 1;
  const int prev = state.last_period / 2;

  const float xx = inner_product(x, x, n);
  // yy[i]: energy of x[-i..n-i), from a running sum.
  std::array<float, kHalfMaxPeriod + 1> yy;
  yy[0] = xx;
  float running = xx;
  for (int i = 1; i <= kHalfMaxPeriod; ++i) {
    running += x[-i] * x[-i] - x[n - i] * x[n - i];
    yy[i] = running > 0 ? running : 0;
  }
  const float g0 = pitch_gain(corr_at(t0), xx, yy[t0]);
  int best_t = t0;
  float best_g = g0;
  float best_xy = corr_at(t0);
  float best_yy = yy[t0];

  for (int k = 2; k <= 15; ++k) {
    const int t1 = (2 * t0 + k) / (2 * k);
    if (t1 < kHalfMinPeriod) break;
    int t1b;
    if (k == 2) {
      t1b = t0 + t1 > kHalfMaxPeriod ? t0 : t0 + t1;
    } else {
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    }
    const float xy1 = 0.5f * (corr_at(t1) + corr_at(t1b));
    const float yy1 = 0.5f * (yy[t1] + yy[t1b]);
    const float g1 = pitch_gain(xy1, xx, yy1);
    float cont = 0;
    if (std::abs(t1 - prev) <= 1) {
      cont = state.last_gain;
    } else if (std::abs(t1 - prev) <= 2 && 5 * k * k < t0) {
      cont = 0.5f * state.last_gain;
    }
    float thresh;
    if (t1 < 3 * kHalfMinPeriod) {
      thresh = std::max(0.4f, 0.85f * g0 - cont);
    } else {
      thresh = std::max(0.3f, 0.7f * g0 - cont);
    }
    if (g1 > thresh) {
      best_t = t1;
      best_g = g1;
      best_xy = xy1;
      best_yy = yy1;
    }
  }

  best_xy = std::max(0.0f, best_xy);
  float gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1);
  if (gain > best_g) gain = best_g;
  const int offset = refine(corr_at(best_t - 1), corr_at(best_t), corr_at(best_t + 1));
  const int result = std::max(kMinPeriod, 2 * best_t + offset);
  state.last_period = result;
  state.last_gain = gain;
  return result;
}

}  // namespace

int pitch_period(std::span<const float, kHistorySize> history, PitchState& state) {
  HalfSignal d;
  downsample(history, d);
  whiten(d);
  const int lag = search_lag(d);
  return remove_doubling(d, kMaxPeriod - lag, state);
}

}  // namespace vad_network
