#include "oru/src/audio/jitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"

namespace oru::audio {
namespace {

constexpr uint32_t kBlock = kTicksPerBlock;

// Time points that put the interesting steps across both wrap points of a
// 32-bit time line: 2^31, where a signed reading of each side flips, and
// 2^32, where an unsigned one does.
constexpr uint32_t kBases[] = {1'000'000u, 0x80000000u - 3 * kBlock, 0u - 3 * kBlock};

// Packets carry their sequence number as a one-byte payload, to tell them
// apart when they come out.
struct Packets {
  std::vector<std::vector<uint8_t>> payloads;

  JitterPacket make(uint32_t sequence_number, uint32_t time_point, bool end = false) {
    payloads.push_back({static_cast<uint8_t>(sequence_number)});
    JitterPacket packet;
    packet.payload = payloads.back();
    packet.sequence_number = sequence_number;
    packet.time_point = time_point;
    packet.is_end_of_spurt = end;
    return packet;
  }
};

// What a pop said, as text: "play 3", "play! 3" (accelerated), "lost",
// "lost 4" (with the next payload), "silence".
std::string describe(const JitterPop& pop) {
  if (const auto* play = std::get_if<JitterPlay>(&pop)) {
    return std::string(play->accelerated ? "play! " : "play ") + std::to_string(play->payload[0]);
  }
  if (const auto* lost = std::get_if<JitterLost>(&pop)) {
    return lost->next_payload ? "lost " + std::to_string((*lost->next_payload)[0]) : "lost";
  }
  return "silence";
}

std::vector<std::string> pop_n(JitterBuffer& buffer, int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.push_back(describe(buffer.pop()));
  return out;
}

using Pops = std::vector<std::string>;

TEST(JitterBufferTest, TheFirstPacketPlaysOnTheSecondPop) {
  for (uint32_t t : {1'000'000u, 0u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(t);
    JitterBuffer buffer;
    Packets packets;
    buffer.push(packets.make(7, t));
    EXPECT_EQ(buffer.playout_point(), t - 3600);
    EXPECT_EQ(buffer.slot_count(), 2u);
    EXPECT_EQ(pop_n(buffer, 2), (Pops{"silence", "play 7"}));
    EXPECT_EQ(buffer.stats().audio_silence, 1u);
    EXPECT_EQ(buffer.stats().audio_voice, 1u);
    EXPECT_EQ(buffer.stats().packets_processed, 1u);
    EXPECT_EQ(buffer.last_sequence(), 7u);
    EXPECT_TRUE(buffer.talking());
  }
}

TEST(JitterBufferTest, PacketsOffTheSlotGridAreInvalidAndRepeatsAreDropped) {
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  buffer.push(packets.make(2, buffer.playout_point() + 900));
  EXPECT_EQ(buffer.stats().packets_invalid, 1u);
  EXPECT_EQ(buffer.slot_count(), 2u);
  buffer.push(packets.make(3, 1'000'000));
  EXPECT_EQ(buffer.stats().packets_repeated, 1u);
  EXPECT_EQ(pop_n(buffer, 2), (Pops{"silence", "play 1"}));
  EXPECT_EQ(buffer.stats().packets_seen, 3u);
}

// A packet at or behind the playout point is refused once a newer packet
// has played, and taken by extending the buffer backwards otherwise.
TEST(JitterBufferTest, LatePacketsAreRefusedOrRewoundWrapSafely) {
  for (uint32_t t : kBases) {
    SCOPED_TRACE(t);
    {
      JitterBuffer buffer;
      Packets packets;
      buffer.push(packets.make(2, t + kBlock));
      EXPECT_EQ(pop_n(buffer, 2), (Pops{"silence", "play 2"}));
      buffer.push(packets.make(1, t));
      EXPECT_EQ(buffer.stats().packets_too_late, 1u);
      EXPECT_EQ(buffer.stats().rewinds, 0u);
    }
    {
      JitterBuffer buffer;
      Packets packets;
      buffer.push(packets.make(1, t));
      EXPECT_EQ(pop_n(buffer, 3), (Pops{"silence", "play 1", "lost"}));
      buffer.push(packets.make(2, t + kBlock));  // at the playout point
      EXPECT_EQ(buffer.stats().rewinds, 1u);
      EXPECT_EQ(buffer.playout_point(), t);
      EXPECT_EQ(pop_n(buffer, 1), (Pops{"play 2"}));
    }
  }
}

// The late packet's time point lies just past a wrap point from the last
// played one: it is the newer of the two, so it is rewound to and plays,
// whichever way a plain comparison of the two numbers would read.
TEST(JitterBufferTest, ALatePacketPastAWrapOfTheLastPlayedRewinds) {
  for (uint32_t wrap : {0u, 0x80000000u}) {
    SCOPED_TRACE(wrap);
    JitterBuffer buffer;
    Packets packets;
    buffer.push(packets.make(1, wrap - kBlock));
    EXPECT_EQ(pop_n(buffer, 4), (Pops{"silence", "play 1", "lost", "lost"}));
    EXPECT_EQ(buffer.playout_point(), wrap + kBlock);
    buffer.push(packets.make(2, wrap));  // one slot behind the playout point
    EXPECT_EQ(buffer.stats().packets_too_late, 0u);
    EXPECT_EQ(buffer.stats().rewinds, 1u);
    EXPECT_EQ(buffer.playout_point(), wrap - kBlock);
    EXPECT_EQ(pop_n(buffer, 1), (Pops{"play 2"}));
  }
}

TEST(JitterBufferTest, RewindsStopAtAHundredSlots) {
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  pop_n(buffer, 5);  // a gap: nothing buffered, not yet long enough for a fresh start
  const uint32_t playout = buffer.playout_point();
  buffer.push(packets.make(2, playout + 100 * kBlock));  // slot 99
  buffer.push(packets.make(3, playout - kBlock));        // would need 102 slots
  EXPECT_EQ(buffer.stats().packets_too_late, 1u);
  buffer.push(packets.make(4, playout));  // exactly 101 slots: refused too
  EXPECT_EQ(buffer.stats().packets_too_late, 2u);
  EXPECT_EQ(buffer.slot_count(), 100u);
}

TEST(JitterBufferTest, PacketsFarAheadResynchronise) {
  struct Case {
    uint32_t ahead;  // ticks ahead of the playout point
    uint32_t invalid;
    uint32_t too_early;
    uint32_t playout_moved;
  };
  const Case cases[] = {
      {182'000, 1, 0, 0},
      {180'000, 0, 0, 0},
      {181'800, 0, 1, kBlock},
  };
  for (const auto& c : cases) {
    for (uint32_t t : kBases) {
      SCOPED_TRACE(::testing::Message() << c.ahead << " ahead of " << t);
      JitterBuffer buffer;
      Packets packets;
      buffer.push(packets.make(1, t));
      pop_n(buffer, 2);  // played: an empty buffer, no silence yet
      const uint32_t playout = buffer.playout_point();
      buffer.push(packets.make(2, playout + c.ahead));
      EXPECT_EQ(buffer.stats().packets_invalid, c.invalid);
      EXPECT_EQ(buffer.stats().packets_too_early, c.too_early);
      EXPECT_EQ(buffer.stats().packets_dropped, 0u);
      EXPECT_EQ(buffer.playout_point() - playout, c.playout_moved);
      if (c.invalid == 0) {
        EXPECT_EQ(buffer.slot_count(), 100u);  // in the last slot
        EXPECT_EQ(playout + c.ahead - buffer.playout_point(), 100 * kBlock);
      }
    }
  }
}

TEST(JitterBufferTest, AResynchronisationDiscardsTheSlotsItPasses) {
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  buffer.push(packets.make(0, 1'000'000 - kBlock));
  for (uint32_t k = 2; k < 30; ++k) buffer.push(packets.make(k, 1'000'000 + (k - 1) * kBlock));
  ASSERT_EQ(buffer.slot_count(), 30u);
  const uint32_t playout = buffer.playout_point();
  buffer.push(packets.make(200, playout + 200 * kBlock));
  EXPECT_EQ(buffer.stats().packets_dropped, 30u);
  EXPECT_EQ(buffer.stats().packets_too_early, 1u);
  EXPECT_EQ(buffer.slot_count(), 100u);
  EXPECT_EQ(buffer.playout_point(), playout + 100 * kBlock);
}

TEST(JitterBufferTest, LossesCountSequenceGapsAcrossEveryWrap) {
  struct Case {
    uint32_t first;
    uint32_t second;
    uint32_t lost;
  };
  const Case cases[] = {
      {10, 13, 2},
      {10, 11, 0},
      {13, 10, 0},  // backwards: nothing lost
      {0xFFFFFFFF, 0, 0},
      {0xFFFFFFFE, 1, 2},
      {0x7FFFFFFF, 0x80000000, 0},
      {0x7FFFFFFE, 0x80000001, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    JitterBuffer buffer;
    Packets packets;
    buffer.push(packets.make(c.first, 1'000'000));
    buffer.push(packets.make(c.second, 1'000'000 + kBlock));
    pop_n(buffer, 3);
    EXPECT_EQ(buffer.stats().packets_processed, 2u);
    EXPECT_EQ(buffer.stats().packets_lost, c.lost);
  }
}

TEST(JitterBufferTest, AnEmptyFrontSlotOfALongBufferIsSkipped) {
  JitterBuffer buffer;
  Packets packets;
  for (uint32_t k = 0; k < 5; ++k) buffer.push(packets.make(k, 1'000'000 + k * kBlock));
  ASSERT_EQ(buffer.slot_count(), 6u);
  EXPECT_EQ(pop_n(buffer, 1), (Pops{"play 0"}));
  EXPECT_EQ(buffer.stats().audio_silence_accelerated, 1u);
  EXPECT_EQ(buffer.stats().audio_silence, 0u);
}

// Eight full slots: the front packet is dropped and the next plays marked
// accelerated; another drop waits 9000 ticks (five pops) however long the
// buffer stays, across both wrap points.
TEST(JitterBufferTest, PacketsAreDroppedToShortenTheDelayAtMostEveryHundredMs) {
  for (uint32_t t : kBases) {
    SCOPED_TRACE(t);
    JitterBuffer buffer;
    Packets packets;
    uint32_t next = 1;
    buffer.push(packets.make(next, t + kBlock));
    buffer.push(packets.make(0, t));
    auto push_next = [&] {
      ++next;
      buffer.push(packets.make(next, t + next * kBlock));
    };
    while (buffer.slot_count() < 8) push_next();
    EXPECT_EQ(pop_n(buffer, 1), (Pops{"play! 1"}));
    EXPECT_EQ(buffer.stats().audio_voice_accelerated, 1u);
    for (int pop = 2; pop <= 6; ++pop) {
      while (buffer.slot_count() < 8) push_next();
      const auto said = pop_n(buffer, 1)[0];
      EXPECT_EQ(said.starts_with("play!"), pop == 6) << pop << ": " << said;
    }
    EXPECT_EQ(buffer.stats().audio_voice_accelerated, 2u);
  }
}

TEST(JitterBufferTest, GapsInASpurtAreLostAndAfterItsEndSilent) {
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  buffer.push(packets.make(3, 1'000'000 + 2 * kBlock));
  EXPECT_EQ(pop_n(buffer, 4), (Pops{"silence", "play 1", "lost 3", "play 3"}));
  EXPECT_EQ(pop_n(buffer, 1), (Pops{"lost"}));
  buffer.push(packets.make(5, 1'000'000 + 4 * kBlock, true));
  EXPECT_EQ(pop_n(buffer, 2), (Pops{"play 5", "silence"}));
  EXPECT_FALSE(buffer.talking());
  EXPECT_EQ(buffer.stats().audio_lost, 2u);
  EXPECT_EQ(buffer.stats().audio_lost_fec, 1u);
  EXPECT_EQ(buffer.stats().audio_silence, 2u);
}

// A spurt that stops without its end packet: ten pops are lost, the
// eleventh is silence, and from the tenth on an empty buffer takes any next
// packet as a fresh reference.
TEST(JitterBufferTest, ASpurtWithoutItsEndFadesToSilenceAfterTenPops) {
  struct Case {
    int pops_after_last;
    bool fresh_reference;
  };
  for (const auto& c : {Case{9, false}, Case{10, true}}) {
    SCOPED_TRACE(c.pops_after_last);
    JitterBuffer buffer;
    Packets packets;
    buffer.push(packets.make(1, 1'000'000));
    pop_n(buffer, 2);
    const auto pops = pop_n(buffer, c.pops_after_last);
    EXPECT_EQ(pops, Pops(c.pops_after_last, "lost"));
    EXPECT_TRUE(buffer.talking());
    buffer.push(packets.make(2, 77));  // another stream's time line
    EXPECT_EQ(buffer.stats().packets_invalid, c.fresh_reference ? 0u : 1u);
  }
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  EXPECT_EQ(pop_n(buffer, 13).back(), "silence");
  EXPECT_FALSE(buffer.talking());
  EXPECT_EQ(buffer.stats().audio_lost, 10u);
}

// After hours of silence a new stream still starts a fresh time line (a
// wrapping silence count would refuse it for the next hours).
TEST(JitterBufferTest, VeryLongSilenceStillTakesAFreshReference) {
  JitterBuffer buffer;
  Packets packets;
  buffer.push(packets.make(1, 1'000'000));
  for (int k = 0; k < 1'200'000; ++k) buffer.pop();  // 6.7 hours
  buffer.push(packets.make(2, 77));
  EXPECT_EQ(pop_n(buffer, 2), (Pops{"silence", "play 2"}));
}

TEST(JitterBufferTest, TheRoundTripHintSetsTheDelay) {
  struct Case {
    RttHint rtt;
    int pops_to_play;
  };
  const Case cases[] = {
      {{0, 0}, 2},           {kDecoderRttHint, 2},
      {{9, 994'000'000}, 2},  // a tenth of the round trip: 1798.92 ticks, 1799 rounded up
      {{9, 995'000'000}, 3},  // 1799.1 ticks, 1800 rounded up: one slot more
      {{10, 0}, 3},          {{100, 0}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt.secs);
    JitterBuffer buffer;
    Packets packets;
    auto packet = packets.make(1, 1'000'000);
    packet.full_rtt_hint = c.rtt;
    buffer.push(packet);
    const auto pops = pop_n(buffer, c.pops_to_play);
    EXPECT_EQ(pops.back(), "play 1");
    EXPECT_EQ(std::count(pops.begin(), pops.end(), "silence"), c.pops_to_play - 1);
  }
}

// A stream crossing both wrap points of the time line and the wrap of the
// sequence numbers, with reordering, a duplicate and a lost packet: every
// packet plays in order, the lost one is rebuilt from its successor.
TEST(JitterBufferTest, AReorderedStreamPlaysInOrderAcrossWraps) {
  for (uint32_t t : kBases) {
    SCOPED_TRACE(t);
    JitterBuffer buffer;
    Packets packets;
    const uint32_t s0 = 0xFFFFFFFE;  // sequence numbers wrap after two packets
    auto packet = [&](uint32_t k) { return packets.make(s0 + k, t + k * kBlock); };
    // Arrival order per pop: {0}, {2, 1}, {3, 3}, {}, {5}, {6}, {7}; 4 never comes.
    const std::vector<std::vector<uint32_t>> arrivals = {{0}, {2, 1}, {3, 3}, {},
                                                         {5}, {6},    {7},    {}};
    Pops pops;
    for (const auto& batch : arrivals) {
      for (uint32_t k : batch) buffer.push(packet(k));
      pops.push_back(describe(buffer.pop()));
    }
    const uint8_t b = static_cast<uint8_t>(s0);
    auto play = [&](uint32_t k) { return "play " + std::to_string(static_cast<uint8_t>(b + k)); };
    EXPECT_EQ(pops,
              (Pops{"silence", play(0), play(1), play(2), play(3),
                    "lost " + std::to_string(static_cast<uint8_t>(b + 5)), play(5), play(6)}));
    EXPECT_EQ(buffer.stats().packets_repeated, 1u);
    EXPECT_EQ(buffer.stats().packets_lost, 1u);
    EXPECT_EQ(buffer.stats().audio_lost_fec, 1u);
    EXPECT_EQ(buffer.stats().packets_too_late + buffer.stats().packets_invalid, 0u);
  }
}

TEST(JitterBufferTest, SteadyPlayAllocatesNothing) {
  JitterBuffer buffer;
  Packets packets;
  const std::vector<uint8_t> payload(80, 0x55);
  uint32_t k = 0;
  auto step = [&] {
    JitterPacket packet;
    packet.payload = payload;
    packet.sequence_number = k;
    packet.time_point = k * kBlock;
    ++k;
    buffer.push(packet);
    buffer.pop();
  };
  for (int n = 0; n < 300; ++n) step();  // every slot of the ring has held a packet
  const size_t before = testing::allocation_count();
  for (int n = 0; n < 1000; ++n) step();
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
