/*
 * Tests the QPACK field-section encoder and decoder, which use only the static table, against the
 * static table itself, hand-built wire bytes, sections from another encoder, error kinds and error
 * texts. Most tests are tables of cases that run through one loop: encode with `encode`, compare
 * bytes, decode, and compare pseudo-headers and the HeaderMap. Wire bytes follow RFC 9204 prefix
 * integers: an N-bit prefix holds values below 2^N-1, and an all-ones prefix is followed by 7-bit
 * little-endian continuation bytes. Error cases are checked by kind only, so each case isolates
 * the first check the decoder fails.
 */
#include "varn/common/src/h3/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/h3/qpack_static_table.h"
#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {
namespace {

using testing::Bytes;
using testing::Wire;

// Wraps the out-parameter API so a test gets a fresh buffer. The field map defaults to empty, for
// cases that send only pseudo-headers.
Bytes encode(const PseudoHeaders& pseudo, const HeaderMap& fields = {}) {
  Bytes out;
  encode_header_block(pseudo, fields, out);
  return out;
}

// Pins selected static table entries, including the first and last indices (0 and 98), then checks
// that lookup returns a full match at each entry's own index, a name match at the lowest index
// with that name, and no match otherwise.
TEST(StaticTableTest, EntriesAndLookup) {
  struct Case {
    size_t index;
    std::string_view name;
    std::string_view value;
  };
  const Case spot_checks[] = {
      {0, ":authority", ""},
      {1, ":path", "/"},
      {15, ":method", "CONNECT"},
      {23, ":scheme", "https"},
      {24, ":status", "103"},
      {25, ":status", "200"},
      {62, "x-xss-protection", "1; mode=block"},
      {63, ":status", "100"},
      {72, "accept-language", ""},
      {90, "origin", ""},
      {98, "x-frame-options", "sameorigin"},
  };
  for (const auto& c : spot_checks) {
    EXPECT_EQ(static_table_entry(c.index).name, c.name) << c.index;
    EXPECT_EQ(static_table_entry(c.index).value, c.value) << c.index;
  }
  // Every entry is found at its own index: no entry repeats an earlier one.
  for (size_t i = 0; i < kStaticTableSize; ++i) {
    // Because lookup must return index i for entry i, a duplicate (name, value) pair later in the
    // table would fail here. It would match its earlier copy instead.
    const auto& entry = static_table_entry(i);
    EXPECT_EQ(lookup_static_table(entry.name, entry.value),
              (StaticMatch{StaticMatch::Kind::kFull, static_cast<uint8_t>(i)}))
        << i;
  }
  // ":status" appears at 24 first, so a value missing from the table falls back to that lowest
  // index, not 25 or 63.
  EXPECT_EQ(lookup_static_table(":status", "201"), (StaticMatch{StaticMatch::Kind::kName, 24}));
  EXPECT_EQ(lookup_static_table("origin", "null"), (StaticMatch{StaticMatch::Kind::kName, 90}));
  EXPECT_EQ(lookup_static_table(":protocol", "webtransport"), StaticMatch{});
  // Names are compared byte for byte, so an upper-case name gets no match. The decoder lowers
  // literal names separately, as a DecodesTable case shows.
  EXPECT_EQ(lookup_static_table("Origin", ""), StaticMatch{});  // byte for byte
}

// Each case pins the exact encoder output and then requires the decoder to restore the same
// pseudo-headers and fields.
TEST(HeaderBlockTest, EncodesTable) {
  struct Case {
    const char* name;
    PseudoHeaders pseudo;
    std::vector<std::pair<std::string, std::string>> fields;
    Bytes wire;
  };
  // Sets all five request pseudo-headers, so the expected bytes show their wire order: method,
  // scheme, authority, path, protocol.
  PseudoHeaders connect;
  connect.method = "CONNECT";
  connect.scheme = "https";
  connect.authority = ".";
  connect.path = "/?a=1";
  connect.protocol = "webtransport";
  PseudoHeaders ok;
  ok.status = "200";
  PseudoHeaders created;
  created.status = "201";
  PseudoHeaders continue_status;
  continue_status.status = "100";
  // 200 bytes forces a multi-byte 3-bit name-length prefix: 0x27 sets all three prefix bits (7),
  // then 0xc1 0x01 adds 65 + 1*128, giving 7 + 193 = 200.
  const std::string long_name(200, 'n');
  // Worked example: 0xff 0x00 is an indexed static line with a full 6-bit prefix (63) plus 0,
  // which is index 63 (:status 100). 0xff 0x23 is 63 + 35 = 98. For "status 201", 0x5f is a name
  // reference with T set and a full 4-bit prefix, so 15 + 9 = 24, which is :status, followed by a
  // literal value of length 3. The map-order case expects both "age" values at the first "age"
  // position, before "x-b".
  const Case cases[] = {
      {"extended CONNECT",
       connect,
       {{"origin", "null"}},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0xcf, 0xd7, 0x50, 0x01} << "."
               << std::initializer_list<uint8_t>{0x51, 0x05} << "/?a=1"
               << std::initializer_list<uint8_t>{0x27, 0x02} << ":protocol"
               << std::initializer_list<uint8_t>{0x0c} << "webtransport"
               << std::initializer_list<uint8_t>{0x5f, 0x4b, 0x04} << "null")
           .bytes},
      {"status 200", ok, {}, {0x00, 0x00, 0xd9}},
      {"status 201",
       created,
       {},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x5f, 0x09, 0x03} << "201").bytes},
      {"full match above 62",
       continue_status,
       {{"x-frame-options", "sameorigin"}},
       {0x00, 0x00, 0xff, 0x00, 0xff, 0x23}},
      {"name match below 15",
       {},
       {{"age", "5"}},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x52, 0x01} << "5").bytes},
      {"short literal name",
       {},
       {{"x-a", "b"}},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x23} << "x-a"
               << std::initializer_list<uint8_t>{0x01} << "b")
           .bytes},
      {"long literal name",
       {},
       {{long_name, ""}},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x27, 0xc1, 0x01} << long_name
               << std::initializer_list<uint8_t>{0x00})
           .bytes},
      {"map order: first-added names, all values",
       {},
       {{"age", "1"}, {"x-b", "2"}, {"age", "3"}},
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x52, 0x01} << "1"
               << std::initializer_list<uint8_t>{0x52, 0x01} << "3"
               << std::initializer_list<uint8_t>{0x23} << "x-b"
               << std::initializer_list<uint8_t>{0x01} << "2")
           .bytes},
  };
  // The HeaderMap is built with append in the listed order, so repeated names exercise grouping by
  // first-added name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap fields;
    for (const auto& [name, value] : c.fields) fields.append(name, value);
    Bytes wire = encode(c.pseudo, fields);
    EXPECT_EQ(wire, c.wire);
    auto decoded = decode_header_block(wire);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->pseudo, c.pseudo);
    EXPECT_EQ(decoded->fields, fields);
  }
}

// 300 does not fit the 7-bit value-length prefix: 0x7f gives 127, 0xad gives 45 with its
// continuation bit set, and 0x01 gives 1*128, so 127 + 45 + 128 = 300. The header is 6 bytes and
// the raw value follows. That shows this value is sent without Huffman coding.
TEST(HeaderBlockTest, LongValueLengthBytes) {
  PseudoHeaders pseudo;
  pseudo.path = std::string(300, 'p');
  Bytes wire = encode(pseudo);
  ASSERT_GE(wire.size(), 6u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{0x00, 0x00, 0x51, 0x7f, 0xad, 0x01}));
  EXPECT_EQ(wire.size(), 6u + 300);
  auto decoded = decode_header_block(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pseudo.path, std::string(300, 'p'));
}

// Each case is valid input that the encoder would not produce. The cases cover Huffman names and
// values, an upper-case literal name, the N bit, pseudo-headers after regular fields, tabs and
// high bytes, and an integer padded with continuation bytes that add nothing.
TEST(HeaderBlockTest, DecodesTable) {
  struct Case {
    const char* name;
    Bytes wire;
    PseudoHeaders pseudo;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  PseudoHeaders authority;
  authority.authority = "www.example.com";
  PseudoHeaders status_last;
  status_last.status = "200";
  PseudoHeaders tab_path;
  tab_path.path = "a\tb\x80\xff";
  // In the "delta base ignored" case, the second prefix byte (sign bit and Delta Base) is not
  // checked when the Required Insert Count is zero. In "N bit ignored", 0x72 is a name reference
  // with N set and T set to index 2. Decoding still gives "age".
  const Case cases[] = {
      {"empty section", {0x00, 0x00}, {}, {}},
      {"delta base ignored", {0x00, 0x7f}, {}, {}},
      {"huffman value",
       {0x00, 0x00, 0x50, 0x8c, 0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4,
        0xff},
       authority,
       {}},
      {"huffman name",
       {0x00, 0x00, 0x2f, 0x01, 0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xa9, 0x7d, 0x7f, 0x01, 'v'},
       {},
       {{"custom-key", "v"}}},
      {"upper-case name lowered",
       (Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0x27, 0x05} << "Content-Type"
               << std::initializer_list<uint8_t>{0x03} << "a/b")
           .bytes,
       {},
       {{"content-type", "a/b"}}},
      {"N bit ignored",
       {0x00, 0x00, 0x72, 0x01, '7', 0x31, 'a', 0x01, 'b'},
       {},
       {{"age", "7"}, {"a", "b"}}},
      {"pseudo-header after a regular field",
       {0x00, 0x00, 0xc2, 0xd9},
       status_last,
       {{"age", "0"}}},
      {"tab and high bytes in a value",
       {0x00, 0x00, 0x51, 0x05, 'a', '\t', 'b', 0x80, 0xff},
       tab_path,
       {}},
      {"index after 8 continuation bytes",
       {0x00, 0x00, 0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       [] {
         // 0xff followed by eight 0x80 bytes and a final 0x00 adds zero to 63, so :status 100 is
         // the expected result despite the nine continuation bytes.
         PseudoHeaders p;
         p.status = "100";
         return p;
       }(),
       {}},
  };
  // Expected fields go through HeaderMap::append so their comparison follows the map's own
  // ordering rules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_header_block(c.wire);
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->pseudo, c.pseudo);
    HeaderMap fields;
    for (const auto& [name, value] : c.fields) fields.append(name, value);
    EXPECT_EQ(decoded->fields, fields);
  }
}

// Reads pairs of hex digits. A trailing odd digit is dropped, and std::stoi throws on a pair that
// is not hex.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Field sections written by another QPACK encoder (ls-qpack, static table
// only), which Huffman-codes names and values where that is shorter.
TEST(HeaderBlockTest, DecodesSectionsOfAnotherEncoder) {
  // Lines are listed in wire order. The loop below sorts them into PseudoHeaders and a HeaderMap,
  // matching how the decoder splits them.
  struct Case {
    std::string_view hex;
    std::vector<std::pair<std::string, std::string>> lines;  // in wire order
  };
  const Case cases[] = {
      {"0000d9", {{":status", "200"}}},
      {"0000dbf55f4d89198fdad31180ae25c1",
       {{":status", "404"}, {"content-type", "text/plain"}, {"server", "aioquic/1.2.0"}}},
      {"0000cfd750012e51ad63fc1d665bb96c418f541dc5f1dcb620c7aa012e15c1f15d034ca7b298063b093b8d2d41"
       "aab7cfc5a69201c64f2f00b95d8749c87a3f89f058d360ea4567b13f5f4b83aada28",
       {{":method", "CONNECT"},
        {":scheme", "https"},
        {":authority", "."},
        {":path", "/?api-version=v2&version=2.1.0&platform=aarch64-linux&uid=abc"},
        {":protocol", "webtransport"},
        {"origin", "null"}}},
      {"0000d92f0d4148b782c69b07522b3d895a74a6b65692c1ca9f8592c1ca900b5696dd6d5f4a05952f948a0802"
       "7140b571b05c0014c5a37f",
       {{":status", "200"},
        {"sec-webtransport-http3-draft", "draft02"},
        {"date", "Sun, 13 Dec 2026 14:50:00 GMT"}}},
      {"00002f04f2b12d424f4ad3947216cf9edc7a4aa711d16954e464cea5e875ee53e1447aa633d0853ffbfc7feb"
       "febf5f508625b650c3cb83",
       {{"x-custom-header", "Some Value With CAPS & symbols ~!@#"}, {"user-agent", "curl/8.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    PseudoHeaders pseudo;
    HeaderMap fields;
    // Any name not in this list, with or without a colon, is treated as a regular field. The cases
    // contain only these six pseudo-headers.
    for (const auto& [name, value] : c.lines) {
      if (name == ":method")
        pseudo.method = value;
      else if (name == ":scheme")
        pseudo.scheme = value;
      else if (name == ":authority")
        pseudo.authority = value;
      else if (name == ":path")
        pseudo.path = value;
      else if (name == ":protocol")
        pseudo.protocol = value;
      else if (name == ":status")
        pseudo.status = value;
      else
        fields.append(name, value);
    }
    auto decoded = decode_header_block(from_hex(c.hex));
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    EXPECT_EQ(decoded->pseudo, pseudo);
    EXPECT_EQ(decoded->fields, fields);
  }
}

// The decoder stops at its first failed check, so each case shows both the kind of error and the
// order in which checks run.
TEST(HeaderBlockTest, DecodeErrorsTable) {
  using K = HeaderError::Kind;
  struct Case {
    const char* name;
    Bytes wire;
    K error;
  };
  // For an indexed line the index is read before T is checked: 0xbf (T clear, prefix all ones, no
  // continuation byte) ends early, while 0x80 reports not supported. Index 99 is 0xff 0x24 (63 +
  // 36) and name reference 99 is 0x5f 0x54 (15 + 84), one past the last entry. Nine continuation
  // bytes before the final byte fail, while eight pass. An unknown ":foo" is malformed rather than
  // an invalid name. Huffman padding of zeros fails for both values and names.
  const Case cases[] = {
      {"no prefix", {}, K::kUnexpectedEnd},
      {"one prefix byte", {0x00}, K::kUnexpectedEnd},
      {"required insert count", {0x01, 0x00}, K::kNotSupported},
      {"index 99", {0x00, 0x00, 0xff, 0x24}, K::kMalformed},
      {"dynamic indexed line", {0x00, 0x00, 0x80}, K::kNotSupported},
      {"prefix all ones, no continuation", {0x00, 0x00, 0xbf}, K::kUnexpectedEnd},
      {"static index prefix cut", {0x00, 0x00, 0xff}, K::kUnexpectedEnd},
      {"9 continuation bytes all flagged",
       {0x00, 0x00, 0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       K::kMalformed},
      {"post-base index", {0x00, 0x00, 0x10}, K::kNotSupported},
      {"post-base name reference", {0x00, 0x00, 0x00, 0x00}, K::kNotSupported},
      // T is checked before the index, so a cut index still says not supported.
      {"dynamic name reference", {0x00, 0x00, 0x4f}, K::kNotSupported},
      {"name reference 99", {0x00, 0x00, 0x5f, 0x54, 0x00}, K::kMalformed},
      {"name reference without value", {0x00, 0x00, 0x51}, K::kUnexpectedEnd},
      {"literal name without value", {0x00, 0x00, 0x21, 'a'}, K::kUnexpectedEnd},
      {"literal name longer than section", {0x00, 0x00, 0x23, 'a'}, K::kUnexpectedEnd},
      {"value longer than section", {0x00, 0x00, 0x51, 0x05, 'a'}, K::kUnexpectedEnd},
      {"huffman padding zeros", {0x00, 0x00, 0x51, 0x81, 0x00}, K::kMalformed},
      {"huffman EOS", {0x00, 0x00, 0x51, 0x84, 0xff, 0xff, 0xff, 0xff}, K::kMalformed},
      {"huffman name padding", {0x00, 0x00, 0x29, 0x00, 0x01, 'v'}, K::kMalformed},
      {"two :path lines", {0x00, 0x00, 0xc1, 0xc1}, K::kRepeatedPseudoHeader},
      {":path indexed then literal", {0x00, 0x00, 0xc1, 0x51, 0x01, 'x'}, K::kRepeatedPseudoHeader},
      {"unknown pseudo-header", {0x00, 0x00, 0x24, ':', 'f', 'o', 'o', 0x00}, K::kMalformed},
      {"control byte in value", {0x00, 0x00, 0x51, 0x01, 0x0a}, K::kInvalidHeaderValue},
      {"DEL in value", {0x00, 0x00, 0x51, 0x01, 0x7f}, K::kInvalidHeaderValue},
      // The value is checked before the name.
      {"bad value of unknown pseudo-header",
       {0x00, 0x00, 0x22, ':', 'x', 0x01, 0x00},
       K::kInvalidHeaderValue},
      {"space in name", {0x00, 0x00, 0x23, 'a', ' ', 'b', 0x00}, K::kInvalidHeaderName},
      {"empty name", {0x00, 0x00, 0x20, 0x00}, K::kInvalidHeaderName},
      {"colon inside name", {0x00, 0x00, 0x22, 'a', ':', 0x00}, K::kInvalidHeaderName},
  };
  // Only the error kind is compared. debug_string is printed so a wrong kind shows its name.
  for (const auto& c : cases) {
    auto decoded = decode_header_block(c.wire);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, c.error) << c.name << ": " << debug_string(decoded.error());
  }
}

// Encodes a section whose lines have fixed sizes, then decodes every prefix shorter than the whole
// section.
TEST(HeaderBlockTest, EveryTruncatedFieldLineFails) {
  PseudoHeaders pseudo;
  pseudo.method = "CONNECT";
  pseudo.path = std::string(200, 'p');
  pseudo.protocol = "webtransport";
  HeaderMap fields;
  fields.append("origin", "null");
  fields.append(std::string(10, 'x'), std::string(130, 'v'));
  Bytes wire = encode(pseudo, fields);
  // Cutting at a line boundary leaves a shorter valid section; anywhere else
  // the section ends inside a field line.
  std::vector<size_t> boundaries = {2, 3};
  // The :method line is the single byte 0xcf. The :path line has 0x51, then 0x7f 0x49 for the
  // length (127 + 73 = 200), then the 200 value bytes.
  boundaries.push_back(3 + 3 + 200);                         // :path line
  // :protocol has no static name, so its line is 0x27 0x02 (name length 7 + 2 = 9), 9 name bytes,
  // one value-length byte and 12 value bytes.
  boundaries.push_back(boundaries.back() + 2 + 9 + 1 + 12);  // :protocol line
  // origin is a name reference: 0x5f 0x4b (15 + 75 = 90), one value-length byte, then "null".
  boundaries.push_back(boundaries.back() + 3 + 4);           // origin line
  // The loop stops before wire.size(), so the full section, which ends after the long "x…" line,
  // is not tested here.
  for (size_t n = 0; n < wire.size(); ++n) {
    auto decoded = decode_header_block(std::span(wire).first(n));
    bool at_boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    if (at_boundary) {
      EXPECT_TRUE(decoded) << n;
    } else {
      ASSERT_FALSE(decoded) << n;
      EXPECT_EQ(decoded.error().kind, HeaderError::Kind::kUnexpectedEnd) << n;
    }
  }
}

// Each 0xc2 byte is a one-byte indexed line for static entry 2. The section is the two-byte prefix
// plus exactly kMaxValues lines, then one more.
TEST(HeaderBlockTest, AtMost32768Values) {
  Bytes wire = {0x00, 0x00};
  wire.insert(wire.end(), HeaderMap::kMaxValues, 0xc2);  // age: 0
  auto full = decode_header_block(wire);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fields.size(), HeaderMap::kMaxValues);
  wire.push_back(0xc2);
  auto over = decode_header_block(wire);
  ASSERT_FALSE(over);
  // One line past the limit makes the whole section fail rather than being dropped.
  EXPECT_EQ(over.error().kind, HeaderError::Kind::kTooManyFields);
}

// The value holds tab plus every byte from 0x20 to 0xff except DEL, the set that "control byte"
// and "DEL" reject in DecodeErrorsTable.
TEST(HeaderBlockTest, ValuesOfEveryAllowedByteRoundTrip) {
  std::string value = "\t";
  for (int c = 0x20; c <= 0xff; ++c) {
    if (c != 0x7f) value += static_cast<char>(c);
  }
  PseudoHeaders pseudo;
  pseudo.authority = value;
  HeaderMap fields;
  fields.append("x-all", value);
  fields.append("age", "");
  // The value goes both into :authority and into a regular field, so both decode paths must accept
  // every allowed byte. The empty "age" value checks a zero-length value round trip.
  auto decoded = decode_header_block(encode(pseudo, fields));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pseudo, pseudo);
  EXPECT_EQ(decoded->fields, fields);
  // first returns a pointer to the value for a present name, and find returns nullptr for an
  // absent one.
  ASSERT_NE(decoded->fields.first("x-all"), nullptr);
  EXPECT_EQ(*decoded->fields.first("x-all"), value);
  EXPECT_EQ(decoded->fields.find("x-none"), nullptr);
}

// Kinds convert to HeaderError implicitly. invalid_encoding takes a start index and an optional
// byte count, and leaving the count empty gives the "incomplete" text.
TEST(HeaderBlockTest, ErrorTexts) {
  using K = HeaderError::Kind;
  const std::pair<HeaderError, std::string_view> cases[] = {
      {K::kMalformed, "malformed"},
      {K::kUnexpectedEnd, "unexpected end"},
      {K::kNotSupported, "not supported"},
      {K::kRepeatedPseudoHeader, "repeated pseudo-header"},
      {HeaderError::invalid_encoding({3, 2}), "invalid utf-8 sequence of 2 bytes from index 3"},
      {HeaderError::invalid_encoding({5, std::nullopt}),
       "incomplete utf-8 byte sequence from index 5"},
      {K::kInvalidHeaderName, "invalid HTTP header name"},
      {K::kInvalidHeaderValue, "failed to parse header value"},
      {K::kTooManyFields, "too many header fields"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  // debug_string gives the kind name without the k, while to_string gives the text shown above.
  EXPECT_EQ(debug_string(HeaderError(K::kRepeatedPseudoHeader)), "RepeatedPseudoHeader");

  PseudoHeaders pseudo;
  pseudo.method = "CONNECT";
  // A quote and a control byte show how debug_string escapes values: the quote gets a backslash
  // and 0x01 becomes \x01. Unset fields print as None.
  pseudo.status = "4\"\x01";
  EXPECT_EQ(debug_string(pseudo),
            "PseudoHeaders { method: Some(\"CONNECT\"), scheme: None, authority: None, "
            "path: None, protocol: None, status: Some(\"4\\\"\\x01\") }");
}

}  // namespace
}  // namespace varn::h3
