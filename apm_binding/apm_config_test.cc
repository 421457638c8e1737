/*
 * Checks the option word format against hand-written words. Each case is encoded, decoded and
 * dumped as JSON, and words holding out-of-table bytes must decode to the expected defined values.
 * Word literals are written one byte per group with byte 7 leftmost, so the groups run in the
 * reverse of ApmConfig's field order.
 */
#include "apm_binding/apm_config.h"

#include <gtest/gtest.h>

#include <string>

#include "varn/base/src/json/writer.h"

namespace apm_binding {
namespace {

// Goes from word to config to JSON text, so every JSON check also exercises the decoding of the
// word.
std::string json_of(ApmOptionWord word) {
  return varn::json::to_json(to_json(from_option_word(word)));
}

struct WordCase {
  ApmConfig config;
  ApmOptionWord word;
  std::string json;
};

// Every field in its own byte; what the Python configuration makes (bytes 0
// and 4 clear, byte 6 none) among them.
TEST(ApmConfigTest, WordAndJsonOfEachField) {
  using G = GainControllerVersion;
  using N = NoiseSuppressionLevel;
  // Read the words from the right; in the second case, byte 1 = 01 is high-pass, byte 3 = 01 is
  // echo, byte 5 = 01 is gain V2, byte 6 = FF is no detector mode and byte 7 = 01 is Moderate.
  const WordCase cases[] = {
      {{},
       0xFF'FF'02'00'00'00'00'00,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
       R"("gain_controller_version":null,"high_pass_filter_enabled":false,)"
       R"("noise_suppression_level":null,"pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {{.high_pass_filter_enabled = true,
        .echo_canceller_enabled = true,
        .gain_controller_version = G::kV2,
        .noise_suppression_level = N::kModerate},
       0x01'FF'01'00'01'00'01'00,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,)"
       R"("gain_controller_version":"V2","high_pass_filter_enabled":true,)"
       R"("noise_suppression_level":"Moderate","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {{.capture_level_adjustment_enabled = true,
        .transient_suppression_enabled = true,
        .pre_amplifier_enabled = true,
        .gain_controller_version = G::kV1,
        .voice_activity_detection_mode = VadMode::kVeryAggressive,
        .noise_suppression_level = N::kVeryHigh},
       0x03'03'00'01'00'01'00'01,
       R"({"capture_level_adjustment_enabled":true,"echo_canceller_enabled":false,)"
       R"("gain_controller_version":"V1","high_pass_filter_enabled":false,)"
       R"("noise_suppression_level":"VeryHigh","pre_amplifier_enabled":true,)"
       R"("transient_suppression_enabled":true,"voice_activity_detection_mode":"VeryAggressive"})"},
      {{.voice_activity_detection_mode = VadMode::kLowBitrate, .noise_suppression_level = N::kLow},
       0x00'01'02'00'00'00'00'00,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
       R"("gain_controller_version":null,"high_pass_filter_enabled":false,)"
       R"("noise_suppression_level":"Low","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":"LowBitrate"})"},
  };
  // Checks encoding, decoding and the JSON dump for each case; the trace shows the JSON of
  // whichever case fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_option_word(c.config), c.word);
    EXPECT_EQ(from_option_word(c.word), c.config);
    EXPECT_EQ(json_of(c.word), c.json);
  }
}

// A word is read whole, whatever its bytes hold; no byte value reaches the
// module as a level or mode it does not have.
TEST(ApmConfigTest, BytesOutsideTheTablesReadSafely) {
  using G = GainControllerVersion;
  using N = NoiseSuppressionLevel;
  struct Case {
    ApmOptionWord word;
    ApmConfig config;
  };
  // In the first word, byte 0 = 02 turns a switch on, byte 5 = 03 is odd so gives V2, and bytes 6
  // and 7 = 04 are past the tables so give none. In the second, FF in byte 1 is on, 04 in byte 5
  // is even so gives V1, and 80 and FE give none. In the third, FF in byte 5 is odd so gives V2,
  // and 00 and 02 give Normal and High.
  const Case cases[] = {
      {0x04'04'03'00'00'00'00'02,
       {.capture_level_adjustment_enabled = true, .gain_controller_version = G::kV2}},
      {0xFE'80'04'00'00'00'FF'00,
       {.high_pass_filter_enabled = true, .gain_controller_version = G::kV1}},
      {0x02'00'FF'00'00'00'00'00,
       {.gain_controller_version = G::kV2,
        .voice_activity_detection_mode = VadMode::kNormal,
        .noise_suppression_level = N::kHigh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(from_option_word(c.word), c.config);
  }
}

}  // namespace
}  // namespace apm_binding
