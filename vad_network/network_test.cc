#include "vad_network/network.h"

#include <gtest/gtest.h>
#include <samplerate.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts the allocations made through operator new, to check the frame path
// makes none.
namespace {
size_t g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace vad_network {
namespace {

using Frame = std::array<float, kFrameSize>;

// Samples of a 16-bit mono PCM WAV file, in 16-bit scale.
std::vector<float> read_wav(const std::string& path, int& sample_rate) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
  };
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  std::vector<float> samples;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0) {
      EXPECT_EQ(u16(body), 1);        // PCM
      EXPECT_EQ(u16(body + 2), 1);    // mono
      EXPECT_EQ(u16(body + 14), 16);  // bits per sample
      sample_rate = static_cast<int>(u32(body + 4));
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      const size_t end = std::min<size_t>(bytes.size(), body + size);
      for (size_t i = body; i + 1 < end; i += 2) {
        samples.push_back(static_cast<int16_t>(u16(i)));
      }
      break;
    }
    at = body + size + (size & 1);
  }
  return samples;
}

// `text` spoken by espeak-ng (American English voice, fixed rate and pitch,
// so the samples are the same on every run), at 48 kHz in 16-bit scale.
std::vector<float> espeak_speech(const std::string& text) {
  // Test processes may run side by side: one file each.
  const std::string path =
      testing::TempDir() + "vad_network_speech_" + std::to_string(getpid()) + ".wav";
  const std::string command = "espeak-ng -v en-us -s 150 -p 50 -w '" + path + "' '" + text + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "espeak-ng failed; is it installed? (" << command << ")";
    return {};
  }
  int rate = 0;
  std::vector<float> in = read_wav(path, rate);
  std::remove(path.c_str());
  if (in.empty() || rate <= 0) {
    ADD_FAILURE() << "no samples in espeak-ng's output";
    return {};
  }
  const double ratio = 48000.0 / rate;
  std::vector<float> out(static_cast<size_t>(in.size() * ratio) + 1);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size());
  data.src_ratio = ratio;
  const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
  EXPECT_EQ(error, 0) << src_strerror(error);
  out.resize(static_cast<size_t>(data.output_frames_gen));
  return out;
}

float rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return static_cast<float>(std::sqrt(sum / x.size()));
}

// White noise, uniform in [-amplitude, amplitude], the same on every run.
std::vector<float> white_noise(float amplitude, size_t frames) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(frames * kFrameSize);
  for (auto& v : out) v = uniform(rng);
  return out;
}

std::span<const float, kFrameSize> frame_at(const std::vector<float>& signal, size_t index) {
  return std::span<const float, kFrameSize>(signal.data() + index * kFrameSize, kFrameSize);
}

TEST(VoiceActivityNetworkTest, DigitalSilenceAfterCreationGivesZeroAndKeepsTheMemory) {
  VoiceActivityNetwork network;
  const Frame zeros{};
  const NetworkState initial;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(network.process_frame(zeros), 0.0f);
    EXPECT_EQ(network.state().cepstral_memory, initial.cepstral_memory);
    EXPECT_EQ(network.state().memory_index, 0u);
    EXPECT_EQ(network.state().recurrent, initial.recurrent);
    EXPECT_EQ(network.state().history, initial.history);
  }
}

TEST(VoiceActivityNetworkTest, SilenceAfterSpeechGivesZeroAndLeavesCepstraAndRecurrentState) {
  VoiceActivityNetwork network;
  const auto speech = espeak_speech("hello there");
  ASSERT_FALSE(speech.empty());
  for (size_t i = 0; i < speech.size() / kFrameSize; ++i)
    network.process_frame(frame_at(speech, i));
  // The high-pass filter rings on for a few frames; then the frames are
  // silent and change nothing but the signal history and the pitch tracking.
  const Frame zeros{};
  int frames = 0;
  while (network.process_frame(zeros) != 0.0f) ASSERT_LT(++frames, 50);
  const NetworkState before = network.state();
  EXPECT_NE(before.recurrent, NetworkState{}.recurrent);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(network.process_frame(zeros), 0.0f);
    EXPECT_EQ(network.state().cepstral_memory, before.cepstral_memory);
    EXPECT_EQ(network.state().memory_index, before.memory_index);
    EXPECT_EQ(network.state().recurrent, before.recurrent);
  }
}

TEST(VoiceActivityNetworkTest, OutputStaysInRangeForExtremeInput) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float (*sample)(size_t n);
  };
  const Case cases[] = {
      {"full-scale square", [](size_t n) { return n % 96 < 48 ? 32767.0f : -32768.0f; }},
      {"Nyquist", [](size_t n) { return n % 2 ? 32767.0f : -32768.0f; }},
      {"DC", [](size_t) { return 32767.0f; }},
      {"impulses", [](size_t n) { return n % 300 == 0 ? 32767.0f : 0.0f; }},
      {"huge", [](size_t n) { return n % 7 < 3 ? 1e30f : -1e30f; }},
      {"denormal", [](size_t n) { return n % 2 ? 1e-40f : -1e-40f; }},
      {"NaN", [](size_t) { return kNaN; }},
      {"one NaN", [](size_t n) { return n == 100 ? kNaN : 1000.0f * std::sin(0.05f * n); }},
      {"+inf", [](size_t) { return kInf; }},
      {"-inf then sine", [](size_t n) { return n < 10 ? -kInf : 1000.0f * std::sin(0.05f * n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceActivityNetwork network;
    for (size_t f = 0; f < 20; ++f) {
      Frame frame;
      for (size_t i = 0; i < kFrameSize; ++i) frame[i] = c.sample(f * kFrameSize + i);
      const float p = network.process_frame(frame);
      EXPECT_GE(p, 0.0f) << "frame " << f;
      EXPECT_LE(p, 1.0f) << "frame " << f;
      EXPECT_GE(network.state().pitch.last_period, kMinPeriod);
      EXPECT_LT(network.state().pitch.last_period, kMaxPeriod);
    }
  }
}

constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog. Voice chat needs to know when somebody is "
    "talking.";

struct VoicedScores {
  size_t voiced = 0;      // frames counted
  double share_high = 0;  // share of them scoring 0.9 or more
  double mean = 0;
};

// Scores of the voiced frames of `speech` from frame `first` on: the loud
// ones (RMS of 2000 or more in 16-bit scale, about -24 dBFS), which are the
// vowels and voiced consonants.
VoicedScores score_voiced_frames(const std::vector<float>& speech, size_t first = 0) {
  VoiceActivityNetwork network;
  VoicedScores scores;
  size_t high = 0;
  for (size_t i = 0; i < speech.size() / kFrameSize; ++i) {
    const float p = network.process_frame(frame_at(speech, i));
    if (i < first || rms(frame_at(speech, i)) < 2000) continue;
    ++scores.voiced;
    scores.mean += p;
    if (p >= 0.9f) ++high;
  }
  if (scores.voiced == 0) return scores;
  scores.share_high = static_cast<double>(high) / scores.voiced;
  scores.mean /= scores.voiced;
  return scores;
}

// Calibrated once on this text with espeak-ng 1.51: 97% of the voiced frames
// score 0.9 or more, the mean is 0.99.
TEST(VoiceActivityNetworkTest, SpeechScoresHighOnVoicedFrames) {
  const auto speech = espeak_speech(kSentence);
  ASSERT_GT(speech.size(), 48000u);
  const VoicedScores scores = score_voiced_frames(speech);
  ASSERT_GT(scores.voiced, 100u);
  EXPECT_GE(scores.share_high, 0.93);
  EXPECT_GE(scores.mean, 0.97);
}

// Bad samples early in the stream: the frames after them score as they would
// without them.
TEST(VoiceActivityNetworkTest, NonFiniteAndHugeSamplesDoNotMuteLaterSpeech) {
  auto speech = espeak_speech(kSentence);
  ASSERT_GT(speech.size(), 48000u);
  const std::pair<size_t, float> bad[] = {
      {9000, std::numeric_limits<float>::quiet_NaN()},
      {9100, std::numeric_limits<float>::infinity()},
      {9200, -std::numeric_limits<float>::infinity()},
      {9300, 3e38f},
      {9301, 3e38f},
  };
  for (const auto& [at, value] : bad) speech[at] = value;
  const size_t first = 30000 / kFrameSize;  // the frames from 0.6 s on
  const VoicedScores clean = score_voiced_frames(espeak_speech(kSentence), first);
  const VoicedScores scores = score_voiced_frames(speech, first);
  ASSERT_GT(scores.voiced, 100u);
  EXPECT_GE(scores.share_high, 0.93);
  EXPECT_NEAR(scores.mean, clean.mean, 0.01);
}

// Noise at about -66 dBFS. The first frames see the noise start out of the
// zero history (an onset) and score up to about 0.27; after 50 ms the scores
// stay below 0.07 with a mean of 0.017 (calibrated once).
TEST(VoiceActivityNetworkTest, LowLevelWhiteNoiseScoresLow) {
  constexpr size_t kFrames = 300;
  constexpr size_t kOnsetFrames = 5;
  const auto noise = white_noise(30, kFrames);
  VoiceActivityNetwork network;
  float highest = 0;
  double sum = 0;
  for (size_t i = 0; i < kFrames; ++i) {
    const float p = network.process_frame(frame_at(noise, i));
    if (i < kOnsetFrames) continue;
    highest = std::max(highest, p);
    sum += p;
  }
  EXPECT_LT(highest, 0.1f);
  EXPECT_LT(sum / (kFrames - kOnsetFrames), 0.03);
}

TEST(VoiceActivityNetworkTest, FramesAllocateNothing) {
  const auto noise = white_noise(3000, 20);
  VoiceActivityNetwork network;
  network.process_frame(frame_at(noise, 0));
  const size_t before = g_allocations;
  for (size_t i = 1; i < 20; ++i) network.process_frame(frame_at(noise, i));
  EXPECT_EQ(g_allocations, before);
}

}  // namespace
}  // namespace vad_network
