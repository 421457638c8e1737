#include "varn/common/src/webtransport/uni_stream_credit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varn::webtransport {
namespace {

// Walks the counts through a burst of streams and back, recording every
// announcement: raises at 10 and 20 open, one lowering on the way down.
TEST(UniStreamCountTest, RaisesAndLowersAtTheMarks) {
  UniStreamCount count;
  std::vector<std::pair<uint32_t, uint32_t>> announced;  // (open, new limit)
  for (int i = 0; i < 25; ++i) {
    if (auto limit = acquire_slot(count)) announced.emplace_back(count.open, *limit);
  }
  EXPECT_EQ(count, (UniStreamCount{25, 40}));
  for (int i = 0; i < 25; ++i) {
    if (auto limit = release_slot(count)) announced.emplace_back(count.open, *limit);
  }
  EXPECT_EQ(count, (UniStreamCount{0, 20}));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{10, 30}, {20, 40}, {10, 20}};
  EXPECT_EQ(announced, expected);
}

TEST(UniStreamCountTest, StepTable) {
  struct Case {
    UniStreamCount before;
    bool acquire;
    UniStreamCount after;
    std::optional<uint32_t> announced;
  };
  const Case cases[] = {
      {{9, 20}, true, {10, 30}, 30},        // 20 - 10 = 10: raise
      {{8, 20}, true, {9, 20}, {}},         // 11 left
      {{19, 30}, true, {20, 40}, 40},       // the 20th
      {{11, 40}, false, {10, 20}, 20},      // 40 - 10 = 30: lower
      {{12, 40}, false, {11, 40}, {}},      // 29 unused
      {{1, 20}, false, {0, 20}, {}},        // 20 - 0 = 20 < 30: stays
      {{1, 30}, false, {0, 10}, 10},        // a limit that was never lowered
      {{109, 120}, true, {110, 128}, 128},  // the last raise stops at the ceiling
      {{118, 128}, true, {119, 128}, {}},   // at the ceiling: no more
      {{127, 128}, true, {128, 128}, {}},   // every slot taken
      {{99, 128}, false, {98, 108}, 108},   // and comes down from it as usual
  };
  for (const Case& c : cases) {
    UniStreamCount count = c.before;
    auto announced = c.acquire ? acquire_slot(count) : release_slot(count);
    EXPECT_EQ(count, c.after) << c.before.open << "/" << c.before.limit;
    EXPECT_EQ(announced, c.announced) << c.before.open << "/" << c.before.limit;
  }
}

TEST(UniStreamCreditTest, SlotsReleaseOnceAndOutliveTheirCredit) {
  std::vector<uint32_t> announced;
  auto credit = UniStreamCredit::create([&](uint32_t limit) { announced.push_back(limit); });
  std::vector<UniStreamSlot> slots;
  for (int i = 0; i < 10; ++i) slots.push_back(credit->acquire());
  EXPECT_EQ(credit->count(), (UniStreamCount{10, 30}));

  UniStreamSlot moved = std::move(slots.back());
  slots.pop_back();  // the moved-from slot releases nothing
  EXPECT_EQ(credit->count().open, 10u);
  moved.release();
  moved.release();  // at most once
  EXPECT_EQ(credit->count().open, 9u);

  slots.erase(slots.begin(), slots.begin() + 4);
  EXPECT_EQ(credit->count().open, 5u);

  credit.reset();
  slots.clear();  // the credit is gone: nothing to give back, no crash
  EXPECT_EQ(announced, std::vector<uint32_t>{30});
}

// Streams are dropped on other threads than the acceptor's: every slot comes
// back exactly once and the last announcement matches the final count.
TEST(UniStreamCreditTest, ConcurrentAcquireAndRelease) {
  std::mutex announced_mutex;
  std::vector<uint32_t> announced;
  auto credit = UniStreamCredit::create([&](uint32_t limit) {
    std::lock_guard lock(announced_mutex);
    announced.push_back(limit);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<UniStreamSlot> held;
        for (int i = 0; i < 15; ++i) held.push_back(credit->acquire());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  UniStreamCount final_count = credit->count();
  EXPECT_EQ(final_count.open, 0u);
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), final_count.limit);
  EXPECT_LT(final_count.limit, 30u);
}

}  // namespace
}  // namespace varn::webtransport
