/*
 * Checks the typed reader end to end through two readers built on it: read_uni_hello reads a
 * one-variant union around a three-field record, and read_hello_response a union of two struct
 * variants. Tables of frames cover each accepted form and each error text. Frames are assembled by
 * cat from raw marker bytes and writer-encoded strings, and outcome renders success or failure as
 * one string, so each case compares a single text. Further tests trace the nesting budget
 * boundary, integer widths, skipping and the string descriptions shared with the JSON readers.
 */
#include "varn/common/src/msgpack/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;
using Error = MsgpackDecodeError;

// Two typed readers built on the toolkit the way the protocol's own are: the
// socket hello (a one-variant union around a three-field record whose first
// field wraps a number) and the room hello's answer (two struct variants).

struct HelloSocket {
  uint64_t address = 0;
  int32_t priority = 0;
  int32_t label = 0;
  bool operator==(const HelloSocket&) const = default;
};

// read_variant leaves the reader at the payload, so read_record continues on the same reader;
// field 0 goes through read_newtype_u64 and therefore fails in the bin form.
Result<HelloSocket, Error> read_uni_hello(std::span<const uint8_t> frame) {
  static constexpr MsgpackVariant kVariants[] = {{"Socket", VariantKind::kNewtype}};
  static constexpr MsgpackField kFields[] = {{"address"}, {"priority"}, {"label"}};
  static constexpr MsgpackRecord kRecord{"struct HelloSocket", "struct HelloSocket with 3 elements",
                                         kFields};
  MsgpackReader reader(frame);
  auto variant = reader.read_variant(kVariants);
  if (!variant) return Fail(variant.error());
  HelloSocket hello;
  auto read =
      reader.read_record(kRecord, [&](size_t field, MsgpackReader& in) -> Result<void, Error> {
        switch (field) {
          case 0: {
            auto v = in.read_newtype_u64("tuple struct SocketAddress");
            if (!v) return Fail(v.error());
            hello.address = *v;
            return {};
          }
          default: {
            // Fields 1 and 2 share the i32 reader; the index picks the destination.
            auto v = in.read_i32();
            if (!v) return Fail(v.error());
            (field == 1 ? hello.priority : hello.label) = *v;
            return {};
          }
        }
      });
  if (!read) return Fail(read.error());
  return hello;
}

// "ok" or "rejected: <message>".
Result<std::string, Error> read_hello_response(std::span<const uint8_t> frame) {
  static constexpr MsgpackVariant kVariants[] = {{"Ok", VariantKind::kStruct},
                                                 {"Rejected", VariantKind::kStruct}};
  static constexpr MsgpackRecord kOk{"struct variant BidiHelloResponse::Ok", "", {}};
  static constexpr MsgpackField kRejectedFields[] = {{"message"}};
  static constexpr MsgpackRecord kRejected{
      "struct variant BidiHelloResponse::Rejected",
      "struct variant BidiHelloResponse::Rejected with 1 element", kRejectedFields};
  MsgpackReader reader(frame);
  auto variant = reader.read_variant(kVariants);
  if (!variant) return Fail(variant.error());
  // Index 0 is Ok, whose record has no fields, so the no-op field reader is never called.
  if (*variant == 0) {
    auto read =
        reader.read_record(kOk, [](size_t, MsgpackReader&) -> Result<void, Error> { return {}; });
    if (!read) return Fail(read.error());
    return std::string("ok");
  }
  std::string message;
  // Rejected has one field, so the lambda ignores the index.
  auto read = reader.read_record(kRejected, [&](size_t, MsgpackReader& in) -> Result<void, Error> {
    auto text = in.read_text();
    if (!text) return Fail(text.error());
    message = *text;
    return {};
  });
  if (!read) return Fail(read.error());
  return "rejected: " + message;
}

// Encodes s as a msgpack str with whatever marker the writer chooses for its length.
Bytes str(std::string_view s) {
  Bytes out;
  MsgpackWriter(out).write_str(s);
  return out;
}

// Concatenates fragments in order into one frame.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Renders success as address,priority,label and failure as its display text.
std::string outcome(const Result<HelloSocket, Error>& r) {
  if (!r) return r.error().to_string();
  return std::to_string(r->address) + "," + std::to_string(r->priority) + "," +
         std::to_string(r->label);
}

std::string outcome(const Result<std::string, Error>& r) {
  return r ? *r : r.error().to_string();
}

TEST(MsgpackReader, SocketHelloForms) {
  // A one-entry fixmap keyed by the variant name; each case appends the payload.
  const Bytes socket = cat({{0x81}, str("Socket")});
  // Field entries without their map marker, so cases prefix 0x83 or another count.
  const Bytes fields = cat({str("address"), {0x05}, str("priority"), {0x00}, str("label"), {0x01}});
  struct Case {
    const char* what;
    Bytes bytes;
    std::string outcome;
  };
  // 0xFF is the negative fixint -1, and 0xD0 0xFB the int 8 -5. In "cut in a length", 0xCD
  // announces a uint 16 but only one of its two bytes follows, giving the data-read error; "cut
  // before a field" ends where a marker is due. "str not utf-8" uses fixstr 0xA2 with bytes that
  // fail the check. "ext" is a fixext 1 with type 1 and one data byte.
  const Case cases[] = {
      {"map form", cat({socket, {0x83}, fields}), "5,0,1"},
      {"keyed by indices", cat({socket, {0x83, 0x00, 0x05, 0x01, 0x00, 0x02, 0x01}}), "5,0,1"},
      {"keys in any order, unknown key with nested map skipped",
       cat({socket,
            {0x84},
            str("label"),
            {0x01},
            str("x"),
            {0x81, 0x01, 0x91, 0x02},
            str("priority"),
            {0x00},
            str("address"),
            {0x05}}),
       "5,0,1"},
      {"bin variant name and bin keys",
       cat({{0x81, 0xC4, 6, 'S', 'o', 'c', 'k', 'e', 't', 0x93, 0x05, 0x00, 0x01}}), "5,0,1"},
      {"variant index 0", {0x81, 0x00, 0x93, 0x05, 0x00, 0x01}, "5,0,1"},
      {"array form", cat({socket, {0x93, 0x05, 0x00, 0x01}}), "5,0,1"},
      {"negative priority", cat({socket, {0x93, 0x05, 0xFF, 0x01}}), "5,-1,1"},
      {"int 8 address 5", cat({socket, {0x93, 0xD0, 0x05, 0x00, 0x01}}), "5,0,1"},
      {"int 8 address -5", cat({socket, {0x93, 0xD0, 0xFB, 0x00, 0x01}}),
       "invalid value: integer `-5`, expected u64"},
      {"priority 2147483648", cat({socket, {0x93, 0x05, 0xCE, 0x80, 0, 0, 0, 0x01}}),
       "invalid value: integer `2147483648`, expected i32"},
      {"array too short", cat({socket, {0x92, 0x05, 0x00}}),
       "invalid length 2, expected struct HelloSocket with 3 elements"},
      {"array too long", cat({socket, {0x94, 0x05, 0x00, 0x01, 0x02}}),
       "array had incorrect length, expected 3"},
      {"field missing", cat({socket, {0x82}, str("label"), {0x01}, str("priority"), {0x00}}),
       "missing field `address`"},
      {"field twice", cat({socket, {0x83}, str("label"), {0x01}, str("label"), {0x01}}),
       "duplicate field `label`"},
      {"key -1", cat({socket, {0x81, 0xFF, 0x00}}),
       "invalid type: integer `-1`, expected field identifier"},
      {"key int 8 of 5", cat({socket, {0x81, 0xD0, 0x05, 0x00}}),
       "invalid type: integer `5`, expected field identifier"},
      {"key nil", cat({socket, {0x81, 0xC0, 0x00}}),
       "invalid type: unit value, expected field identifier"},
      {"key array", cat({socket, {0x81, 0x90, 0x00}}),
       "invalid type: sequence, expected field identifier"},
      {"bin of bytes", cat({socket, {0xC4, 0x03, 0x05, 0x00, 0x01}}),
       "invalid type: integer `5`, expected tuple struct SocketAddress"},
      {"empty bin", cat({socket, {0xC4, 0x00}}),
       "invalid length 0, expected struct HelloSocket with 3 elements"},
      {"true as the record", cat({socket, {0xC3}}),
       "invalid type: boolean `true`, expected struct HelloSocket"},
      {"nil as the record", cat({socket, {0xC0}}),
       "invalid type: unit value, expected struct HelloSocket"},
      {"str as the record", cat({socket, str("hi")}),
       "invalid type: string \"hi\", expected struct HelloSocket"},
      {"str not utf-8 as the record", cat({socket, {0xA2, 0xC3, 0x28}}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ext as the record", cat({socket, {0xD4, 0x01, 0x00}}),
       "invalid type: newtype struct, expected struct HelloSocket"},
      {"bare name", str("Socket"), "invalid type: unit variant, expected newtype variant"},
      {"bare index", {0x00}, "invalid type: unit variant, expected newtype variant"},
      {"other name", cat({{0x81}, str("Sock"), {0x90}}),
       "unknown variant `Sock`, expected `Socket`"},
      {"index 1",
       {0x81, 0x01, 0x90},
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"signed index",
       {0x81, 0xD0, 0x00, 0x90},
       "invalid type: integer `0`, expected variant identifier"},
      {"empty map", {0x80}, "array had incorrect length, expected 0"},
      {"two entries", {0x82, 0x00, 0x90, 0x01, 0x90}, "array had incorrect length, expected 2"},
      {"reserved marker", {0xC1}, "wrong msgpack marker Reserved"},
      {"empty frame", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"cut in a length", cat({socket, {0x93, 0xCD, 0x01}}),
       "IO error while reading data: failed to fill whole buffer"},
      {"cut before a field", cat({socket, {0x93, 0x05}}),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  // The case name is printed on failure to locate the frame.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_uni_hello(c.bytes)), c.outcome) << c.what;
  }
}

TEST(MsgpackReader, HelloResponseForms) {
  // Prefixes selecting variant 0 and variant 1 by name.
  const Bytes ok = cat({{0x81}, str("Ok")});
  const Bytes rejected = cat({{0x81}, str("Rejected")});
  struct Case {
    const char* what;
    Bytes bytes;
    std::string outcome;
  };
  // "key 0" selects Ok by index. In "map with entries skipped", key 1 lies beyond Ok's zero fields
  // and "z" is unknown, so both values are skipped. The bin form reads no byte for a record
  // without fields, so any length passes, while an array must be empty. 0xCB is a float 64 that
  // prints `1.5`.
  const Case cases[] = {
      {"key 0, empty map", {0x81, 0x00, 0x80}, "ok"},
      {"empty array", cat({ok, {0x90}}), "ok"},
      {"map with entries skipped", cat({ok, {0x82, 0x01, 0x92, 0x01, 0x02}, str("z"), {0xC0}}),
       "ok"},
      {"bin of any length", cat({ok, {0xC4, 0x02, 0x07, 0x08}}), "ok"},
      {"non-empty array", cat({ok, {0x91, 0x01}}), "array had incorrect length, expected 0"},
      {"nil payload", cat({ok, {0xC0}}),
       "invalid type: unit value, expected struct variant BidiHelloResponse::Ok"},
      {"float payload", cat({ok, {0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}),
       "invalid type: floating point `1.5`, expected struct variant BidiHelloResponse::Ok"},
      {"rejected", cat({rejected, {0x81}, str("message"), str("full")}), "rejected: full"},
      {"rejected by index", {0x81, 0x01, 0x81, 0x00, 0xA1, 'x'}, "rejected: x"},
      {"rejected with an extra key",
       cat({rejected, {0x82}, str("code"), {0x07}, str("message"), str("full")}), "rejected: full"},
      {"rejected array form", cat({rejected, {0x91}, str("full")}), "rejected: full"},
      {"rejected message as bin", cat({rejected, {0x91, 0xC4, 0x02, 'o', 'k'}}), "rejected: ok"},
      {"rejected message as bin not utf-8", cat({rejected, {0x91, 0xC4, 0x01, 0xFF}}),
       "invalid value: byte array, expected a string"},
      {"rejected message number", cat({rejected, {0x91, 0x07}}),
       "invalid type: integer `7`, expected a string"},
      {"rejected without message", cat({rejected, {0x80}}), "missing field `message`"},
      {"rejected empty array", cat({rejected, {0x90}}),
       "invalid length 0, expected struct variant BidiHelloResponse::Rejected with 1 element"},
      {"bare Ok", str("Ok"), "invalid type: unit variant, expected struct variant"},
      {"bare 1", {0x01}, "invalid type: unit variant, expected struct variant"},
      {"other name", cat({{0x81}, str("Nope"), {0x80}}),
       "unknown variant `Nope`, expected `Ok` or `Rejected`"},
      {"other name as bin not utf-8",
       {0x81, 0xC4, 0x01, 0xFF, 0x80},
       "unknown variant `\xEF\xBF\xBD`, expected `Ok` or `Rejected`"},
      {"index 5",
       {0x81, 0x05, 0x80},
       "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {"nil identifier",
       {0x81, 0xC0, 0x80},
       "invalid type: unit value, expected variant identifier"},
      {"two entries", cat({{0x82}, str("Ok"), {0x80}, str("Ok"), {0x80}}),
       "array had incorrect length, expected 2"},
  };
  // Each frame goes through read_hello_response.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_hello_response(c.bytes)), c.outcome) << c.what;
  }
}

// The budget of 1024 through the answer's path: the variant map is free,
// the payload map takes one unit, so an unknown key may hold 1022 nested
// arrays but not 1023.
TEST(MsgpackReader, NestingBudgetBoundaryThroughHelloResponse) {
  // Builds {"Ok": {"deep": value}}, where the value is `arrays` one-element arrays nested around a
  // nil.
  const auto response_with_depth = [](size_t arrays) {
    Bytes bytes = cat({{0x81}, str("Ok"), {0x81}, str("deep")});
    bytes.insert(bytes.end(), arrays, 0x91);
    bytes.push_back(0xC0);
    return bytes;
  };
  // The payload map leaves 1023, and skip_value fails once open.size() + 1 reaches it, so open
  // sizes 0 through 1021 pass: 1022 arrays.
  EXPECT_EQ(outcome(read_hello_response(response_with_depth(1022))), "ok");
  EXPECT_EQ(outcome(read_hello_response(response_with_depth(1023))), "depth limit exceeded");
  EXPECT_EQ(outcome(read_hello_response(response_with_depth(2000))), "depth limit exceeded");
  // Maps and ext values take units the same way.
  Bytes maps = cat({{0x81}, str("Ok"), {0x81}, str("deep")});
  // Each 0x81 0x00 is a one-entry map whose key 0 is consumed and whose value is the next map, so
  // a map level costs what an array level does.
  for (int k = 0; k < 1022; ++k) maps.insert(maps.end(), {0x81, 0x00});
  maps.push_back(0xC0);
  EXPECT_EQ(outcome(read_hello_response(maps)), "ok");
  // Replaces the innermost nil by a fixext 1; the ext needs a free level, so 1021 arrays plus it
  // pass and 1022 plus it fail.
  Bytes ext = response_with_depth(1021);
  ext.pop_back();
  ext.insert(ext.end(), {0xD4, 0x01, 0x00});
  EXPECT_EQ(outcome(read_hello_response(ext)), "ok");
  ext = response_with_depth(1022);
  ext.pop_back();
  ext.insert(ext.end(), {0xD4, 0x01, 0x00});
  EXPECT_EQ(outcome(read_hello_response(ext)), "depth limit exceeded");
}

// Each frame is read by two fresh readers, one as u64 and one as i32, to compare the range rules
// per target.
TEST(MsgpackReader, ScalarsAcceptEveryIntegerWidthThatFits) {
  struct Case {
    Bytes bytes;
    std::string u64;
    std::string i32;
  };
  // 0xCF is uint 64 with all bits set, 0xD2 int 32 at its minimum, and 0xCA a float 32 printed
  // through its own float format.
  const Case cases[] = {
      {{0x05}, "5", "5"},
      {{0xD0, 0x05}, "5", "5"},
      {{0xD3, 0, 0, 0, 0, 0, 0, 0, 0x05}, "5", "5"},
      {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i32"},
      {{0xD2, 0x80, 0, 0, 0}, "invalid value: integer `-2147483648`, expected u64", "-2147483648"},
      {{0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
       "invalid value: integer `-2147483649`, expected u64",
       "invalid value: integer `-2147483649`, expected i32"},
      {{0xC2},
       "invalid type: boolean `false`, expected u64",
       "invalid type: boolean `false`, expected i32"},
      {{0xCA, 0x3D, 0xCC, 0xCC, 0xCD},
       "invalid type: floating point `0.1`, expected u64",
       "invalid type: floating point `0.1`, expected i32"},
      {{0xA1, '7'},
       "invalid type: string \"7\", expected u64",
       "invalid type: string \"7\", expected i32"},
  };
  for (const auto& c : cases) {
    MsgpackReader a(c.bytes);
    auto u = a.read_u64();
    EXPECT_EQ(u ? std::to_string(*u) : u.error().to_string(), c.u64);
    MsgpackReader b(c.bytes);
    auto i = b.read_i32();
    EXPECT_EQ(i ? std::to_string(*i) : i.error().to_string(), c.i32);
  }
}

// read_text copies by length, so the NUL inside a three-byte fixstr survives.
TEST(MsgpackReader, TextKeepsEmbeddedNul) {
  const Bytes bytes = {0xA3, 'a', 0x00, 'b'};
  MsgpackReader reader(bytes);
  auto text = reader.read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("a\0b", 3));
}

TEST(MsgpackReader, SkipValueCountsNestingAndRefusesReservedMarker) {
  // With no read_record spending a unit, the default budget stays 1024, so skip_value allows 1023
  // nested arrays and one more fails.
  Bytes deep(1023, 0x91);
  deep.push_back(0xC0);
  MsgpackReader ok(deep);
  ASSERT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.at_end());
  deep.insert(deep.begin(), 0x91);
  MsgpackReader too_deep(deep);
  auto r = too_deep.skip_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::kDepthLimitExceeded);
  // 0xC1 met as the second element of an array still fails the whole skip.
  const Bytes reserved_inside = {0x92, 0x01, 0xC1};
  MsgpackReader reserved(reserved_inside);
  auto bad = reserved.skip_value();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "wrong msgpack marker Reserved");
}

// Display texts of error kinds that the reader tables never reach.
TEST(MsgpackDecodeError, DisplayTexts) {
  EXPECT_EQ(Error::out_of_range().to_string(), "numeric cast found out of range");
  EXPECT_EQ(Error::uncategorized("boom").to_string(), "uncategorized error: boom");
  EXPECT_EQ(Error::length_mismatch(3).to_string(), "array had incorrect length, expected 3");
  EXPECT_EQ(CodecError::framing(MsgpackReadFailure::kMarker).to_string(),
            "failed to read MessagePack marker");
  EXPECT_EQ(CodecError::framing(MsgpackReadFailure::kTypeMismatch).to_string(),
            "the type decoded isn't match with the expected one");
  EXPECT_EQ(CodecError::io("boom").to_string(), "boom");
}

// A string of the wrong kind is described alike whichever reader met it: the
// MessagePack reader, the JSON reader and a buffered JSON value. Control
// characters must come out escaped, never raw, in the error text.
TEST(MsgpackReader, StringDescriptionsMatchTheJsonReaders) {
  struct Case {
    std::string text;
    std::string json;
    std::string description;
  };
  const Case cases[] = {
      {"7", R"("7")", R"(string "7")"},
      {std::string("a\x01") + "b", R"("a\u0001b")", R"(string "a\u{1}b")"},
      {std::string("\0", 1), R"("\u0000")", R"(string "\0")"},
      {"\t\r\n", R"("\t\r\n")", R"(string "\t\r\n")"},
      {"\"\\", R"("\"\\")", R"(string "\"\\")"},
      {"\x1f\x7f", R"("\u001f\u007f")", R"(string "\u{1f}\u{7f}")"},
      {"\xc3\xa9", "\"\xc3\xa9\"", "string \"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    const std::string expected = "invalid type: " + c.description + ", expected u32";
    // Each text is written as a msgpack str and read as u32, so type_error describes it.
    std::vector<uint8_t> bytes;
    MsgpackWriter w(bytes);
    w.write_str(c.text);
    MsgpackReader msgpack(bytes);
    auto from_msgpack = msgpack.read_u32();
    ASSERT_FALSE(from_msgpack) << c.json;
    EXPECT_EQ(from_msgpack.error().to_string(), expected);

    // The same string as JSON source, through the streaming JSON reader.
    json::JsonReader reader(c.json);
    auto from_json = reader.read_u32();
    ASSERT_FALSE(from_json) << c.json;
    EXPECT_EQ(from_json.error().message, expected);

    // And through a parsed JSON value, which must parse first.
    auto value = json::parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(json::invalid_type_message(*value, "u32"), expected);
  }
}

}  // namespace
}  // namespace varn::msgpack
