#include "oru/src/audio/jitter.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "oru/src/audio/jitter_log.h"
#include "varn/base/src/text/utf8.h"

namespace oru::audio {
namespace {

constexpr size_t kRingCapacity = 128;  // a power of two above kMaxJitterSlots
static_assert(kRingCapacity >= kMaxJitterSlots && (kRingCapacity & (kRingCapacity - 1)) == 0);

// Ticks since the last played packet after which a gap is silence, and an
// empty buffer takes the next packet as a fresh reference: 10 slots.
constexpr int32_t kSilenceTicks = 18000;
// Slots the delay may exceed the target by before empty slots are dropped,
// and before packets are; packets at most once per 9000 ticks (100 ms).
constexpr int64_t kEmptySlotSlack = 3;
constexpr int64_t kPacketSlack = 5;
constexpr int32_t kAccelerationSpacingTicks = 9000;

// The wrapping difference a - b read as signed.
int32_t ticks_between(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

// Playout ticks covering a tenth of the round trip, at least 0, at most
// INT32_MAX.
int64_t hint_ticks(RttHint rtt) {
  const double seconds = static_cast<double>(rtt.secs) + static_cast<double>(rtt.nanos) / 1e9;
  const double h = std::ceil(std::max(seconds * 1800.0 * 0.1, 0.0));
  return h >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(h);
}

// Slots of delay to keep: 2 for any hint below 10 s.
int64_t target_slots(RttHint rtt) {
  return (hint_ticks(rtt) + 2 * kTicksPerBlock) / kTicksPerBlock;
}

uint32_t slots_to_ticks(int64_t slots) {
  return static_cast<uint32_t>(static_cast<uint64_t>(slots) * kTicksPerBlock);
}

}  // namespace

JitterBuffer::JitterBuffer(std::optional<std::string> log_directory) : ring_(kRingCapacity) {
  if (log_directory) log_ = std::make_unique<JitterLog>(std::move(*log_directory));
}

JitterBuffer::~JitterBuffer() = default;
JitterBuffer::JitterBuffer(JitterBuffer&&) noexcept = default;
JitterBuffer& JitterBuffer::operator=(JitterBuffer&&) noexcept = default;

std::optional<std::string> JitterBuffer::log_directory_from_environment() {
  const char* value = std::getenv("KAVO_JITTER_LOG");
  if (value == nullptr || !varn::text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

JitterBuffer::Slot& JitterBuffer::at(size_t index) {
  assert(index < size_);
  return ring_[(head_ + index) & (kRingCapacity - 1)];
}

void JitterBuffer::push_front_empty() {
  assert(size_ < kMaxJitterSlots);
  head_ = (head_ - 1) & (kRingCapacity - 1);
  ++size_;
  at(0).filled = false;
}

void JitterBuffer::push_back_empty() {
  assert(size_ < kMaxJitterSlots);
  ++size_;
  at(size_ - 1).filled = false;
}

void JitterBuffer::pop_front() {
  assert(size_ > 0);
  head_ = (head_ + 1) & (kRingCapacity - 1);
  --size_;
}

void JitterBuffer::store(size_t index, const JitterPacket& packet) {
  while (size_ <= index) push_back_empty();
  Slot& slot = at(index);
  slot.filled = true;
  slot.is_end_of_spurt = packet.is_end_of_spurt;
  slot.sequence_number = packet.sequence_number;
  slot.time_point = packet.time_point;
  slot.payload.assign(packet.payload.begin(), packet.payload.end());
}

void JitterBuffer::push(const JitterPacket& packet) {
  ++stats_.packets_seen;
  rtt_hint_ = packet.full_rtt_hint;
  if (log_) log_->record_push(packet);

  const int64_t target = target_slots(rtt_hint_);
  if (size_ == 0 && silence_ticks_ >= kSilenceTicks) {
    // A fresh timeline: the packet lands in slot target - 1.
    last_played_.reset();
    playout_point_ = packet.time_point - slots_to_ticks(target);
  }

  const int32_t diff = ticks_between(packet.time_point, playout_point_);
  if (diff % static_cast<int32_t>(kTicksPerBlock) != 0) {
    ++stats_.packets_invalid;
    return;
  }
  const int64_t g = diff / static_cast<int32_t>(kTicksPerBlock);  // plays in slot g - 1
  const auto max_slots = static_cast<int64_t>(kMaxJitterSlots);

  if (g <= 0) {
    const bool played_newer = last_played_ && ticks_between(*last_played_, packet.time_point) >= 0;
    if (static_cast<int64_t>(size_) - g + 1 > max_slots || played_newer) {
      ++stats_.packets_too_late;
      return;
    }
    for (int64_t k = 0; k < 1 - g; ++k) push_front_empty();
    playout_point_ += static_cast<uint32_t>((g - 1) * static_cast<int64_t>(kTicksPerBlock));
    ++stats_.rewinds;
    store(0, packet);
    return;
  }
  if (g <= max_slots) {
    const auto index = static_cast<size_t>(g - 1);
    if (index < size_ && at(index).filled) {
      ++stats_.packets_repeated;
      return;
    }
    store(index, packet);
    return;
  }
  resynchronise(packet, g);
}

// The packet is 101 or more slots ahead: drop slots from the front until
// it fits in the last one.
void JitterBuffer::resynchronise(const JitterPacket& packet, int64_t g) {
  const auto max_slots = static_cast<int64_t>(kMaxJitterSlots);
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size_), g - max_slots));
  for (size_t k = 0; k < n; ++k) pop_front();
  stats_.packets_dropped += static_cast<uint32_t>(n);
  int64_t empty = 0;
  while (size_ > 0 && !at(0).filled) {
    pop_front();
    ++empty;
  }
  playout_point_ += slots_to_ticks(g - max_slots + empty);
  ++stats_.packets_too_early;
  store(static_cast<size_t>(max_slots - 1 - empty), packet);
}

JitterPop JitterBuffer::pop() {
  const int64_t target = target_slots(rtt_hint_);
  bool accelerated = false;
  const auto slots = static_cast<int64_t>(size_);
  if (slots > target + kEmptySlotSlack) {
    if (!at(0).filled) {
      pop_front();
      playout_point_ += kTicksPerBlock;
      ++stats_.audio_silence_accelerated;
    } else if (slots > target + kPacketSlack &&
               (!accelerating_ || ticks_between(playout_point_, last_acceleration_point_) >=
                                      kAccelerationSpacingTicks)) {
      pop_front();
      playout_point_ += kTicksPerBlock;
      accelerating_ = true;
      last_acceleration_point_ = playout_point_;
      ++stats_.audio_voice_accelerated;
      accelerated = true;
    }
  }

  playout_point_ += kTicksPerBlock;
  if (log_) log_->record_pop(playout_point_);

  if (size_ > 0 && at(0).filled) {
    Slot& slot = at(0);
    if (slot.time_point != playout_point_) {
      std::fputs("fatal: jitter buffer slot out of place\n", stderr);
      std::abort();
    }
    pop_front();
    last_played_ = slot.time_point;
    ++stats_.packets_processed;
    silence_ticks_ = 0;
    talking_ = !slot.is_end_of_spurt;
    if (last_sequence_) {
      const int32_t gap = static_cast<int32_t>(slot.sequence_number - *last_sequence_);
      if (gap > 1) stats_.packets_lost += static_cast<uint32_t>(gap - 1);
    }
    last_sequence_ = slot.sequence_number;
    ++stats_.audio_voice;
    // The slot's storage is left alone until a later push reuses it.
    return JitterPlay{slot.payload, accelerated};
  }

  if (size_ > 0) pop_front();
  // Saturates: a wrapped count would stop the buffer from ever taking a
  // fresh reference again after about 6.6 hours of silence.
  silence_ticks_ = silence_ticks_ > INT32_MAX - static_cast<int32_t>(kTicksPerBlock)
                       ? INT32_MAX
                       : silence_ticks_ + static_cast<int32_t>(kTicksPerBlock);
  if (silence_ticks_ > kSilenceTicks) {
    talking_ = false;
    ++stats_.audio_silence;
    return JitterSilence{};
  }
  if (talking_) {
    ++stats_.audio_lost;
    if (size_ > 0 && at(0).filled) {
      ++stats_.audio_lost_fec;
      return JitterLost{std::span<const uint8_t>(at(0).payload)};
    }
    return JitterLost{};
  }
  ++stats_.audio_silence;
  return JitterSilence{};
}

}  // namespace oru::audio
