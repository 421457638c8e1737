// Feeds a decoder's jitter buffer and libopus with packets from the network
// as an attacker would shape them: any time points, sequence numbers, end
// flags and payloads, pushed and popped in any order. Nothing may crash, the
// buffer never holds more than 100 slots, and a played slot always carries
// the playout point's time (the buffer stops the process otherwise).
//
// Input: a list of operations. A byte with the low bit clear pops one block;
// otherwise it pushes a packet: bit 1 set takes a raw 32-bit time point from
// the next four bytes, clear a signed 8-bit count of slots from the playout
// point (bit 2 adds a 900-tick offset); then a sequence step byte, bit 3 as
// the end of a spurt, and a payload of up to 63 bytes (the high bits).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "oru/src/audio/opus.h"

namespace {

class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, bytes_.size());
    auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oru::audio;
  auto decoder = OpusDecoderState::create(std::nullopt);
  if (!decoder) std::abort();
  Input input({data, size});
  uint32_t sequence_number = 0;
  while (!input.empty()) {
    const uint8_t op = input.byte();
    if ((op & 1) == 0) {
      (void)decoder->decode_next();
    } else {
      JitterPacket packet;
      const uint32_t playout = decoder->jitter().playout_point();
      if (op & 2) {
        packet.time_point = static_cast<uint32_t>(input.byte()) << 24 |
                            static_cast<uint32_t>(input.byte()) << 16 |
                            static_cast<uint32_t>(input.byte()) << 8 | input.byte();
      } else {
        const auto slots = static_cast<int8_t>(input.byte());
        packet.time_point = playout + static_cast<uint32_t>(slots * int32_t{kTicksPerBlock}) +
                            ((op & 4) ? 900u : 0u);
      }
      sequence_number += input.byte();
      packet.sequence_number = sequence_number;
      packet.is_end_of_spurt = (op & 8) != 0;
      packet.payload = input.take(op >> 4 << 2);
      decoder->jitter().push(packet);
    }
    if (decoder->jitter().slot_count() > kMaxJitterSlots) std::abort();
  }
  (void)decoder->stats();
  return 0;
}
