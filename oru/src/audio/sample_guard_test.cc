#include "oru/src/audio/sample_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"
#include "varn/base/src/testing/capture_sink.h"

namespace oru::audio {
namespace {

using Clock = SampleGuard::Clock;
using std::chrono::milliseconds;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSmallestNormal = std::numeric_limits<float>::min();

// Everything the guard hands on, and the size of each piece.
struct Taken {
  std::vector<float> samples;
  std::vector<size_t> pieces;
};

Taken pass(SampleGuard& guard, std::span<const float> samples, Clock::time_point now = Clock::now(),
           double beyond_float_peak = 0.0) {
  Taken taken;
  guard.pass(
      samples,
      [&](std::span<const float> piece) {
        taken.samples.insert(taken.samples.end(), piece.begin(), piece.end());
        taken.pieces.push_back(piece.size());
      },
      now, beyond_float_peak);
  return taken;
}

// The value of `key` in the record, or "" without one.
std::string field(const varn::log::Record& record, std::string_view key) {
  for (const auto& [k, v] : record.fields) {
    if (k == key) return v;
  }
  return "";
}

class SampleGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { varn::log::set_sink(sink_, varn::log::Level::kWarn); }
  void TearDown() override { varn::log::set_sink(nullptr, varn::log::Level::kWarn); }
  std::vector<varn::log::Record> records() { return sink_->take(); }

  std::shared_ptr<varn::testing::CaptureSink> sink_ =
      std::make_shared<varn::testing::CaptureSink>();
};

TEST_F(SampleGuardTest, NonFiniteAndDenormalSamplesCountAsZeroAndOthersStayWithinTheLimit) {
  struct Case {
    float in;
    float out;
  };
  const Case cases[] = {
      {0.5f, 0.5f},
      {-1.0f, -1.0f},
      {1.99f, 1.99f},  // hot but within the limit: untouched
      {2.0f, 2.0f},
      {-2.0f, -2.0f},
      {2.0001f, 2.0f},
      {16000.0f, 2.0f},
      {-32768.0f, -2.0f},
      {std::numeric_limits<float>::max(), 2.0f},
      {kSmallestNormal, kSmallestNormal},
      {-kSmallestNormal, -kSmallestNormal},
      {std::nextafter(kSmallestNormal, 0.0f), 0.0f},  // the largest denormal
      {std::numeric_limits<float>::denorm_min(), 0.0f},
      {-std::numeric_limits<float>::denorm_min(), 0.0f},
      {0.0f, 0.0f},
      {kNaN, 0.0f},
      {-kNaN, 0.0f},
      {kInf, 0.0f},
      {-kInf, 0.0f},
  };
  for (const Case& c : cases) {
    SampleGuard guard("capture");
    const float in[] = {c.in, 0.25f};
    const Taken taken = pass(guard, in);
    ASSERT_EQ(taken.samples.size(), 2u) << c.in;
    EXPECT_EQ(taken.samples[0], c.out) << c.in;
    EXPECT_EQ(taken.samples[1], 0.25f) << c.in;
  }
}

// A signal within the limit comes out as it went in, and nothing is said.
TEST_F(SampleGuardTest, UsableSamplesPassInOnePieceWithoutAWord) {
  SampleGuard guard("capture");
  std::vector<float> in(3 * kSamplesPerBlock + 7);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 1.99f * std::sin(0.01f * static_cast<float>(i));
  const Taken taken = pass(guard, in);
  EXPECT_EQ(taken.samples, in);
  EXPECT_EQ(taken.pieces, std::vector<size_t>{in.size()});
  EXPECT_TRUE(records().empty());
}

// Denormals, the tail of a fade computed in floats, are silence: flushed
// wherever they sit in a push, and nothing is said.
TEST_F(SampleGuardTest, DenormalsAreFlushedWithoutAWord) {
  SampleGuard guard("capture");
  std::vector<float> in(kSamplesPerBlock + 10);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  std::vector<float> expected = in;
  for (const size_t at : {size_t{0}, size_t{7}, kSamplesPerBlock + 9}) {
    in[at] = 1e-40f;
    expected[at] = 0.0f;
  }
  const Taken taken = pass(guard, in);
  EXPECT_EQ(taken.samples, expected);
  EXPECT_TRUE(records().empty());
}

// Cleaned samples come in pieces of whole stereo frames, in order.
TEST_F(SampleGuardTest, CleanedSamplesKeepTheirOrderInPiecesOfWholeFrames) {
  SampleGuard guard("capture");
  std::vector<float> in(2 * kSamplesPerBlock + 6);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 2) * 0.5f - 0.25f;
  in[1] = kNaN;
  in.back() = 300.0f;
  const Taken taken = pass(guard, in);
  std::vector<float> expected = in;
  expected[1] = 0.0f;
  expected.back() = kSampleLimit;
  EXPECT_EQ(taken.samples, expected);
  for (size_t piece : taken.pieces) EXPECT_EQ(piece % 2, 0u);
  EXPECT_EQ(taken.pieces.size(), 3u);
}

// Each kind is said at most once a second, with what was seen since its
// last line: the count of non-finite samples, the largest magnitude.
TEST_F(SampleGuardTest, WarnsEachKindAtMostOnceASecondWithWhatItSawSinceTheLastLine) {
  SampleGuard guard("playback");
  const auto start = Clock::now();
  const float three_nan[] = {kNaN, 0.1f, kInf, -kInf};
  const float hot[] = {16000.0f, -20000.5f};
  const float hotter[] = {kNaN, 30000.0f, kNaN};
  const float mild[] = {3.0f, kNaN};

  pass(guard, three_nan, start);
  pass(guard, hot, start + milliseconds(100));
  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].event, "audio.non_finite_samples");
  EXPECT_EQ(lines[0].level, varn::log::Level::kWarn);
  EXPECT_EQ(field(lines[0], "input"), "playback");
  EXPECT_EQ(field(lines[0], "count"), "3");
  EXPECT_EQ(lines[1].event, "audio.samples_out_of_range");
  EXPECT_EQ(field(lines[1], "peak"), "20000.5");
  EXPECT_NE(field(lines[1], "hint").find("scale int16 by 1/32768"), std::string::npos);

  pass(guard, hotter, start + milliseconds(900));  // within a second of both lines
  EXPECT_TRUE(records().empty());

  pass(guard, mild, start + milliseconds(1000));  // the NaN line is due, the peak's not yet
  lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "audio.non_finite_samples");
  EXPECT_EQ(field(lines[0], "count"), "3");  // two of `hotter`, one of `mild`

  pass(guard, mild, start + milliseconds(1100));
  lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "audio.samples_out_of_range");
  EXPECT_EQ(field(lines[0], "peak"), "30000");

  // Another guard has its own second.
  SampleGuard other("capture");
  pass(other, three_nan, start + milliseconds(1100));
  lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "input"), "capture");
}

// A number the program gave beyond the float range arrives as the largest
// float; the line shows the number given, and the next line no longer
// carries it.
TEST_F(SampleGuardTest, ShowsThePeakGivenBeyondTheFloatRange) {
  SampleGuard guard("capture");
  const auto start = Clock::now();
  const float narrowed[] = {0.5f, -std::numeric_limits<float>::max()};
  const Taken taken = pass(guard, narrowed, start, 1e300);
  EXPECT_EQ(taken.samples, (std::vector<float>{0.5f, -kSampleLimit}));
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "peak"), "1e+300");

  const float hot[] = {300.0f};
  pass(guard, hot, start + milliseconds(1000));
  lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "peak"), "300");
}

// A stream full of NaN (a broken capture) costs no allocation between its
// lines, nor does a clean one.
TEST_F(SampleGuardTest, CleaningAllocatesNothingBetweenLines) {
  SampleGuard guard("capture");
  std::vector<float> clean(kSamplesPerBlock, 0.5f), broken(kSamplesPerBlock, kNaN);
  float sum = 0.0f;
  auto take = [&](std::span<const float> piece) { sum += piece[0]; };
  const auto start = Clock::now();
  guard.pass(broken, take, start);  // the first line may allocate
  const size_t before = testing::allocation_count();
  for (int i = 1; i < 40; ++i) {
    guard.pass(broken, take, start + milliseconds(20 * i));
    guard.pass(clean, take, start + milliseconds(20 * i));
  }
  EXPECT_EQ(testing::allocation_count(), before);
  EXPECT_EQ(sum, 39 * 0.5f);
}

}  // namespace
}  // namespace oru::audio
