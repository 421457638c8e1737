/*
 * Checks the exact bytes of room hellos, wrapped in the Room variant. Single-field cases show
 * which fields are left out or kept. The full hello is checked in both record forms, and a long
 * token checks the wider string header.
 */
#include "varn/common/src/room/hello_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::to_hex;

// Map form writes field names; array form writes only the values in field order.
std::string written(const HelloRoom& hello, msgpack::RecordForm form = msgpack::RecordForm::kMap) {
  std::vector<uint8_t> out;
  msgpack::MsgpackWriter writer(out, form);
  encode_bidi_hello_room(hello, writer);
  EXPECT_TRUE(writer.ok());
  return to_hex(out);
}

// An empty token is still written (a0), and a present empty room id is kept, while absent or empty
// fields after the token are left out.
TEST(HelloRoom, WritesOnlyTheFieldsThatAreSet) {
  HelloRoom full;
  full.token = "jwt";
  full.room_id = "r";
  full.user_data = UserData::binary({0xC0});
  // The keys are given as b then a, yet the bytes list a first, since parameters are written
  // sorted.
  full.parameters = {{"b", json::JsonValue::string("x")}, {"a", json::JsonValue::integer(-1)}};
  full.channel_masks = {{0, ChannelMask{3}}};
  full.positions = {Position{{16}, {0}, {-1}, 2}};
  full.platform_identifiers = {"duru-2.0.0", "linux-x86_64"};

  const struct {
    const char* name;
    HelloRoom hello;
    const char* hex;
  } cases[] = {
      {"token only", HelloRoom{.token = "t"}, "81 a4 \"Room\" 81 a5 \"token\" a1 \"t\""},
      {"empty token", HelloRoom{}, "81 a4 \"Room\" 81 a5 \"token\" a0"},
      {"present empty room id", HelloRoom{.token = "t", .room_id = ""},
       "81 a4 \"Room\" 82 a5 \"token\" a1 \"t\" a7 \"room_id\" a0"},
      {"user data as bin", HelloRoom{.token = "t", .user_data = UserData::binary({0x01, 0x02})},
       "81 a4 \"Room\" 82 a5 \"token\" a1 \"t\" a9 \"user_data\" c4 02 01 02"},
      {"structured user data as the value itself",
       HelloRoom{.token = "t", .user_data = UserData::structured(msgpack::MsgValue::nil())},
       "81 a4 \"Room\" 82 a5 \"token\" a1 \"t\" a9 \"user_data\" c0"},
      {"every field", full,
       "81 a4 \"Room\" 87 a5 \"token\" a3 \"jwt\" a7 \"room_id\" a1 \"r\" a9 \"user_data\" c4 01 "
       "c0 "
       "aa \"parameters\" 82 a1 \"a\" ff a1 \"b\" a1 \"x\" ad \"channel_masks\" 91 92 00 03 "
       "a9 \"positions\" 91 84 a1 \"x\" 81 a4 \"bits\" 10 a1 \"y\" 81 a4 \"bits\" 00 a1 \"z\" 81 "
       "a4 \"bits\" ff a7 \"channel\" 02 b4 \"platform_identifiers\" 92 aa \"duru-2.0.0\" ac "
       "\"linux-x86_64\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.hello), to_hex(from_hex(c.hex))) << c.name;
  }
  // The same seven fields without names: a 97 header, and each position as a four-element array.
  EXPECT_EQ(
      written(full, msgpack::RecordForm::kArray),
      to_hex(from_hex("81 a4 \"Room\" 97 a3 \"jwt\" a1 \"r\" c4 01 c0 82 a1 \"a\" ff a1 \"b\" "
                      "a1 \"x\" 91 92 00 03 91 94 91 10 91 00 91 ff 02 92 aa \"duru-2.0.0\" "
                      "ac \"linux-x86_64\"")));
}

// 300 is 0x012c, past the one-byte length, so the token uses the da str 16 header. The first 16
// bytes are 81, a4, "Room", 81, a5, "token", da, 01 and 2c, which is 48 hex characters with their
// separators, hence the trailing space.
TEST(HelloRoom, LongTokensTakeLongerStrForms) {
  const std::string token(300, 'k');
  const std::string hex = written(HelloRoom{.token = token});
  EXPECT_EQ(hex.substr(0, 3 * 16),
            to_hex(from_hex("81 a4 \"Room\" 81 a5 \"token\" da 01 2c")) + " ");
}

}  // namespace
}  // namespace varn
