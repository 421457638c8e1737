#include "varn/common/src/webtransport/fair_slots.h"

#include <gtest/gtest.h>

#include <string>

#include "varn/common/src/random.h"

namespace varn::webtransport {
namespace {

using Slots = FairSlots<std::string, 3>;

TEST(FairSlotsTest, TakesFromTheStartRoundCyclically) {
  struct Case {
    std::array<const char*, 3> filled;  // nullptr: empty slot
    size_t start;
    Slots::Taken expected;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, 0, std::string("a")},
      {{"a", "b", "c"}, 1, std::string("b")},
      {{"a", "b", "c"}, 2, std::string("c")},
      {{"a", nullptr, nullptr}, 1, std::string("a")},  // wraps round
      {{nullptr, nullptr, "c"}, 0, std::string("c")},
      {{nullptr, "b", nullptr}, 2, std::string("b")},
      {{nullptr, nullptr, nullptr}, 1, SlotsEmpty{}},
  };
  for (const Case& c : cases) {
    Slots slots;
    for (size_t i = 0; i < 3; ++i) {
      if (c.filled[i]) slots.put(i, c.filled[i]);
    }
    EXPECT_EQ(slots.take(c.start), c.expected) << c.start;
  }
}

TEST(FairSlotsTest, ALosingItemStaysForTheNextTake) {
  Slots slots;
  slots.put(0, "frame");
  slots.put(1, "datagram");
  EXPECT_FALSE(slots.can_put(1));  // its reader waits: nothing is read ahead
  EXPECT_EQ(slots.take(1), Slots::Taken(std::string("datagram")));
  EXPECT_TRUE(slots.can_put(1));
  EXPECT_EQ(slots.take(1), Slots::Taken(std::string("frame")));
  EXPECT_FALSE(slots.ready());
  EXPECT_EQ(slots.take(0), Slots::Taken(SlotsEmpty{}));
}

TEST(FairSlotsTest, AnEndTakenEndsTheSequence) {
  Slots slots;
  slots.put(0, "frame");
  slots.end(1);
  EXPECT_TRUE(slots.ready());
  EXPECT_FALSE(slots.can_put(1));
  // Starting before the ended input, the item comes first.
  EXPECT_EQ(slots.take(0), Slots::Taken(std::string("frame")));
  slots.put(2, "stream");
  EXPECT_EQ(slots.take(1), Slots::Taken(SlotsEnded{}));
  EXPECT_TRUE(slots.ended());
  EXPECT_FALSE(slots.can_put(0));
  EXPECT_EQ(slots.take(2), Slots::Taken(SlotsEnded{}));  // "stream" went with it
}

// Every input always full: over many random starts each one is served about
// a third of the time, never starved.
TEST(FairSlotsTest, NoInputStarvesUnderRandomStarts) {
  Slots slots;
  SmallGenerator rng = seed_small_rng();
  std::array<int, 3> served{};
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < 3; ++i) {
      if (slots.can_put(i)) slots.put(i, std::to_string(i));
    }
    auto taken = slots.take(small_rng_next(rng) % 3);
    served[std::stoul(std::get<std::string>(taken))]++;
  }
  for (int count : served) {
    EXPECT_GT(count, kRounds / 4);
    EXPECT_LT(count, kRounds * 5 / 12);
  }
}

}  // namespace
}  // namespace varn::webtransport
