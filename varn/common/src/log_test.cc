#include "varn/common/src/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace varn::log {
namespace {

class CaptureSink final : public Sink {
 public:
  void write(Record record) override {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  }
  std::mutex mutex;
  std::vector<Record> records;
};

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
  ASSERT_EQ(sink->records.size(), 3u);
  EXPECT_EQ(sink->records[0].event, "e");
  EXPECT_EQ(sink->records[0].fields[0], (std::pair<std::string, std::string>{"n", "1"}));
  EXPECT_EQ(sink->records[2].fields[0].second, "true");
  EXPECT_EQ(sink->records[2].fields[1].second, "0.5");
  EXPECT_TRUE(enabled(Level::kInfo));
  EXPECT_FALSE(enabled(Level::kDebug));
}

TEST_F(LogTest, DefaultSinkEnablesWarnAndError) {
  set_sink(nullptr, Level::kTrace);
  EXPECT_TRUE(enabled(Level::kError));
  EXPECT_TRUE(enabled(Level::kWarn));
  EXPECT_FALSE(enabled(Level::kInfo));
}

}  // namespace
}  // namespace varn::log
