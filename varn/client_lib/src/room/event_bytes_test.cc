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

// The keys a reader of the events below may ask for.
std::span<const std::string_view> keys_of(std::string_view name) {
  static constexpr std::string_view kKeys[] = {"k", "j", "x"};
  static constexpr std::string_view kRepeatable[] = {"a", "b", "c"};
  if (name == "E") return kKeys;
  if (name == "R") return kRepeatable;
  return {};
}

// The value a key names is its first text entry's: a key that is no text
// (here the integer 1 and the bin "k") names nothing, however it reads.
TEST(EventBytes, FieldIsTheFirstEntryWithTheTextKey) {
  const auto event = from_hex(R"(82 a1 "E" 86 01 0a c4 01 "k" 0b a1 "k" 0c a1 "j" 92 01 02
                                  d9 01 "x" 0d a1 "j" 0e
                                 a1 "F" 80)");
  auto parsed = EventBytes::parse(event, keys_of);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name(), "E");
  struct Case {
    const char* key;
    const char* value;  // hex; empty: no field
  };
  const Case cases[] = {{"k", "0c"}, {"j", "92 01 02"}, {"x", "0d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(to_hex(bytes_at(event, parsed->field(c.key))), c.value);
  }
  EXPECT_EQ(parsed->repeated_key(), "j");
  auto missing = from_hex(R"(81 a1 "E" 81 a1 "k" 01)");
  EXPECT_FALSE(EventBytes::parse(missing, keys_of)->field("j"));
}

// A reader asks only for the keys it named at parse, the keys whose
// repeats the room refuses: in debug builds any other stops the process,
// in release builds it names nothing.
TEST(EventBytes, FieldsOnlyOfTheKeysNamedAtParse) {
  const auto event = from_hex(R"(81 a1 "E" 82 a1 "k" 01 a1 "z" 02)");
  auto parsed = EventBytes::parse(event, keys_of);
  ASSERT_TRUE(parsed);
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(parsed->field("z")), "did not name");
  const uint8_t nil[] = {0xc0};
  EXPECT_DEBUG_DEATH(parsed->with_field("z", nil, {}), "did not name");
  auto unnamed = EventBytes::parse(event);
  ASSERT_TRUE(unnamed);
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(unnamed->field("k")), "did not name");
}

TEST(EventBytes, RepeatedKeyNamesTheFirstNamedKeyThatRepeats) {
  struct Case {
    const char* hex;
    std::optional<std::string_view> repeated;
  };
  const Case cases[] = {
      // The bin key "a" is no text.
      {R"(81 a1 "R" 82 a1 "a" 01 c4 01 "a" 02)", std::nullopt},
      // A str 8 key is the same text as a fixstr.
      {R"(81 a1 "R" 82 a1 "b" 01 d9 01 "b" 02)", "b"},
      // The entries' order decides.
      {R"(81 a1 "R" 84 a1 "c" 01 a1 "b" 02 a1 "b" 03 a1 "c" 04)", "b"},
      {R"(81 a1 "R" 84 a1 "b" 01 a1 "c" 02 a1 "c" 03 a1 "b" 04)", "c"},
      // Keys nobody reads may repeat, as may any key of an event without
      // keys named.
      {R"(81 a1 "R" 82 a1 "d" 01 a1 "d" 02)", std::nullopt},
      {R"(81 a1 "F" 82 a1 "a" 01 a1 "a" 02)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto event = from_hex(c.hex);
    auto parsed = EventBytes::parse(event, keys_of);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->repeated_key(), c.repeated);
  }
}

// A payload that does not lie whole in the bytes is no event, whether its
// keys are walked one by one or it is passed whole.
TEST(EventBytes, PayloadCutShortIsNoEvent) {
  for (const char* hex : {R"(81 a1 "E" 82 a1 "k" 01 a1 "j")", R"(81 a1 "F" 82 a1 "k" 01 a1 "j")",
                          R"(81 a1 "E" 81 a1 "k" c4 05 01)"}) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(EventBytes::parse(from_hex(hex), keys_of));
  }
}

// Whatever the room writes of an event is its first entry alone, behind a
// one-entry map header.
TEST(EventBytes, WritesOnlyTheFirstEntry) {
  const auto event = from_hex(R"(de 00 02 a1 "E" 81 a1 "v" 01 a1 "F" 81 a1 "v" 02)");
  auto parsed = EventBytes::parse(event, [](std::string_view) {
    static constexpr std::string_view kKeys[] = {"v", "w"};
    return std::span<const std::string_view>(kKeys);
  });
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
