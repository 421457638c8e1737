#include "varn/base/src/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "varn/base/src/testing/capture_sink.h"

namespace varn::log {
namespace {

using testing::CaptureSink;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { set_sink(nullptr, Level::kWarn); }
};

TEST_F(LogTest, FormatsFieldsAndQuotesWhereNeeded) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;
  } cases[] = {
      {{}, "WARN kavo_voice quic.closed"},
      {{{"code", "256"}}, "WARN kavo_voice quic.closed code=256"},
      {{{"reason", "idle timeout"}}, "WARN kavo_voice quic.closed reason=\"idle timeout\""},
      {{{"reason", ""}}, "WARN kavo_voice quic.closed reason=\"\""},
      {{{"reason", "a\"b\\c\nd\x01"}},
       "WARN kavo_voice quic.closed reason=\"a\\\"b\\\\c\\nd\\x01\""},
      {{{"k", "a=b"}}, "WARN kavo_voice quic.closed k=\"a=b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(Record{Level::kWarn, "quic.closed", c.fields}), c.line);
  }
}

TEST_F(LogTest, SinkReceivesOnlyEnabledLevels) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink(sink, Level::kInfo);
  error("e", {{"n", 1}});
  warn("w");
  info("i", {{"flag", true}, {"ratio", 0.5}});
  debug("d");
  trace("t");
  const std::vector<Record> records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event, "e");
  EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"n", "1"}));
  EXPECT_EQ(records[2].fields[0].second, "true");
  EXPECT_EQ(records[2].fields[1].second, "0.5");
  EXPECT_TRUE(enabled(Level::kInfo));
  EXPECT_FALSE(enabled(Level::kDebug));
}

TEST_F(LogTest, DefaultSinkEnablesWarnAndError) {
  set_sink(nullptr, Level::kTrace);
  EXPECT_TRUE(enabled(Level::kError));
  EXPECT_TRUE(enabled(Level::kWarn));
  EXPECT_FALSE(enabled(Level::kInfo));
}

TEST(RateLimitTest, AdmitsOneLinePerIntervalAndCountsTheRefused) {
  using std::chrono::milliseconds;
  const RateLimit::Clock::time_point t0{std::chrono::hours(5)};
  RateLimit limit;
  struct Step {
    milliseconds at;
    std::optional<uint64_t> suppressed;  // nullopt: refused
  } steps[] = {
      {milliseconds(0), 0},
      {milliseconds(1), std::nullopt},
      {milliseconds(999), std::nullopt},
      {milliseconds(1000), 2},
      {milliseconds(1500), std::nullopt},
      {milliseconds(60000), 1},
      {milliseconds(60000), std::nullopt},
      {milliseconds(61000), 1},
  };
  for (const Step& step : steps) {
    auto admitted = limit.admit(t0 + step.at);
    ASSERT_EQ(admitted.has_value(), step.suppressed.has_value()) << step.at.count();
    if (admitted) {
      EXPECT_EQ(admitted->suppressed, *step.suppressed) << step.at.count();
    }
  }
}

TEST(RateLimitTest, ConcurrentCallersAdmitOneLineAndLoseNoCount) {
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 10000;
  const RateLimit::Clock::time_point t0{std::chrono::hours(1)};
  RateLimit limit;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kCallsEach; ++n) {
        if (limit.admit(t0)) admitted.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 1);
  auto next = limit.admit(t0 + std::chrono::seconds(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->suppressed, uint64_t{kThreads * kCallsEach - 1});
}

// Tests move the limiters' clock instead of sleeping through an interval.
TEST(RateLimitTest, AdvancingTheClockEndsTheInterval) {
  RateLimit limit;
  ASSERT_TRUE(limit.admit());
  EXPECT_FALSE(limit.admit());
  RateLimit::advance_clock_for_testing(RateLimit::kDefaultInterval);
  auto next = limit.admit();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->suppressed, 1u);
  EXPECT_FALSE(limit.admit());
}

TEST_F(LogTest, AdmittedWarningCarriesTheSuppressedCountWhenThereIsOne) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink(sink, Level::kWarn);
  warn("room.datagram_dropped", {{"reason", "short"}}, RateLimit::Admitted{0});
  warn("room.datagram_dropped", {{"reason", "short"}}, RateLimit::Admitted{41});
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "WARN kavo_voice room.datagram_dropped reason=short",
                "WARN kavo_voice room.datagram_dropped reason=short suppressed=41"}));
}

TEST_F(LogTest, FieldsAreFormattedOnlyForEnabledRecords) {
  auto sink = std::make_shared<CaptureSink>();
  set_sink(sink, Level::kInfo);
  int computed = 0;
  auto expensive = [&] {
    ++computed;
    return std::string("costly");
  };
  debug("d", {{"value", expensive}});
  EXPECT_EQ(computed, 0);
  info("i", {{"value", expensive},
             {"negative", int64_t{-5}},
             {"big", uint64_t{18446744073709551615u}},
             {"view", std::string_view("v")}});
  EXPECT_EQ(computed, 1);
  const std::vector<Record> records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"value", "costly"}, {"negative", "-5"}, {"big", "18446744073709551615"}, {"view", "v"}};
  EXPECT_EQ(records[0].fields, expected);
}

// Holds the writer thread inside write() until released, keeping what it got.
// The empty batches of an idle writer thread pass: held, one would keep the
// records logged meanwhile in the queue, not in the writer's hands.
class GatedWriter final : public Writer {
 public:
  void write(std::vector<Record> batch) override {
    if (batch.empty()) return;
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    for (Record& record : batch) records_.push_back(std::move(record));
    changed_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (60 s at most) until a record of `event` arrived; returns it.
  std::optional<Record> wait_for(std::string_view event) {
    std::unique_lock lock(mutex_);
    const Record* found = nullptr;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const Record& record : records_) {
        if (record.event == event) found = &record;
      }
      return found != nullptr;
    });
    if (found == nullptr) return std::nullopt;
    return *found;
  }
  // Whether a record of `event` has arrived, without waiting.
  bool holds(std::string_view event) {
    std::lock_guard lock(mutex_);
    for (const Record& record : records_) {
      if (record.event == event) return true;
    }
    return false;
  }
  // How many records other than `event` arrived.
  size_t count_other_than(std::string_view event) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Record& record : records_) n += record.event != event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<Record> records_;
};

TEST_F(LogTest, FloodWhileTheWriterStallsDropsAndCountsInALaterRecord) {
  auto writer = std::make_shared<GatedWriter>();
  set_writer(writer);
  set_sink(nullptr, Level::kWarn);
  warn("first");
  writer->wait_entered();  // the writer thread is now stuck in write()
  constexpr int kFlood = 5000;
  for (int i = 0; i < kFlood; ++i) warn("flood", {{"i", i}});  // never blocks
  warn("after");
  // A flush cannot end while the writer is held.
  EXPECT_FALSE(flush(std::chrono::milliseconds(50)));
  writer->open();
  // Once flushed, everything logged before has been written or counted.
  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  std::optional<Record> dropped = writer->wait_for("log.records_dropped");
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(dropped->fields.size(), 1u);
  EXPECT_EQ(dropped->fields[0].first, "count");
  EXPECT_EQ(dropped->level, Level::kWarn);
  // The queue holds 1024 records; every other one was dropped and counted
  // (the count and the queued records arrive in the same batch).
  const size_t count = std::stoul(dropped->fields[0].second);
  EXPECT_GE(count, size_t{kFlood + 1 - 1024});
  EXPECT_EQ(writer->count_other_than("log.records_dropped") + count, size_t{kFlood + 2});
  // The queue has room again: the next record arrives, with nothing dropped.
  warn("next");
  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  EXPECT_EQ(writer->count_other_than("log.records_dropped"), size_t{kFlood + 3} - count);
  set_writer(nullptr);
}

// What flush() waits for is the writer's return, not its taking the batch:
// the Python module's exit hook relies on the records being handed over.
TEST_F(LogTest, FlushWaitsUntilTheWriterReturnsNotUntilItTakesTheBatch) {
  auto writer = std::make_shared<GatedWriter>();
  set_writer(writer);
  set_sink(nullptr, Level::kWarn);
  warn("held");
  writer->wait_entered();  // the batch with "held" is taken; the queue is empty
  EXPECT_FALSE(flush(std::chrono::milliseconds(200)));
  writer->open();
  ASSERT_TRUE(flush(std::chrono::seconds(60)));
  EXPECT_TRUE(writer->holds("held"));
  set_writer(nullptr);
}

TEST_F(LogTest, DefaultLevelAppliesToTheDefaultSinkOnly) {
  set_default_level(Level::kDebug);
  EXPECT_TRUE(enabled(Level::kDebug));
  auto sink = std::make_shared<CaptureSink>();
  set_sink(sink, Level::kError);
  set_default_level(Level::kTrace);
  EXPECT_FALSE(enabled(Level::kWarn));
  set_sink(nullptr, Level::kError);
  EXPECT_TRUE(enabled(Level::kTrace));
  set_default_level(Level::kWarn);
  EXPECT_FALSE(enabled(Level::kInfo));
}

}  // namespace
}  // namespace varn::log
