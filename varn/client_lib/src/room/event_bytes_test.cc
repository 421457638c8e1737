#include "varn/client_lib/src/room/event_bytes.h"

#include <gtest/gtest.h>

#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using varn::testing::from_hex;
using varn::testing::to_hex;

std::vector<uint8_t> bytes_at(std::span<const uint8_t> event, std::optional<ValueSpan> at) {
  if (!at) return {};
  return {event.begin() + static_cast<ptrdiff_t>(at->offset),
          event.begin() + static_cast<ptrdiff_t>(at->offset + at->length)};
}

// The value a key names is its first text entry's: a key that is no text
// (here the integer 1 and the bin "k") names nothing, however it reads.
TEST(EventBytes, FieldIsTheFirstEntryWithTheTextKey) {
  const auto event = from_hex(R"(82 a1 "E" 86 01 0a c4 01 "k" 0b a1 "k" 0c a1 "j" 92 01 02
                                  a1 "k" 0d a1 "j" 0e
                                 a1 "F" 80)");
  auto parsed = EventBytes::parse(event);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name(), "E");
  struct Case {
    const char* key;
    const char* value;  // hex; empty: no field
  };
  const Case cases[] = {{"k", "0c"}, {"j", "92 01 02"}, {"x", ""}, {"1", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(to_hex(bytes_at(event, parsed->field(c.key))), c.value);
  }
}

TEST(EventBytes, RepeatedKeyNamesTheFirstAskedForKeyThatRepeats) {
  const auto event = from_hex(R"(81 a1 "E" 86 a1 "a" 01 a1 "b" 02 d9 01 "b" 03 a1 "c" 04
                                  a1 "c" 05 c4 01 "a" 06)");
  auto parsed = EventBytes::parse(event);
  ASSERT_TRUE(parsed);
  struct Case {
    std::vector<std::string_view> keys;
    std::optional<std::string_view> repeated;
  };
  const Case cases[] = {
      {{"a"}, std::nullopt},  // the bin key "a" is no text
      {{"a", "b"}, "b"},      // a str 8 key is the same text as a fixstr
      {{"c", "b"}, "b"},      // the entries' order decides
      {{}, std::nullopt},    {{"x", "a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed->repeated_key(c.keys), c.repeated);
  }
}

// Whatever the room writes of an event is its first entry alone, behind a
// one-entry map header.
TEST(EventBytes, WritesOnlyTheFirstEntry) {
  const auto event = from_hex(R"(de 00 02 a1 "E" 81 a1 "v" 01 a1 "F" 81 a1 "v" 02)");
  auto parsed = EventBytes::parse(event);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->has_further_entries());
  const uint8_t head[] = {0xc4, 0x01};
  const uint8_t data[] = {0x07};
  EXPECT_EQ(to_hex(parsed->first_entry()), to_hex(from_hex(R"(81 a1 "E" 81 a1 "v" 01)")));
  EXPECT_EQ(to_hex(parsed->with_value(*parsed->field("v"), head, data)),
            to_hex(from_hex(R"(81 a1 "E" 81 a1 "v" c4 01 07)")));
  EXPECT_EQ(to_hex(parsed->with_field("w", head, data)),
            to_hex(from_hex(R"(81 a1 "E" 82 a1 "v" 01 a1 "w" c4 01 07)")));
}

}  // namespace
}  // namespace varn::client
