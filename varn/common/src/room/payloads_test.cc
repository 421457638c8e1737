// User data, parameters, channel masks and connect options: their JSON
// forms as read from authorization and call texts, and the MessagePack
// bytes written into hellos and calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/room/channel_mask.h"
#include "varn/common/src/room/parameters.h"
#include "varn/common/src/room/user_data.h"

namespace varn {
namespace {

using Bytes = std::vector<uint8_t>;

// A parse failure is recorded without stopping the test and a default JsonValue is returned, so
// the case still runs and fails on its own comparison.
json::JsonValue parsed(std::string_view text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value) << text << ": " << value.error().to_string();
  return value ? *value : json::JsonValue();
}

using Writer = std::function<Result<void, msgpack::MsgpackEncodeError>(const json::JsonValue&,
                                                                       msgpack::MsgpackWriter&)>;

// The JSON text read by one decoder and written by its encoder.
std::string written(const Writer& write, std::string_view text) {
  Bytes out;
  msgpack::MsgpackWriter w(out);
  // A writer error returns its text instead of hex, so an expected byte string can never match a
  // failed write.
  if (auto r = write(parsed(text), w); !r) return "error: " + r.error().to_string();
  std::string hex;
  // Each byte becomes two uppercase hex digits, high nibble first, separated by single spaces. For
  // example, 0xCC gives b >> 4 = 12 and b & 15 = 12, written "CC".
  for (uint8_t b : out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!hex.empty()) hex += ' ';
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

Result<void, msgpack::MsgpackEncodeError> as_user_data(const json::JsonValue& v,
                                                       msgpack::MsgpackWriter& w) {
  auto user_data = decode_user_data(v);
  // A refused value is reported but returns success with nothing written, so the case shows an
  // empty byte string next to its failure.
  if (!user_data) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(user_data);
    return {};
  }
  // JSON always decodes to Structured user data; this is checked before the bytes are compared.
  EXPECT_TRUE(user_data->is_structured());
  return encode_user_data(*user_data, w);
}

Result<void, msgpack::MsgpackEncodeError> as_packed_user_data(const json::JsonValue& v,
                                                              msgpack::MsgpackWriter& w) {
  auto user_data = decode_user_data(v);
  if (!user_data) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(user_data);
    return {};
  }
  // Packing turns the Structured value into Binary holding its own encoding, so the bytes compared
  // are a bin value wrapping the value's MessagePack.
  auto packed = pack_user_value(*user_data);
  if (!packed) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(packed);
    return {};
  }
  EXPECT_FALSE(packed->is_structured());
  return encode_user_data(*packed, w);
}

// Reads the JSON with `decode` and writes what it read with `encode`; a
// value `decode` refuses fails the test.
template <auto decode, auto encode>
Result<void, msgpack::MsgpackEncodeError> decoded_then_encoded(const json::JsonValue& v,
                                                               msgpack::MsgpackWriter& w) {
  // decode and encode are template arguments, so each instantiation is a plain function that
  // converts to a Writer.
  auto decoded = decode(v);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().to_string();
    return {};
  }
  return encode(*decoded, w);
}

// Parameters go through the map decoder, so their bytes show ascending keys with one entry per
// key.
constexpr auto as_parameters = decoded_then_encoded<decode_parameter_map, encode_parameter_map>;
constexpr auto as_masks = decoded_then_encoded<decode_channel_mask_list, encode_channel_mask_list>;

// "ok" when `decode` reads the JSON, else the text of its error.
template <auto decode>
std::string refusal(const json::JsonValue& v) {
  auto decoded = decode(v);
  // Returning "ok" for accepted input makes a case that expected an error fail with a readable
  // mismatch.
  return decoded ? std::string("ok") : decoded.error().to_string();
}

TEST(RoomPayloads, WrittenBytes) {
  struct Case {
    const char* what;
    Writer write;
    std::string json;
    std::string bytes;
  };
  // User data and parameters are given the same objects, {"b":1,"a":2} and {"a":1,"a":2}, so their
  // different key handling shows in the bytes. User data keeps document order and repeated keys,
  // while parameters sort the keys and keep the last value.
  const Case cases[] = {
      {"user data 1", as_user_data, "1", "01"},
      {"user data 255", as_user_data, "255", "CC FF"},
      {"user data -1", as_user_data, "-1", "FF"},
      {"user data -129", as_user_data, "-129", "D1 FF 7F"},
      {"user data 1.5", as_user_data, "1.5", "CB 3F F8 00 00 00 00 00 00"},
      {"user data -0", as_user_data, "-0", "CB 80 00 00 00 00 00 00 00"},
      {"user data 2^64 is a float", as_user_data, "18446744073709551616",
       "CB 43 F0 00 00 00 00 00 00"},
      {"user data string inline", as_user_data, "\"hi\"", "A2 68 69"},
      {"user data null", as_user_data, "null", "C0"},
      {"user data object in document order", as_user_data, R"({"b":1,"a":2})",
       "82 A1 62 01 A1 61 02"},
      {"user data repeated key kept", as_user_data, R"({"a":1,"a":2})", "82 A1 61 01 A1 61 02"},
      {"packed user data array", as_packed_user_data, "[1,2,3]", "C4 04 93 01 02 03"},
      {"packed user data null", as_packed_user_data, "null", "C4 01 C0"},
      {"parameters in ascending key order", as_parameters, R"({"b":1,"a":2})",
       "82 A1 61 02 A1 62 01"},
      {"parameters last repeated key wins", as_parameters, R"({"a":1,"a":2})", "81 A1 61 02"},
      {"parameters nested objects sorted", as_parameters, R"({"k":{"z":null,"y":[1.5,-2,"s"]}})",
       "81 A1 6B 82 A1 79 93 CB 3F F8 00 00 00 00 00 00 FE A1 73 A1 7A C0"},
      {"parameters empty", as_parameters, "{}", "80"},
      {"all channels for everyone", as_masks, "[[0,18446744073709551615]]",
       "91 92 00 CF FF FF FF FF FF FF FF FF"},
      {"two pairs for one peer stay", as_masks, "[[7,1],[7,2]]", "92 92 07 01 92 07 02"},
      {"empty mask list", as_masks, "[]", "90"},
      {"json value floats as float64", encode_json_value, "[0.5,1e300]",
       "92 CB 3F E0 00 00 00 00 00 00 CB 7E 37 E4 3C 88 00 75 9C"},
  };
  // c.what labels the failing case, since every case shares one assertion.
  for (const auto& c : cases) EXPECT_EQ(written(c.write, c.json), c.bytes) << c.what;
}

TEST(RoomPayloads, BinaryUserData) {
  Bytes out;
  msgpack::MsgpackWriter w(out);
  ASSERT_TRUE(encode_user_data(UserData::binary({1, 2}), w));
  EXPECT_EQ(out, (Bytes{0xC4, 0x02, 0x01, 0x02}));
  // The same writer and vector are reused, so the first encoding is cleared before the second is
  // compared from index 0.
  out.clear();
  // With 256 payload bytes, only the first three bytes, the header, are compared.
  ASSERT_TRUE(encode_user_data(UserData::binary(Bytes(256, 0)), w));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xC5, 0x01, 0x00}));
  // A default UserData is Binary with no bytes, the variant's declared default.
  EXPECT_EQ(UserData(), UserData::binary({}));
  // Binary input to pack_user_value comes back as it was.
  auto unchanged = pack_user_value(UserData::binary({9}));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, UserData::binary({9}));
  EXPECT_EQ(debug_string(UserData::binary({1, 2})), "Binary([1, 2])");
  EXPECT_EQ(debug_string(UserData::structured(msgpack::MsgValue::uint(3))), "Structured(3)");
  EXPECT_EQ(fmt_channel_mask(ChannelMask{5}), "ChannelMask(5)");
}

TEST(RoomPayloads, RefusedJson) {
  struct Case {
    const char* what;
    std::function<std::string(const json::JsonValue&)> decode;
    std::string json;
    std::string error;
  };
  // Each refusal instantiation fills the std::function decode field, so mask and parameter cases
  // share one table.
  const auto masks = refusal<decode_channel_mask_list>;
  const auto parameters = refusal<decode_parameter_map>;
  const Case cases[] = {
      {"peer id 2^32", masks, "[[4294967296,1]]",
       "invalid value: integer `4294967296`, expected u32"},
      {"pair of one", masks, "[[1]]", "invalid length 1, expected a tuple of size 2"},
      {"pair of three", masks, "[[1,2,3]]", "invalid length 3, expected a tuple of size 2"},
      {"mask written 1.0", masks, "[[1,1.0]]", "invalid type: floating point `1.0`, expected u64"},
      {"negative mask", masks, "[[1,-1]]", "invalid value: integer `-1`, expected u64"},
      {"pair not an array", masks, "[5]", "invalid type: integer `5`, expected a tuple of size 2"},
      {"not an array", masks, "{}", "invalid type: map, expected a sequence"},
      {"parameters null", parameters, "null", "invalid type: unit value, expected a map"},
      {"parameters array", parameters, "[]", "invalid type: sequence, expected a map"},
  };
  // Errors are compared as full text, so the wording of each decoder's message is part of what is
  // checked.
  for (const auto& c : cases) EXPECT_EQ(c.decode(parsed(c.json)), c.error) << c.what;
}

TEST(RoomPayloads, ConnectOptions) {
  struct Case {
    std::string internal;  // the "__internal" value, or empty for none
    std::optional<ConnectOptions> options;
  };
  const Case cases[] = {
      {R"({"allow_invalid_certificates":true})", ConnectOptions{true, false}},
      {R"({"allow_invalid_hostnames":true,"other":[1]})", ConnectOptions{false, true}},
      {"[true]", ConnectOptions{true, false}},
      {"[false,true]", ConnectOptions{false, true}},
      {"[]", ConnectOptions{}},
      {"{}", ConnectOptions{}},
      {"[true,true,true]", std::nullopt},
      {R"({"allow_invalid_certificates":1})", std::nullopt},
      {"[1]", std::nullopt},
      {R"("yes")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is wrapped in a map with an unrelated member "a". An empty internal leaves the
    // reserved key out, which must read as no options rather than defaults.
    const std::string text =
        c.internal.empty() ? R"({"a":1})" : R"({"a":1,"__internal":)" + c.internal + "}";
    auto parameters = decode_parameter_map(parsed(text));
    // The surrounding map always decodes, so a nullopt below comes from read_connect_options
    // alone, for example "[1]" failing the boolean check or "[true,true,true]" being too long.
    ASSERT_TRUE(parameters);
    EXPECT_EQ(read_connect_options(*parameters), c.options) << c.internal;
  }
  // A repeated member is refused (a tree read in document order keeps both).
  auto twice = decode_connect_options(
      parsed(R"({"allow_invalid_hostnames":true,"allow_invalid_hostnames":false})"));
  // The repeated member is read directly through decode_connect_options, because the parameter map
  // would have kept only the last value.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "duplicate field `allow_invalid_hostnames`");
}

}  // namespace
}  // namespace varn
