/*
 * Checks how authorization texts become room hellos. from() runs hello_room_from_authorization and
 * expects it never to fail, so each case compares the resulting HelloRoom with one built by
 * designated initialisers. Refused texts must come back as a hello holding the whole text as token
 * and nothing else. Accepted texts must give their fields with the user data already packed.
 * decode_authorization is checked on its own for the errors that the conversion hides.
 */
#include "varn/common/src/room/authorization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::to_hex;

// Packed user data is compared as a binary UserData holding its MessagePack bytes.
UserData bin(std::vector<uint8_t> bytes) { return UserData::binary(std::move(bytes)); }

HelloRoom from(const std::string& text) {
  auto hello =
      hello_room_from_authorization({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(hello) << text;
  // On failure, an empty hello is returned so the comparisons that follow still run and report the
  // case.
  return hello ? *hello : HelloRoom{};
}

// Objects nested `levels` deep, the outermost being the hello itself.
std::string hello_nested(size_t levels) {
  // For example, levels 3 gives {"token":"t","user_data":{"a":{"a":1}}}: the hello plus two
  // wrapping objects around the integer.
  std::string inner = "1";
  for (size_t i = 1; i < levels; ++i) inner = "{\"a\":" + inner + "}";
  return R"({"token":"t","user_data":)" + inner + "}";
}

// The cases cover wrong field types, a missing token, duplicate token keys, arrays of 1 and 8
// elements, a mask given as 1.0 or past 32 bits, channel 64, an extra key inside a coordinate,
// invalid UTF-8, a byte order mark and 128 levels. The three JSON string cases are the ones whose
// token differs from the text.
TEST(Authorization, TextsThatAreNoHelloBecomeTheToken) {
  const struct {
    std::string text;
    std::string token;
  } cases[] = {
      {R"("abc")", "abc"},
      {"abc", "abc"},
      {"123", "123"},
      {" \"abc\"\n", "abc"},
      {R"("a\"b\\c\u00e9")", "a\"b\\c\xC3\xA9"},
      {"\"abc\" x", "\"abc\" x"},
      {"", ""},
      {"{}", "{}"},
      {"null", "null"},
      {"true", "true"},
      {R"({"token":5})", R"({"token":5})"},
      {R"({"token":"t","parameters":null})", R"({"token":"t","parameters":null})"},
      {R"({"token":"t","token":"t"})", R"({"token":"t","token":"t"})"},
      {R"({"token":"t","token":"u"})", R"({"token":"t","token":"u"})"},
      {R"(["t"])", R"(["t"])"},
      {R"(["t",null,null,{},[],[],[],1])", R"(["t",null,null,{},[],[],[],1])"},
      {R"([])", R"([])"},
      {R"({"token":"t","channel_masks":[[0,1.0]]})", R"({"token":"t","channel_masks":[[0,1.0]]})"},
      {R"({"token":"t","channel_masks":[[0,1,2]]})", R"({"token":"t","channel_masks":[[0,1,2]]})"},
      {R"({"token":"t","channel_masks":[[4294967296,1]]})",
       R"({"token":"t","channel_masks":[[4294967296,1]]})"},
      {R"({"token":"t","positions":[{"x":[0],"y":[0],"z":[0],"channel":64}]})",
       R"({"token":"t","positions":[{"x":[0],"y":[0],"z":[0],"channel":64}]})"},
      {R"({"token":"t","positions":[{"x":{"bits":0,"b":1},"y":[0],"z":[0],"channel":1}]})",
       R"({"token":"t","positions":[{"x":{"bits":0,"b":1},"y":[0],"z":[0],"channel":1}]})"},
      {R"({"token":"t","platform_identifiers":[1]})",
       R"({"token":"t","platform_identifiers":[1]})"},
      {R"({"token":"t","room_id":5})", R"({"token":"t","room_id":5})"},
      {R"({"token":"t","positions":null})", R"({"token":"t","positions":null})"},
      {"{\"token\":\"t\"", "{\"token\":\"t\""},
      {"\"\xFF\"", "\"\xFF\""},
      {"\xEF\xBB\xBF\"abc\"", "\xEF\xBB\xBF\"abc\""},
      {hello_nested(128), hello_nested(128)},
  };
  for (const auto& c : cases) {
    const HelloRoom hello = from(c.text);
    EXPECT_EQ(hello.token, c.token) << c.text;
    // Comparing with a hello that holds only the token shows that every other field stayed empty.
    EXPECT_EQ(hello, HelloRoom{.token = c.token}) << c.text;
  }
}

TEST(Authorization, HellosGiveTheirFields) {
  HelloRoom expected_full;
  expected_full.token = "t";
  expected_full.room_id = "room";
  // {"b":1} packs as 81 A1 62 01: a map of one entry, the one-character string "b", then the
  // positive fixint 1.
  expected_full.user_data = bin({0x81, 0xA1, 'b', 0x01});
  // These come from {"b":1,"a":2,"b":3}, where the later b wins. User data given the same object
  // instead keeps all three entries in document order, as the 83 map in the cases shows.
  expected_full.parameters = {{"a", json::JsonValue::uint(2)}, {"b", json::JsonValue::uint(3)}};
  // The two masks for peer 7 stay as separate entries and are not merged.
  expected_full.channel_masks = {{0, ChannelMask{3}}, {7, ChannelMask{1}}, {7, ChannelMask{2}}};
  // The text gives the first position in object form with bits and the second in array form. Both
  // decode to the same Position values.
  expected_full.positions = {Position{{16}, {-1}, {0}, 63}, Position{{1}, {2}, {3}, 0}};
  expected_full.platform_identifiers = {"a", "b"};

  const struct {
    std::string text;
    HelloRoom hello;
  } cases[] = {
      {R"({"token":"t"})", HelloRoom{.token = "t"}},
      {R"({"token":"t","room_id":null})", HelloRoom{.token = "t"}},
      {R"({"token":"t","room_id":""})", HelloRoom{.token = "t", .room_id = ""}},
      {R"(["t",null])", HelloRoom{.token = "t"}},
      {R"(["t","r",[1,2,3]])",
       HelloRoom{.token = "t", .room_id = "r", .user_data = bin({0x93, 1, 2, 3})}},
      {R"({"token":"t","user_data":null})", HelloRoom{.token = "t", .user_data = bin({0xC0})}},
      {R"({"token":"t","user_data":"hi"})", HelloRoom{.token = "t", .user_data = bin({0xA2, 'h', 'i'})}},
      {R"({"token":"t","user_data":{"b":1,"a":2,"b":3}})",
       HelloRoom{.token = "t", .user_data = bin(from_hex("83 a1 62 01 a1 61 02 a1 62 03"))}},
      {R"({"token":"t","extra":{"deep":[1,{"x":null}]},"more":"x"})", HelloRoom{.token = "t"}},
      {R"({"token":"t","channel_masks":[]})", HelloRoom{.token = "t"}},
      {R"({"token":"t","platform_identifiers":["a","b"]})",
       HelloRoom{.token = "t", .platform_identifiers = {"a", "b"}}},
      {R"({"token":"t","positions":[{"x":{"bits":1},"y":[0],"z":[0],"channel":63,"w":9}]})",
       HelloRoom{.token = "t", .positions = {Position{{1}, {0}, {0}, 63}}}},
      {R"({"platform_identifiers":["a","b"],"positions":[{"x":{"bits":16},"y":{"bits":-1},"z":[0],"channel":63},[[1],[2],[3],0]],
          "channel_masks":[[0,3],[7,1],[7,2]],"parameters":{"b":1,"a":2,"b":3},"user_data":{"b":1},
          "room_id":"room","token":"t"})",
       expected_full},
  };
  // The last case lists the fields out of their declared order, which object form allows because
  // it is keyed by name.
  for (const auto& c : cases) {
    const HelloRoom hello = from(c.text);
    EXPECT_EQ(hello, c.hello) << c.text;
  }
}

TEST(Authorization, NestsAtMost127Levels) {
  // The hello is the first level; 126 one-member objects hold the integer 1.
  const HelloRoom hello = from(hello_nested(127));
  EXPECT_EQ(hello.token, "t");
  const auto* packed = hello.user_data.as_binary();
  ASSERT_TRUE(packed);
  // Each of the 126 one-member maps packs as 81 A1 61, and the final integer adds 01, so the size
  // is 126 * 3 + 1 = 379 bytes.
  ASSERT_EQ(packed->size(), 126u * 3 + 1);
  EXPECT_EQ(to_hex(std::span(*packed).first(3)), "81 a1 61");
  EXPECT_EQ(packed->back(), 0x01);
}

// decode_authorization keeps the distinction that hello_room_from_authorization hides. Text that
// is no JSON gets the reader's error with its place, while a valid document of the wrong shape
// gets the fixed untagged-enum message.
TEST(Authorization, DecodingReportsWhichFormFailed) {
  const auto decode = [](const std::string& text) {
    return decode_authorization({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };
  auto neither = decode("{}");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(),
            "data did not match any variant of untagged enum Authorization");
  auto no_json = decode(R"("abc" x)");
  ASSERT_FALSE(no_json);
  // Column 7 is the x that follows the closing quote and one space.
  EXPECT_EQ(no_json.error().to_string(), "trailing characters at line 1 column 7");
  auto too_deep = decode(hello_nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  auto token = decode(R"("abc")");
  ASSERT_TRUE(token);
  EXPECT_EQ(std::get<std::string>(*token), "abc");
  // Before packing, user data read from JSON is structured.
  auto hello = decode(R"({"token":"t","user_data":[1]})");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(std::get<HelloRoom>(*hello).user_data.is_structured());
}

}  // namespace
}  // namespace varn
