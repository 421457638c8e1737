/*
 * Tests the SETTINGS codec: the exact bytes of the client payload, a round trip of every field, a
 * table of decode successes and errors, every truncation of the client payload, the error and
 * debug texts, and encoder refusals. The encode helper sizes its buffer from
 * settings_payload_size, so each encoding test also checks that the size and the encoder agree.
 */
#include "varn/common/src/h3/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "varn/base/src/testing/result_assert.h"

namespace varn::h3 {
namespace {

using Bytes = std::vector<uint8_t>;

// The SETTINGS payload this client sends.
const Bytes kClientPayload = {
    0x08, 0x01,                                            // enable_connect_protocol
    0x33, 0x01,                                            // h3_datagram
    0x80, 0xff, 0xd2, 0x77, 0x01,                          // h3_datagram_draft4
    0xab, 0x60, 0x37, 0x42, 0x01,                          // enable_webtransport_draft4
    0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01,  // webtransport_max_sessions
};

// The buffer is exactly the reported size, so an underestimate would show up as kNoBuf. On failure
// the helper records a non-fatal failure and returns empty bytes.
Bytes encode(const Settings& settings) {
  auto size = settings_payload_size(settings);
  if (!size) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(size);
    return {};
  }
  Bytes out(*size);
  auto written = encode_settings_payload(settings, out);
  if (!written) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(written);
    return {};
  }
  EXPECT_EQ(*written, *size);
  return out;
}

TEST(SettingsTest, ClientPayloadBytes) {
  EXPECT_EQ(encode(client_settings()), kClientPayload);
  auto decoded = decode_settings_payload(kClientPayload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, client_settings());
}

TEST(SettingsTest, EveryFieldRoundTripsAndZeroIsNotSent) {
  // Aggregate order follows the declaration order of Settings, so kMaxVarint lands in
  // webtransport_max_sessions and exercises the 8-byte form.
  Settings all{1, 2, 3, 4, 5, 6, 7, kMaxVarint};
  auto decoded = decode_settings_payload(encode(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);

  // All fields zero encodes to no bytes at all.
  EXPECT_TRUE(encode(Settings{}).empty());
  Settings one;
  one.qpack_blocked_streams = 100;
  // Id 0x07 takes one byte. 100 is 64 or more, so it takes two bytes: 0x40 | (100 >> 8) = 0x40,
  // then 0x64.
  EXPECT_EQ(encode(one), (Bytes{0x07, 0x40, 0x64}));
}

TEST(SettingsTest, DecodeTable) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<Settings> settings;  // none: error below
    SettingsError error;
  };
  Settings datagram_only;
  datagram_only.h3_datagram = 1;
  Settings draft_only;
  draft_only.h3_datagram_draft4 = 1;
  // Pairs in the skip case: 0x21/0x05, 0x02/0x09, 0x33/0x01, 0x40 0x5f (id 0x5f)/0x00, 0x80 0x00
  // 0x12 0x34 (id 0x1234)/0x07. In "first repeat wins", 0x03 recurs before 0x02 does. In "value
  // cut inside", 0x80 announces 4 bytes but only 2 remain.
  const Case cases[] = {
      {"empty", {}, Settings{}, {}},
      {"reserved and unknown ids skipped",
       {0x21, 0x05, 0x02, 0x09, 0x33, 0x01, 0x40, 0x5f, 0x00, 0x80, 0x00, 0x12, 0x34, 0x07},
       datagram_only,
       {}},
      {"non-minimal varints", {0x40, 0x33, 0x40, 0x01}, datagram_only, {}},
      {"draft id only", {0x80, 0xff, 0xd2, 0x77, 0x01}, draft_only, {}},
      {"known id twice",
       {0x33, 0x01, 0x08, 0x01, 0x33, 0x00},
       std::nullopt,
       SettingsError::repeated(0x33)},
      {"same id in another varint length",
       {0x33, 0x01, 0x40, 0x33, 0x01},
       std::nullopt,
       SettingsError::repeated(0x33)},
      {"reserved id twice", {0x21, 0x00, 0x21, 0x01}, std::nullopt, SettingsError::repeated(0x21)},
      {"first repeat wins",
       {0x02, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 0x00},
       std::nullopt,
       SettingsError::repeated(0x03)},
      {"id without value", {0x33, 0x01, 0x08}, std::nullopt, SettingsError::invalid()},
      {"value cut inside", {0x33, 0x80, 0x00}, std::nullopt, SettingsError::invalid()},
      {"id cut inside", {0xc0, 0x00}, std::nullopt, SettingsError::invalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_settings_payload(c.payload);
    if (c.settings) {
      ASSERT_TRUE(decoded) << to_string(decoded.error());
      EXPECT_EQ(*decoded, *c.settings);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(SettingsTest, EveryTruncationInsideAPairIsInvalid) {
  // Byte offsets where each pair of kClientPayload ends (2+2+5+5+9); cutting anywhere else leaves
  // a partial pair.
  const std::set<size_t> pair_ends = {0, 2, 4, 9, 14, 23};
  for (size_t n = 0; n < kClientPayload.size(); ++n) {
    auto decoded = decode_settings_payload(std::span(kClientPayload).first(n));
    if (pair_ends.count(n)) {
      EXPECT_TRUE(decoded) << n;
    } else {
      ASSERT_FALSE(decoded) << n;
      EXPECT_EQ(decoded.error(), SettingsError::invalid()) << n;
    }
  }
}

TEST(SettingsTest, ErrorTexts) {
  EXPECT_EQ(to_string(SettingsError::invalid()), "invalid format");
  EXPECT_EQ(to_string(SettingsError::repeated(0x33)), "0x33 was repeated");
  EXPECT_EQ(to_string(SettingsError::repeated(0x1)), "0x1 was repeated");
  EXPECT_EQ(to_string(SettingsError::repeated(0xc671706a)), "0xc671706a was repeated");
  EXPECT_EQ(debug_string(SettingsError::invalid()), "Invalid");
  EXPECT_EQ(debug_string(SettingsError::repeated(0x33)), "Repeated(51)");
  EXPECT_EQ(debug_string(client_settings()),
            "Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, "
            "qpack_blocked_streams: 0, enable_connect_protocol: 1, h3_datagram: 1, "
            "h3_datagram_draft4: 1, enable_webtransport_draft4: 1, "
            "webtransport_max_sessions: 1 }");
}

TEST(SettingsTest, EncoderRefusesHugeValuesAndSmallBuffers) {
  Settings huge;
  // This is 2^62, the first value without a varint form.
  huge.h3_datagram = kMaxVarint + 1;
  auto size = settings_payload_size(huge);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), EncodeError::kVarintTooLarge);
  // The buffer is ample, so the failure can only come from the value.
  Bytes out(64);
  auto written = encode_settings_payload(huge, out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EncodeError::kVarintTooLarge);

  // One byte short of the 23 the client payload needs.
  Bytes small(kClientPayload.size() - 1);
  auto no_room = encode_settings_payload(client_settings(), small);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error(), EncodeError::kNoBuf);
}

}  // namespace
}  // namespace varn::h3
