// Test signals for the audio-processing tests: 48 kHz stereo interleaved,
// the same on both channels, at a chosen RMS level in dBFS.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace apm_binding::testing {

std::vector<float> sine(double frequency_hz, double level_dbfs, double seconds);
std::vector<float> white_noise(double level_dbfs, double seconds, unsigned seed);
// Voiced syllables: a 140 Hz tone with falling harmonics under a 4 Hz
// envelope with pauses, gliding in pitch.
std::vector<float> speech_like(double level_dbfs, double seconds);

double rms_dbfs(std::span<const float> samples);

// The signal delayed by `delay_ms` (zeros in front) and scaled by `gain`.
std::vector<float> delayed(std::span<const float> signal, double delay_ms, double gain);

}  // namespace apm_binding::testing
