#include "oru/src/audio/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "varn/base/src/log.h"

namespace oru::audio {
namespace {

void log_created(const char* direction, uint32_t sample_rate_hz, bool stereo) {
  varn::log::debug(
      "audio.resampler_created",
      {{"direction", direction}, {"sample_rate_hz", sample_rate_hz}, {"stereo", stereo}});
}

// libsamplerate counts frames in C ints.
long frames_of(size_t samples, int channels) {
  return static_cast<long>(std::min<size_t>(samples / static_cast<size_t>(channels), INT_MAX));
}

}  // namespace

Result<void, AudioError> check_sample_rate(uint32_t sample_rate_hz) {
  if (sample_rate_hz < kMinSampleRateHz || sample_rate_hz > kMaxSampleRateHz) {
    return varn::Fail(AudioError::sample_rate(sample_rate_hz));
  }
  return {};
}

void Converter::StateDeleter::operator()(SRC_STATE_tag* state) const {
  src_delete(state);
}

Converter::Converter(uint32_t sample_rate_hz, bool stereo, double ratio)
    : channels_(stereo ? 2 : 1), ratio_(ratio), sample_rate_hz_(sample_rate_hz), stereo_(stereo) {
  if (sample_rate_hz == kSampleRateHz) return;
  int error = 0;
  state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels_, &error));
  if (state_ == nullptr) {
    std::fprintf(stderr, "fatal: cannot create a sample rate converter: %s\n", src_strerror(error));
    std::abort();
  }
}

Result<Converter::Step, AudioError> Converter::process(std::span<const float> in,
                                                       std::span<float> out) {
  if (state_ == nullptr) {
    const size_t k = std::min(in.size(), out.size());
    std::copy_n(in.begin(), k, out.begin());
    return Step{k, k};
  }
  // libsamplerate wants real pointers even for no data.
  static constexpr float kNoInput[1] = {};
  SRC_DATA data{};
  data.data_in = in.empty() ? kNoInput : in.data();
  data.data_out = out.data();
  data.input_frames = frames_of(in.size(), channels_);
  data.output_frames = frames_of(out.size(), channels_);
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  if (const int error = src_process(state_.get(), &data); error != 0) {
    return varn::Fail(AudioError::converter(error));
  }
  const auto channels = static_cast<size_t>(channels_);
  return Step{static_cast<size_t>(data.input_frames_used) * channels,
              static_cast<size_t>(data.output_frames_gen) * channels};
}

IngressResampler::IngressResampler(uint32_t sample_rate_hz, bool stereo)
    : converter_(sample_rate_hz, stereo, static_cast<double>(kSampleRateHz) / sample_rate_hz) {
  fill_ = first_fill();
  log_created("ingress", sample_rate_hz, stereo);
}

// Mono input is gathered in the second half of the block and spread over
// both channels once it is complete.
size_t IngressResampler::first_fill() const {
  return converter_.stereo() ? 0 : kFramesPerBlock;
}

AudioBlock IngressResampler::finish_block() {
  if (!converter_.stereo()) {
    auto samples = block_.samples();
    // Rising k reads position 960 + k before writing 2k and 2k + 1, which
    // never reach a position still to be read.
    for (size_t k = 0; k < kFramesPerBlock; ++k) {
      const float value = samples[kFramesPerBlock + k] * kMonoToStereoGain;
      samples[2 * k] = value;
      samples[2 * k + 1] = value;
    }
  }
  fill_ = first_fill();
  return std::exchange(block_, AudioBlock());
}

std::optional<AudioBlock> IngressResampler::push(std::span<const float>& input) {
  // With no new samples a converter may still hold enough to complete a
  // block: libsamplerate takes in far more input per call than one block
  // needs, and what it holds must come out now, not a push later, or a
  // large push would delay everything after it for good.
  if (input.empty() && !converter_.converts()) return std::nullopt;
  if (half_frame_ && !input.empty()) {
    const float frame[2] = {*half_frame_, input.front()};
    auto step = converter_.process(frame, block_.samples().subspan(fill_));
    if (!step) return std::nullopt;
    fill_ += step->produced;
    if (step->used == 2) {
      half_frame_.reset();
      input = input.subspan(1);
    }
    if (fill_ == kSamplesPerBlock) return finish_block();
  }
  auto step = converter_.process(input, block_.samples().subspan(fill_));
  if (!step) return std::nullopt;
  input = input.subspan(step->used);
  fill_ += step->produced;
  if (fill_ == kSamplesPerBlock) return finish_block();
  // The block still has room, so all whole frames were used; a lone
  // sample left is the first half of a frame split by the caller.
  if (input.size() == 1 && converter_.converts() && converter_.stereo()) {
    half_frame_ = input.front();
    input = {};
  }
  return std::nullopt;
}

EgressResampler::EgressResampler(uint32_t sample_rate_hz, bool stereo)
    : converter_(sample_rate_hz, stereo, sample_rate_hz / static_cast<double>(kSampleRateHz)) {
  log_created("egress", sample_rate_hz, stereo);
}

Result<bool, AudioError> EgressResampler::pull(std::span<float> out, BlockSource next_block) {
  // A converter fills whole frames only; the last sample could never be.
  if (converter_.converts() && converter_.stereo() && out.size() % 2 != 0) {
    return varn::Fail(AudioError::half_frame(out.size()));
  }
  bool silent = !held_ || held_->silent();
  size_t written = 0;
  int held_back = 0;
  while (written < out.size()) {
    if (!held_) {
      auto next = next_block();
      if (!next) return varn::Fail(std::move(next).error());
      if (!*next) {
        if (++held_back == kMaxHeldBackBlocks) return varn::Fail(AudioError::pipeline_stalled());
        continue;
      }
      held_back = 0;
      held_ = std::move(**next);
      held_read_ = 0;
      held_end_ = kSamplesPerBlock;
      if (!converter_.stereo()) {
        auto samples = held_->samples();
        for (size_t k = 0; k < kFramesPerBlock; ++k) {
          samples[k] =
              (samples[2 * k] * kStereoToMonoGain + samples[2 * k + 1] * kStereoToMonoGain) * 0.5f;
        }
        held_end_ = kFramesPerBlock;
      }
      silent = silent && held_->silent();
    }
    const auto rest =
        std::span<const float>(held_->samples()).subspan(held_read_, held_end_ - held_read_);
    auto step = converter_.process(rest, out.subspan(written));
    if (!step) {
      held_.reset();
      return varn::Fail(std::move(step).error());
    }
    if (step->used == 0 && step->produced == 0) {
      // Whole frames of input and of room were offered: libsamplerate
      // always takes or gives some.
      std::fputs("fatal: sample rate converter made no progress\n", stderr);
      std::abort();
    }
    written += step->produced;
    held_read_ += step->used;
    if (held_read_ == held_end_) held_.reset();
  }
  return silent;
}

}  // namespace oru::audio
