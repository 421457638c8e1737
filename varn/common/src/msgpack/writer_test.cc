/*
 * Pins the exact bytes MsgpackWriter writes. The tests cover the smallest integer and length forms
 * at each boundary, the choice between fixext and ext, big-endian float bits, both record forms,
 * fixed-width uint32 and raw bytes, and the sticky size limit. Most cases go through written,
 * which runs a lambda against a fresh writer.
 */
#include "varn/common/src/msgpack/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace varn::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs write on a new writer in the given form and returns the bytes it appended.
Bytes written(const std::function<void(MsgpackWriter&)>& write,
              RecordForm form = RecordForm::kMap) {
  Bytes out;
  MsgpackWriter w(out, form);
  write(w);
  // Every case passed to written must succeed; the size-limit test builds its own writers instead.
  EXPECT_TRUE(w.ok());
  return out;
}

// Each integer takes the smallest form that holds it, at every boundary.
TEST(MsgpackWriter, IntegersTakeTheirSmallestForms) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  // Cases sit on both sides of every threshold. 127 is the last positive fixint and 128 the first
  // uint 8, while -32 is the last negative fixint and -33 the first int 8.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0xCC, 0x80}},
      {255, {0xCC, 0xFF}},
      {256, {0xCD, 0x01, 0x00}},
      {65535, {0xCD, 0xFF, 0xFF}},
      {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {4294967295, {0xCE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0xFF}},
      {-32, {0xE0}},
      {-33, {0xD0, 0xDF}},
      {-34, {0xD0, 0xDE}},
      {-128, {0xD0, 0x80}},
      {-129, {0xD1, 0xFF, 0x7F}},
      {-32768, {0xD1, 0x80, 0x00}},
      {-32769, {0xD2, 0xFF, 0xFF, 0x7F, 0xFF}},
      {INT32_MIN, {0xD2, 0x80, 0, 0, 0}},
      {int64_t{INT32_MIN} - 1, {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {INT64_MIN, {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Streaming c.value labels which case failed.
    EXPECT_EQ(written([&](auto& w) { w.write_int(c.value); }), c.bytes) << c.value;
  }
  // UINT64_MAX does not fit in int64, so it is tested through write_uint.
  EXPECT_EQ(written([](auto& w) { w.write_uint(UINT64_MAX); }),
            (Bytes{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(MsgpackWriter, LengthHeadersAtEveryBoundary) {
  struct Case {
    const char* what;
    std::function<void(MsgpackWriter&, size_t)> write;
    size_t length;
    Bytes header;
  };
  // All lambdas share one signature, so a single table can cover every length family.
  const auto str = [](MsgpackWriter& w, size_t n) { w.write_str(std::string(n, 'a')); };
  const auto bin = [](MsgpackWriter& w, size_t n) { w.write_bin(Bytes(n, 7)); };
  const auto bin_header = [](MsgpackWriter& w, size_t n) { w.write_bin_header(n); };
  const auto arr = [](MsgpackWriter& w, size_t n) { w.write_array_header(n); };
  const auto map = [](MsgpackWriter& w, size_t n) { w.write_map_header(n); };
  // bin has no fix form, so even length 0 takes C4 00. Arrays and maps jump from fix to 16-bit at
  // 16. bin_header checks the largest 32-bit length without allocating a payload.
  const Case cases[] = {
      {"str", str, 0, {0xA0}},
      {"str", str, 31, {0xBF}},
      {"str", str, 32, {0xD9, 32}},
      {"str", str, 255, {0xD9, 0xFF}},
      {"str", str, 256, {0xDA, 0x01, 0x00}},
      {"str", str, 65536, {0xDB, 0x00, 0x01, 0x00, 0x00}},
      {"bin", bin, 0, {0xC4, 0x00}},
      {"bin", bin, 255, {0xC4, 0xFF}},
      {"bin", bin, 256, {0xC5, 0x01, 0x00}},
      {"bin", bin, 65536, {0xC6, 0x00, 0x01, 0x00, 0x00}},
      {"bin header", bin_header, 0, {0xC4, 0x00}},
      {"bin header", bin_header, 255, {0xC4, 0xFF}},
      {"bin header", bin_header, 256, {0xC5, 0x01, 0x00}},
      {"bin header", bin_header, 65535, {0xC5, 0xFF, 0xFF}},
      {"bin header", bin_header, 65536, {0xC6, 0x00, 0x01, 0x00, 0x00}},
      {"bin header", bin_header, 4294967295, {0xC6, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"array", arr, 15, {0x9F}},
      {"array", arr, 16, {0xDC, 0x00, 0x10}},
      {"array", arr, 65536, {0xDD, 0x00, 0x01, 0x00, 0x00}},
      {"map", map, 15, {0x8F}},
      {"map", map, 16, {0xDE, 0x00, 0x10}},
      {"map", map, 65536, {0xDF, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const Bytes out = written([&](auto& w) { c.write(w, c.length); });
    ASSERT_GE(out.size(), c.header.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header)
        << c.what << " " << c.length;
    // Only str and bin append their payload; the three header-only writers end after the header.
    const bool has_payload = c.what == std::string("str") || c.what == std::string("bin");
    EXPECT_EQ(out.size(), c.header.size() + (has_payload ? c.length : 0));
  }
}

TEST(MsgpackWriter, ExtUsesFixextOnlyForExactSizes) {
  struct Case {
    size_t length;
    Bytes head;
  };
  // Lengths 0, 3 and 17 have no fixext size, so they use ext 8. 256 uses ext 16 with the length 01
  // 00 before the type byte.
  const Case cases[] = {
      {0, {0xC7, 0x00, 0x03}},   {1, {0xD4, 0x03}},
      {2, {0xD5, 0x03}},         {3, {0xC7, 3, 0x03}},
      {4, {0xD6, 0x03}},         {8, {0xD7, 0x03}},
      {16, {0xD8, 0x03}},        {17, {0xC7, 17, 0x03}},
      {256, {0xC8, 1, 0, 0x03}}, {65536, {0xC9, 0, 1, 0, 0, 0x03}},
  };
  for (const auto& c : cases) {
    const Bytes out = written([&](auto& w) { w.write_ext(3, Bytes(c.length, 9)); });
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head) << c.length;
    EXPECT_EQ(out.size(), c.head.size() + c.length);
  }
}

TEST(MsgpackWriter, FloatsKeepTheirWidthBigEndian) {
  // The double 1.5 has bits 0x3FF8000000000000 and the float 1.5 has 0x3FC00000, each written high
  // byte first.
  EXPECT_EQ(written([](auto& w) { w.write_f64(1.5); }),
            (Bytes{0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(written([](auto& w) { w.write_f32(1.5f); }), (Bytes{0xCA, 0x3F, 0xC0, 0, 0}));
}

// A record in both forms, and a tagged-union variant around it.
TEST(MsgpackWriter, RecordFormsAndVariants) {
  const auto hello = [](MsgpackWriter& w) {
    w.write_variant("Socket");
    w.write_record_header(3);
    w.write_field_name("address");
    w.write_uint(5);
    w.write_field_name("priority");
    w.write_int(0);
    w.write_field_name("label");
    w.write_int(1);
  };
  // 0x81 opens the one-entry variant map and 0xA6 starts the six-byte name. 0x83 opens the
  // three-field record, with each name as a fixstr before its value.
  const Bytes map_form = {0x81, 0xA6, 'S', 'o',  'c',  'k',  'e',  't', 0x83, 0xA7, 'a', 'd',
                          'd',  'r',  'e', 's',  's',  0x05, 0xA8, 'p', 'r',  'i',  'o', 'r',
                          'i',  't',  'y', 0x00, 0xA5, 'l',  'a',  'b', 'e',  'l',  0x01};
  EXPECT_EQ(written(hello), map_form);
  // The same calls in array form give 0x93 and the three values with no names.
  const Bytes array_form = {0x81, 0xA6, 'S', 'o', 'c', 'k', 'e', 't', 0x93, 0x05, 0x00, 0x01};
  EXPECT_EQ(written(hello, RecordForm::kArray), array_form);
}

TEST(MsgpackWriter, FixedWidthU32AndRawBytes) {
  EXPECT_EQ(written([](auto& w) {
              w.write_u32_fixed(5);
              // Raw bytes are appended as given, outside any MessagePack value.
              w.write_raw(Bytes{0xC1, 0x00});
            }),
            (Bytes{0xCE, 0, 0, 0, 5, 0xC1, 0x00}));
}

// The size limit stops writing at the first value that does not fit, and
// the error is sticky.
TEST(MsgpackWriter, SizeLimitFailsWithBufferFull) {
  Bytes out;
  // The limit of 3 bytes leaves room for 01 but not for CD 01 2C.
  MsgpackWriter w(out, RecordForm::kMap, 3);
  w.write_uint(1);
  w.write_uint(300);  // needs 3 more bytes: 4 in total
  EXPECT_FALSE(w.ok());
  // The error is sticky, so nil writes nothing after the failure.
  w.write_nil();
  EXPECT_EQ(out, Bytes{0x01});
  auto status = w.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "failed to write whole buffer");

  // A str whose payload would cross the limit leaves no header behind.
  Bytes text_out;
  MsgpackWriter text_writer(text_out, RecordForm::kMap, 4);
  // "abcd" needs 5 bytes (A4 plus four), one more than the limit, so the header is not written
  // either.
  text_writer.write_str("abcd");
  EXPECT_FALSE(text_writer.ok());
  EXPECT_TRUE(text_out.empty());
}

}  // namespace
}  // namespace varn::msgpack
