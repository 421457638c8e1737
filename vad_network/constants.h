// Sizes of the voice activity network's frames, analysis and layers.
#pragma once

#include <cstddef>

namespace vad_network {

inline constexpr size_t kFrameSize = 480;   // 10 ms at 48 kHz
inline constexpr size_t kWindowSize = 960;  // analysis window and FFT size
inline constexpr size_t kNumBins = 481;     // kWindowSize / 2 + 1, 50 Hz apart
inline constexpr size_t kNumBands = 22;     // perceptual bands
inline constexpr size_t kNumFeatures = 42;
inline constexpr size_t kCepstralMemory = 8;  // frames of band cepstra kept
inline constexpr size_t kHistorySize = 1728;  // kWindowSize + kMaxPeriod
inline constexpr int kMinPeriod = 60;         // pitch periods, in samples
inline constexpr int kMaxPeriod = 768;        // exclusive
inline constexpr size_t kHiddenSize = 24;     // neurons of the input and recurrent layers

}  // namespace vad_network
