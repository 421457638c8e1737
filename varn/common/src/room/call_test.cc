/*
 * Tests that call JSON is parsed and re-encoded to MessagePack. Each accepted text is parsed with
 * `parse`, written back with `encoded` and compared as hex. Refused texts are checked either by
 * the full error string, which ends in " at line L column C", or by the bare message. Further
 * tests cover the nesting limit, every truncated prefix and the debug form. The expected hex goes
 * through `from_hex` then `to_hex`, so quoted names in it compare by their bytes.
 */
#include "varn/common/src/room/call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<uint8_t>;

// Passes the string's bytes as a span with an explicit size, so the parser sees exactly
// `text.size()` bytes and no terminator.
Result<Call, json::JsonError> parse(const std::string& text) {
  return parse_call_json({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Returns the writer's bytes as hex; checking `writer.ok()` turns a writer failure into a test
// failure instead of a shorter hex string.
std::string encoded(const Call& call) {
  Bytes out;
  msgpack::MsgpackWriter writer(out);
  encode_call(call, writer);
  EXPECT_TRUE(writer.ok());
  return to_hex(out);
}

// `depth` arrays nested in each other around nothing.
std::string nested(size_t depth) {
  // For example, nested(3) is "[[[]]]", three levels of arrays.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Payloads are accepted both as objects and as positional arrays, with whitespace between tokens.
// An unknown field is skipped even when it holds 300 levels of arrays. Integers come out in their
// shortest form: 7 is 07, 300 is cd 01 2c and 4294967295 is ce ff ff ff ff. A missing `reset`
// defaults to false (c2) and a missing `peer_ids` to an empty array (90). A message object keeps
// all its keys in order, repeats included. Parameters are sorted with the last repeat winning.
// ChangeSelf leaves out null fields.
TEST(ParseCallJson, AcceptsCallsAndWritesTheirBytes) {
  const struct {
    std::string text;
    const char* hex;
  } cases[] = {
      {R"({"Ping":{"id":7}})", "81 a4 \"Ping\" 81 a2 \"id\" 07"},
      {R"({"Ping":{"id":300}})", "81 a4 \"Ping\" 81 a2 \"id\" cd 01 2c"},
      {R"({"Ping":{"id":4294967295}})", "81 a4 \"Ping\" 81 a2 \"id\" ce ff ff ff ff"},
      {" \t\r\n{ \"Ping\" : [ 5 ] } \n", "81 a4 \"Ping\" 81 a2 \"id\" 05"},
      {R"({"Ping":{"extra":)" + nested(300) + R"(,"id":1}})", "81 a4 \"Ping\" 81 a2 \"id\" 01"},
      {R"({"SetChannelMasks":{"masks":[[0,3]],"reset":true}})",
       "81 af \"SetChannelMasks\" 82 a5 \"masks\" 91 92 00 03 a5 \"reset\" c3"},
      {R"({"SetChannelMasks":{"masks":[]}})",
       "81 af \"SetChannelMasks\" 82 a5 \"masks\" 90 a5 \"reset\" c2"},
      {R"({"SetChannelMasks":{"reset":false,"masks":[[0,18446744073709551615]]}})",
       "81 af \"SetChannelMasks\" 82 a5 \"masks\" 91 92 00 cf ff ff ff ff ff ff ff ff a5 \"reset\" "
       "c2"},
      {R"({"SetChannelMasks":[[[7,1],[7,2],[4294967295,256]]]})",
       "81 af \"SetChannelMasks\" 82 a5 \"masks\" 93 92 07 01 92 07 02 92 ce ff ff ff ff cd 01 00 "
       "a5 \"reset\" c2"},
      {R"({"SetChannelMasks":[[],true]})",
       "81 af \"SetChannelMasks\" 82 a5 \"masks\" 90 a5 \"reset\" c3"},
      {R"({"SendMessage":{"message":"hi"}})",
       "81 ab \"SendMessage\" 82 a8 \"peer_ids\" 90 a7 \"message\" a2 68 69"},
      {R"({"SendMessage":{"peer_ids":[1,300],"message":null}})",
       "81 ab \"SendMessage\" 82 a8 \"peer_ids\" 92 01 cd 01 2c a7 \"message\" c0"},
      {R"({"SendMessage":[[3],{"b":1,"a":2,"b":3}]})",
       "81 ab \"SendMessage\" 82 a8 \"peer_ids\" 91 03 a7 \"message\" 83 a1 \"b\" 01 a1 \"a\" 02 "
       "a1 "
       "\"b\" 03"},
      {R"({"SendMessage":{"message":[1,-1,255,-129,1.5,true]}})",
       "81 ab \"SendMessage\" 82 a8 \"peer_ids\" 90 a7 \"message\" 96 01 ff cc ff d1 ff 7f cb 3f "
       "f8 00 00 00 00 00 00 c3"},
      {R"({"ChangeSelf":{}})", "81 aa \"ChangeSelf\" 80"},
      {R"({"ChangeSelf":{"user_data":null,"tags":null,"parameters":null}})",
       "81 aa \"ChangeSelf\" 80"},
      {R"({"ChangeSelf":[null,null,null]})", "81 aa \"ChangeSelf\" 80"},
      {R"({"ChangeSelf":{"parameters":{"b":1,"a":{"y":1,"x":2},"b":3},"tags":["t","\u00e9"],"user_data":{"b":1,"a":2}}})",
       "81 aa \"ChangeSelf\" 83 a9 \"user_data\" 82 a1 \"b\" 01 a1 \"a\" 02 a4 \"tags\" 92 a1 "
       "\"t\" "
       "a2 c3 a9 aa \"parameters\" 82 a1 \"a\" 82 a1 \"x\" 02 a1 \"y\" 01 a1 \"b\" 03"},
      {R"({"ChangeSelf":[-1,[],{}]})",
       "81 aa \"ChangeSelf\" 83 a9 \"user_data\" ff a4 \"tags\" 90 aa \"parameters\" 80"},
  };
  // ASSERT stops at the first refused text and shows its error string; the hex comparison then
  // names the text whose bytes differ.
  for (const auto& c : cases) {
    auto call = parse(c.text);
    ASSERT_TRUE(call) << c.text << ": " << call.error().to_string();
    EXPECT_EQ(encoded(*call), to_hex(from_hex(c.hex))) << c.text;
  }
}

// Checks the decoded structs as well as their bytes: the positional [0] form of Ping and the
// defaults of omitted fields.
TEST(ParseCallJson, ReadsTheFieldsOfEachVariant) {
  auto masks = parse(R"({"SetChannelMasks":{"masks":[[7,1],[7,2]]}})");
  ASSERT_TRUE(masks);
  // `reset` is absent from the text, so it must decode as false.
  EXPECT_EQ(std::get<SetChannelMasksCall>(*masks), (SetChannelMasksCall{{{7, 1}, {7, 2}}, false}));
  auto ping = parse(R"({"Ping":[0]})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<PingCall>(*ping).id, 0u);
  auto change = parse(R"({"ChangeSelf":{"tags":["a","b"]}})");
  ASSERT_TRUE(change);
  const PeerChange& peer = std::get<ChangeSelfCall>(*change).change;
  // Fields the text leaves out stay empty optionals rather than holding empty values.
  EXPECT_FALSE(peer.user_data);
  EXPECT_FALSE(peer.parameters);
  EXPECT_EQ(peer.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(ParseCallJson, RefusesWithTheReadersMessagesAndPlaces) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"Ping\":[1]}", "expected value at line 1 column 1"},
      {R"("Ping")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {R"("SendMessage")",
       "invalid type: unit variant, expected struct variant at line 1 column 13"},
      {R"("ChangeSelf")",
       "invalid type: unit variant, expected newtype variant at line 1 column 12"},
      {R"("Pong")",
       "unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
       "`SendMessage` at line 1 column 6"},
      {"{}", "expected value at line 1 column 2"},
      {"{ }", "expected value at line 1 column 3"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {R"({"ping":{"id":1}})",
       "unknown variant `ping`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, "
       "`SendMessage` at line 1 column 7"},
      {R"({"Ping")", "EOF while parsing an object at line 1 column 7"},
      {R"({"Ping":{"id":1})", "EOF while parsing an object at line 1 column 16"},
      {R"({"Ping":{"id":1},"Ping":{"id":2}})", "expected value at line 1 column 16"},
      {R"({"Ping":{"id":1} ])", "expected value at line 1 column 17"},
      {R"({"Ping":{"id":1}} x)", "trailing characters at line 1 column 19"},
      {R"({"Ping":{"id":1}}{})", "trailing characters at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto call = parse(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error().to_string(), c.error) << c.text;
  }
}

// Only `message` is compared here, without the place. Integer fields refuse floats even when their
// value is whole: -0, 1.0 and 1e3 all fail, the last shown as `1000.0`. A repeated field inside a
// payload object is refused, unlike repeated keys inside a message. Positional payloads must have
// exactly their field count.
TEST(ParseCallJson, RefusesBadPayloadsWithTheirMessages) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"Ping":{"id":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Ping":{"id":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"Ping":{"id":-0}})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"Ping":{"id":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"Ping":{"id":1e3}})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"Ping":{"id":"1"}})", "invalid type: string \"1\", expected u32"},
      {R"({"Ping":{}})", "missing field `id`"},
      {R"({"Ping":{"id":1,"id":2}})", "duplicate field `id`"},
      {R"({"Ping":[]})", "invalid length 0, expected struct variant Call::Ping with 1 element"},
      {R"({"Ping":[1,2]})",
       "trailing characters, expected struct variant Call::Ping with 1 element"},
      {R"({"Ping":5})", "invalid type: integer `5`, expected struct variant Call::Ping"},
      {R"({"Ping":{"x":[1 2],"id":1}})", "expected `,` or `]`"},
      {R"({"SetChannelMasks":{"masks":[[0,1,2]]}})",
       "trailing characters, expected a tuple of size 2"},
      {R"({"SetChannelMasks":{"masks":[[0]]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"SetChannelMasks":{"masks":[[]]}})", "invalid length 0, expected a tuple of size 2"},
      {R"({"SetChannelMasks":{"masks":[[0,1.0]]}})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"SetChannelMasks":{"masks":[[4294967296,1]]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"SetChannelMasks":{"masks":[5]}})",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"SetChannelMasks":{"masks":5}})", "invalid type: integer `5`, expected a sequence"},
      {R"({"SetChannelMasks":{"reset":true}})", "missing field `masks`"},
      {R"({"SetChannelMasks":{"masks":[],"reset":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"SetChannelMasks":[]})",
       "invalid length 0, expected struct variant Call::SetChannelMasks with 2 elements"},
      {R"({"SetChannelMasks":[[],true,1]})",
       "trailing characters, expected struct variant Call::SetChannelMasks with 2 elements"},
      {R"({"SendMessage":[]})",
       "invalid length 1, expected struct variant Call::SendMessage with 2 elements"},
      {R"({"SendMessage":[[1]]})",
       "invalid length 1, expected struct variant Call::SendMessage with 2 elements"},
      {R"({"SendMessage":[[1],2,3]})",
       "trailing characters, expected struct variant Call::SendMessage with 2 elements"},
      {R"({"SendMessage":{}})", "missing field `message`"},
      {R"({"SendMessage":{"peer_ids":[-1],"message":1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ChangeSelf":[]})", "invalid length 0, expected struct PeerChange with 3 elements"},
      {R"({"ChangeSelf":[null,null]})",
       "invalid length 2, expected struct PeerChange with 3 elements"},
      {R"({"ChangeSelf":[null,null,null,null]})",
       "trailing characters, expected struct PeerChange with 3 elements"},
      {R"({"ChangeSelf":{"tags":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"ChangeSelf":{"tags":"a"}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"ChangeSelf":{"parameters":[1]}})", "invalid type: sequence, expected a map"},
      {R"({"ChangeSelf":5})", "invalid type: integer `5`, expected struct PeerChange"},
  };
  for (const auto& c : cases) {
    auto call = parse(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error().message, c.message) << c.text;
  }
}

// With the outer object and the payload object counted, 127 levels means 125 nested arrays, which
// pass; one more array is refused with "recursion limit exceeded".
TEST(ParseCallJson, NestsAtMost127Levels) {
  // The outer object is the first level, the payload object the second.
  const auto with_message_depth = [](size_t levels) {
    return R"({"SendMessage":{"message":)" + nested(levels - 2) + "}}";
  };
  EXPECT_TRUE(parse(with_message_depth(127)));
  auto deep = parse(with_message_depth(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// Every strict prefix is refused, from the empty text (cut 0) up to one byte short; only the whole
// text parses.
TEST(ParseCallJson, EveryTruncatedTextFails) {
  const std::string text =
      R"({"ChangeSelf":{"user_data":{"a":[1,2.5,"x"]},"tags":["t"],"parameters":{"k":null}}})";
  // `cut` stops at `text.size() - 1`, so the full text is checked separately below.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(parse(text.substr(0, cut))) << cut;
  }
  EXPECT_TRUE(parse(text));
}

// Ping shows its id, and each mask shows as a (peer id, ChannelMask(n)) tuple.
TEST(CallDebugForm, NamesTheCallWithoutItsData) {
  EXPECT_EQ(debug_string(Call{PingCall{7}}), "Ping { id: 7 }");
  EXPECT_EQ(debug_string(Call{SetChannelMasksCall{{{0, 5}}, true}}),
            "SetChannelMasks { masks: [(0, ChannelMask(5))], reset: true }");
}

}  // namespace
}  // namespace varn
