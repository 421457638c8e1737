// The jitter buffer in front of one remote peer's Opus decoder.
//
// Packets are placed in 20 ms slots by their time point (90 kHz ticks, 1800
// per slot); slot i plays at playout_point + 1800 * (i + 1). Each pop takes
// one slot and says whether to play a packet, conceal a lost one (with the
// next packet's payload for forward error correction when it is there) or
// produce silence. The buffer keeps about two slots of delay, refuses
// malformed, late, repeated and far-ahead packets, shortens the delay when
// it grows, and starts a fresh timeline after 200 ms of silence with an
// empty buffer. Time points wrap at 2^32: every comparison takes the
// wrapping difference as a signed 32-bit number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace oru::audio {

inline constexpr uint32_t kTicksPerBlock = 1800;  // 20 ms of 90 kHz ticks
inline constexpr size_t kMaxJitterSlots = 100;

// A round-trip estimate as seconds and nanoseconds.
struct RttHint {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  friend bool operator==(const RttHint&, const RttHint&) = default;
};

// The estimate the decoder gives with every packet: 0.1 s.
inline constexpr RttHint kDecoderRttHint{0, 100'000'000};

struct JitterPacket {
  std::optional<std::span<const double>> qos;  // quality data; only logged
  RttHint full_rtt_hint = kDecoderRttHint;
  std::span<const uint8_t> payload;  // the Opus packet; copied when kept
  uint32_t ssrc_id = 0;
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;
  bool is_end_of_spurt = false;
};

// Payload views stay valid until the next push or pop.
struct JitterPlay {
  std::span<const uint8_t> payload;
  bool accelerated = false;  // this pop dropped the packet before to shorten the delay
};
struct JitterSilence {};
struct JitterLost {
  std::optional<std::span<const uint8_t>> next_payload;  // for FEC recovery
};
using JitterPop = std::variant<JitterPlay, JitterSilence, JitterLost>;

// Wrapping counters, named as the dumps show them.
struct JitterStats {
  uint32_t packets_seen = 0;
  uint32_t packets_invalid = 0;    // not a whole number of slots from the playout point
  uint32_t packets_too_late = 0;   // behind the playout point and not playable
  uint32_t packets_too_early = 0;  // resynchronisations for packets 101 or more slots ahead
  uint32_t packets_repeated = 0;   // for a slot already holding a packet
  uint32_t packets_dropped = 0;    // slots discarded by resynchronisations
  uint32_t packets_processed = 0;  // packets played
  uint32_t packets_lost = 0;       // sequence gaps between packets played in a row
  uint32_t rewinds = 0;            // late packets taken by extending the buffer backwards
  uint32_t audio_voice = 0;
  uint32_t audio_voice_accelerated = 0;  // packets dropped to shorten the delay
  uint32_t audio_silence = 0;
  uint32_t audio_silence_accelerated = 0;  // empty front slots dropped to shorten the delay
  uint32_t audio_lost = 0;
  uint32_t audio_lost_fec = 0;  // lost slots whose next slot held a packet
  friend bool operator==(const JitterStats&, const JitterStats&) = default;
};

class JitterLog;

class JitterBuffer {
 public:
  // With a log directory, every pop writes one JSON line to a file there.
  explicit JitterBuffer(std::optional<std::string> log_directory = std::nullopt);
  ~JitterBuffer();
  JitterBuffer(JitterBuffer&&) noexcept;
  JitterBuffer& operator=(JitterBuffer&&) noexcept;

  // The log directory KAVO_JITTER_LOG names: none when unset or not UTF-8;
  // an empty value is the current directory.
  static std::optional<std::string> log_directory_from_environment();

  // Places the packet, or counts and drops it. Never fails.
  void push(const JitterPacket& packet);

  // Advances the playout point by one slot and says what to play there.
  JitterPop pop();

  const JitterStats& stats() const { return stats_; }
  uint32_t playout_point() const { return playout_point_; }
  std::optional<uint32_t> last_sequence() const { return last_sequence_; }
  bool talking() const { return talking_; }
  size_t slot_count() const { return size_; }

 private:
  struct Slot {
    bool filled = false;
    bool is_end_of_spurt = false;
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;
    std::vector<uint8_t> payload;  // keeps its capacity when the slot is reused
  };

  Slot& at(size_t index);
  void push_front_empty();
  void push_back_empty();
  void pop_front();
  void store(size_t index, const JitterPacket& packet);
  void resynchronise(const JitterPacket& packet, int64_t g);

  // A ring of slots with room for the most the buffer ever holds.
  std::vector<Slot> ring_;
  size_t head_ = 0;
  size_t size_ = 0;

  std::unique_ptr<JitterLog> log_;
  std::optional<uint32_t> last_played_;
  std::optional<uint32_t> last_sequence_;
  bool accelerating_ = false;
  uint32_t last_acceleration_point_ = 0;
  RttHint rtt_hint_ = kDecoderRttHint;
  JitterStats stats_;
  uint32_t playout_point_ = 0;
  int32_t silence_ticks_ = 18000;  // ticks since a packet last played
  bool talking_ = false;
};

}  // namespace oru::audio
