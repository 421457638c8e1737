#include "oru/src/crypto/replay_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oru::crypto {
namespace {

std::vector<uint8_t> salt(char name) {
  return std::vector<uint8_t>(32, static_cast<uint8_t>(name));
}

std::string kept(const ReplayTable& table) {
  std::string names;
  for (char name : std::string("abcde")) {
    if (table.find(salt(name))) names += name;
  }
  return names;
}

TEST(ReplayTable, TheLeastRecentlyUsedKeyGoesWhenFull) {
  ReplayTable table(3);
  for (char name : std::string("abc")) table.remember(salt(name), new_key_replay());
  ASSERT_EQ(kept(table), "abc");
  // Finding is no use; remembering again is.
  ASSERT_TRUE(table.find(salt('a')));
  table.remember(salt('d'), new_key_replay());
  EXPECT_EQ(kept(table), "bcd");
  table.remember(salt('b'), table.find(salt('b')));
  table.remember(salt('e'), new_key_replay());
  EXPECT_EQ(kept(table), "bde");
  EXPECT_EQ(table.size(), 3u);
}

TEST(ReplayTable, KeysOfAnyLengthAreTheirBytes) {
  ReplayTable table;
  const std::vector<uint8_t> empty, zero{0}, zeros{0, 0};
  auto first = new_key_replay();
  table.remember(empty, first);
  table.remember(zero, new_key_replay());
  table.remember(zeros, new_key_replay());
  EXPECT_EQ(table.find(empty), first);
  EXPECT_NE(table.find(zero), table.find(zeros));
  EXPECT_EQ(table.find(std::vector<uint8_t>{0, 0, 0}), nullptr);
}

// A key a peer still holds keeps its windows when the table lets go of it;
// remembering it again puts back the same state.
TEST(ReplayTable, EvictionDropsOnlyTheTablesHold) {
  ReplayTable table(1);
  auto held = new_key_replay();
  table.remember(salt('a'), held);
  held->windows[index_of(CryptoPurpose::kMessage)].next = 9;
  table.remember(salt('b'), new_key_replay());
  EXPECT_EQ(table.find(salt('a')), nullptr);
  EXPECT_EQ(held->windows[index_of(CryptoPurpose::kMessage)].next, 9u);
  table.remember(salt('a'), held);
  EXPECT_EQ(table.find(salt('a')), held);
  EXPECT_EQ(kept(table), "a");
}

// A key pushed out of the table leaves its salt refused, unless the table
// takes the key back (a peer that held it was forgotten); a salt closed by
// by this side (an own key it no longer seals with) is refused the same way.
TEST(ReplayTable, SaltsOfKeysItLetsGoOfAreRefused) {
  ReplayTable table(2);
  auto held = new_key_replay();
  table.remember(salt('a'), held);
  table.remember(salt('b'), new_key_replay());
  EXPECT_FALSE(table.refused(salt('a')));
  table.remember(salt('c'), new_key_replay());
  EXPECT_TRUE(table.refused(salt('a')));
  EXPECT_FALSE(table.refused(salt('b')));
  EXPECT_FALSE(table.refused(salt('d'))) << "a salt never seen is no replay";
  table.remember(salt('a'), held);
  EXPECT_FALSE(table.refused(salt('a')));
  EXPECT_TRUE(table.refused(salt('b')));
  table.close_own(salt('d'));
  EXPECT_TRUE(table.refused(salt('d')));
  table.close_own(salt('a'));
  EXPECT_FALSE(table.refused(salt('a'))) << "while the table keeps a key, its state decides";
}

// The own past salts are kept exactly, so a room that reconnects often
// allocates no closed-salt filter for them; past the bound the oldest go to
// the filter and stay refused.
TEST(ReplayTable, OwnPastSaltsAreKeptExactlyThenTheOldestGoToTheFilter) {
  ReplayTable table(2, kClosedSaltsPerGeneration, 3);
  for (char c : {'a', 'b', 'c'}) table.close_own(salt(c));
  EXPECT_EQ(table.closed_filter_bytes(), 0u);
  table.close_own(salt('d'));
  EXPECT_GT(table.closed_filter_bytes(), 0u);
  for (char c : {'a', 'b', 'c', 'd'}) EXPECT_TRUE(table.refused(salt(c))) << c;
  EXPECT_FALSE(table.refused(salt('e')));
}

// The table survives being moved with its owner.
TEST(ReplayTable, MovedTablesKeepTheirKeys) {
  ReplayTable table(2);
  table.remember(salt('a'), new_key_replay());
  table.remember(salt('b'), new_key_replay());
  ReplayTable moved(std::move(table));
  moved.remember(salt('c'), new_key_replay());
  EXPECT_EQ(kept(moved), "bc");
}

}  // namespace
}  // namespace oru::crypto
