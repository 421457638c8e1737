// The edges of the audio path: samples of the caller's rate and layout
// (mono or interleaved stereo f32) into 48 kHz stereo blocks, and blocks
// back into exactly as many samples as the caller asks for.
//
// Rate conversion uses libsamplerate's sinc medium-quality converter; at
// 48000 Hz there is no converter and samples are copied. The converter keeps
// its filter history for the resampler's life: the stream is never ended,
// flushed or reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "oru/src/audio/audio_error.h"
#include "oru/src/audio/block.h"
#include "varn/base/src/function_ref.h"
#include "varn/base/src/result.h"

struct SRC_STATE_tag;

namespace oru::audio {

using varn::Result;

// The rates a converter takes: libsamplerate refuses a ratio beyond 256 or
// below 1/256, and every rate is converted to or from 48 kHz. Outside them
// every conversion would fail, and each push or pull would silently yield
// nothing, so the objects that convert refuse such a rate when made.
inline constexpr uint32_t kMinSampleRateHz = 188;  // 48000 / 256 = 187.5
inline constexpr uint32_t kMaxSampleRateHz = 48000u * 256u;

// Errors: kSampleRate for a rate outside kMinSampleRateHz..kMaxSampleRateHz.
Result<void, AudioError> check_sample_rate(uint32_t sample_rate_hz);

// One rate conversion between the caller's layout and 48 kHz.
class Converter {
 public:
  struct Step {
    size_t used = 0;      // input samples consumed
    size_t produced = 0;  // output samples written
  };

  // `ratio` is output rate / input rate. Creates a libsamplerate state
  // unless the caller's rate is 48000; failing to create one (no memory) is
  // fatal.
  Converter(uint32_t sample_rate_hz, bool stereo, double ratio);

  // Converts from `in` into `out`. With libsamplerate both are counted in
  // whole frames, so a trailing half stereo frame is neither used nor
  // filled. Without it min(in, out) samples are copied.
  // Errors: kConverter with libsamplerate's code (a rate that passes
  // check_sample_rate gives none).
  Result<Step, AudioError> process(std::span<const float> in, std::span<float> out);

  bool converts() const { return state_ != nullptr; }
  uint32_t sample_rate_hz() const { return sample_rate_hz_; }
  bool stereo() const { return stereo_; }

 private:
  struct StateDeleter {
    void operator()(SRC_STATE_tag* state) const;
  };
  std::unique_ptr<SRC_STATE_tag, StateDeleter> state_;
  int channels_;
  double ratio_;
  uint32_t sample_rate_hz_;
  bool stereo_;
};

// Caller's samples in, complete blocks out.
class IngressResampler {
 public:
  IngressResampler(uint32_t sample_rate_hz, bool stereo);

  // Runs one conversion step from `input` into the block under
  // construction and advances `input` past what was used. Returns the
  // block once it is complete (mono input expanded to both channels), and
  // nothing otherwise; call again until it returns nothing (with a
  // converter, later calls also drain what the converter took in beyond
  // the first block). Samples that do not complete a block stay inside for
  // the next call, including the left half of a stereo frame split between
  // calls. A failed conversion (for a rate check_sample_rate refuses, which
  // the makers of resamplers keep out) returns nothing and leaves `input`
  // as it was.
  std::optional<AudioBlock> push(std::span<const float>& input);

  uint32_t sample_rate_hz() const { return converter_.sample_rate_hz(); }
  bool stereo() const { return converter_.stereo(); }

 private:
  size_t first_fill() const;
  AudioBlock finish_block();

  Converter converter_;
  AudioBlock block_;
  size_t fill_;  // next sample position of block_ to write
  // The left sample of a stereo frame whose right sample has not come yet
  // (only with a converter, which takes whole frames).
  std::optional<float> half_frame_;
};

// The next block for the caller, already through the effects: a block, or
// nothing when an effect holds it back, or the error that ends the pull.
using BlockSource = varn::FunctionRef<Result<std::optional<AudioBlock>, AudioError>()>;

// Blocks in, caller's samples out.
class EgressResampler {
 public:
  static constexpr int kMaxHeldBackBlocks = 100;

  EgressResampler(uint32_t sample_rate_hz, bool stereo);

  // Fills all of `out`, first from the rest of the block the previous pull
  // did not use up, then from blocks of `next_block` (mono output mixes
  // both channels). Returns whether every block that contributed was
  // silent (true when none did and no rest is held). A rest left over is
  // kept for the next pull. What was written before a failure stays.
  // Errors: kHalfFrame for an odd out.size() in stereo with a converter
  // (nothing is done); kPipelineStalled when `next_block` yields nothing
  // 100 times in a row; next_block's error; kConverter (the held rest is
  // dropped).
  Result<bool, AudioError> pull(std::span<float> out, BlockSource next_block);

  uint32_t sample_rate_hz() const { return converter_.sample_rate_hz(); }
  bool stereo() const { return converter_.stereo(); }

 private:
  Converter converter_;
  std::optional<AudioBlock> held_;  // samples held_read_..held_end_ not yet used
  size_t held_read_ = 0;
  size_t held_end_ = 0;
};

}  // namespace oru::audio
