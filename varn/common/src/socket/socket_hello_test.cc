/*
 * Checks the socket hello codec from end to end. It pins the exact bytes written in the map and
 * array record forms and reads them back. It covers every alternate encoding the reader accepts,
 * the exact error text for each refused input, and that every truncated prefix fails. It also
 * shows how the hello frame sits in front of later socket frames in one stream. Byte tables go
 * through from_hex, which copies quoted text byte for byte, so kSocket can supply the variant-map
 * prefix that most cases share.
 */
#include "varn/common/src/socket/socket_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/socket/socket_frame.h"
#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<uint8_t>;

// 81 a6 "Socket": the variant map every case below starts with.
constexpr const char* kSocket = "81 a6 \"Socket\" ";

// Wraps from_hex so table entries can be built by concatenating std::string pieces. from_hex
// asserts on a bad digit or an odd digit count, so a mistyped table stops the test instead of
// feeding it wrong bytes.
Bytes hex(const std::string& text) {
  return from_hex(text);
}

// Each case is both a golden-byte check and a round trip: the encoder's output must equal the
// table and decode back to the same HelloSocket. The values sit at field edges (the word with bits
// 0-52 all set, INT32_MIN, INT32_MAX, a small negative label), so the writer's choice of integer
// width is pinned too.
TEST(SocketHello, WritesTheVariantMapInBothRecordForms) {
  const struct {
    HelloSocket hello;
    msgpack::RecordForm form;
    std::string hex;
  } cases[] = {
      {{SocketAddress{5}, 0, 1},
       msgpack::RecordForm::kMap,
       "81 a6 53 6f 63 6b 65 74 83 a7 61 64 64 72 65 73 73 05 a8 70 72 69 6f 72 69 74 79 00 a5 "
       "6c 61 62 65 6c 01"},
      {{SocketAddress{5}, 0, 1}, msgpack::RecordForm::kArray, std::string(kSocket) + "93 05 00 01"},
      {{SocketAddress{0x1FFFFFFFFFFFFF}, -1, INT32_MIN},
       msgpack::RecordForm::kArray,
       std::string(kSocket) + "93 cf 00 1f ff ff ff ff ff ff ff d2 80 00 00 00"},
      {{SocketAddress{300}, INT32_MAX, -33},
       msgpack::RecordForm::kArray,
       std::string(kSocket) + "93 cd 01 2c ce 7f ff ff ff d0 df"},
  };
  for (const auto& c : cases) {
    Bytes out;
    msgpack::MsgpackWriter writer(out, c.form);
    encode_uni_hello_socket(c.hello, writer);
    // Asserted rather than expected, because a writer in a failed state leaves output that the
    // comparisons below would only misreport.
    ASSERT_TRUE(writer.ok());
    // Compared as hex text so that a mismatch prints both byte strings readably.
    EXPECT_EQ(to_hex(out), to_hex(hex(c.hex)));
    // Decoding the writer's own output checks that encoder and decoder agree for this record form.
    auto read = decode_uni_hello(out);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.hello);
  }
}

// None of these inputs come from the encoder, yet each must be accepted. They include fields keyed
// by index, keys in any order, bin in place of str for names, and an extra unknown key whose
// nested value is skipped. They also include integers in wider or signed forms whose value still
// fits, and trailing bytes, which the reader does not examine.
TEST(SocketHello, ReadsEveryAcceptedForm) {
  const struct {
    const char* name;
    std::string hex;
    HelloSocket hello;
  } cases[] = {
      {"keyed by index", std::string(kSocket) + "83 00 05 01 00 02 01", {SocketAddress{5}, 0, 1}},
      {"keys in another order",
       std::string(kSocket) + "83 a5 \"label\" 01 a7 \"address\" 05 a8 \"priority\" 02",
       {SocketAddress{5}, 2, 1}},
      {"array form", std::string(kSocket) + "93 05 00 01", {SocketAddress{5}, 0, 1}},
      {"variant by index", "81 00 93 05 00 01", {SocketAddress{5}, 0, 1}},
      {"variant name as bin", "81 c4 06 \"Socket\" 93 05 00 01", {SocketAddress{5}, 0, 1}},
      {"field names as bin",
       std::string(kSocket) + "83 c4 07 \"address\" 05 01 00 02 01",
       {SocketAddress{5}, 0, 1}},
      {"extra key with a nested map",
       std::string(kSocket) + "84 00 05 a1 \"x\" 81 a1 \"y\" 92 01 02 01 00 02 01",
       {SocketAddress{5}, 0, 1}},
      {"negative priority", std::string(kSocket) + "93 05 ff 01", {SocketAddress{5}, -1, 1}},
      {"address as int 8", std::string(kSocket) + "93 d0 05 00 01", {SocketAddress{5}, 0, 1}},
      {"address as uint 64",
       std::string(kSocket) + "93 cf ff ff ff ff ff ff ff ff 00 00",
       {SocketAddress{~0ull}, 0, 0}},
      {"label as int 64",
       std::string(kSocket) + "93 00 00 d3 ff ff ff ff 80 00 00 00",
       {SocketAddress{0}, 0, INT32_MIN}},
      {"bytes after the value",
       std::string(kSocket) + "93 05 00 01 c1 c1",
       {SocketAddress{5}, 0, 1}},
  };
  for (const auto& c : cases) {
    auto read = decode_uni_hello(hex(c.hex));
    // The message names the case and the reader's error text, so a single failing row is easy to
    // find.
    ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.hello) << c.name;
  }
}

// The exact error strings are pinned. A record array shorter than three reports the record's own
// length check, while a longer one reports the array length mismatch. Missing fields are reported
// in declaration order: address, then priority, then label. A duplicate key is caught at its
// second occurrence, before any missing-field check. A bin is read as a sequence of its bytes, so
// its first byte reaches the address as a bare integer and is refused with the address's
// expectation text. An empty frame yields the read error.
TEST(SocketHello, RefusesWithTheReadersTexts) {
  const std::string s = kSocket;
  const struct {
    std::string hex;
    std::string text;
  } cases[] = {
      {s + "92 05 00", "invalid length 2, expected struct HelloSocket with 3 elements"},
      {s + "90", "invalid length 0, expected struct HelloSocket with 3 elements"},
      {s + "94 05 00 01 02", "array had incorrect length, expected 3"},
      {s + "82 a7 \"address\" 05 a8 \"priority\" 00", "missing field `label`"},
      {s + "81 a5 \"label\" 00", "missing field `address`"},
      {s + "81 00 05", "missing field `priority`"},
      {s + "84 00 05 01 00 02 01 00 06", "duplicate field `address`"},
      {s + "83 a5 \"label\" 00 a5 \"label\" 01 00 05", "duplicate field `label`"},
      {s + "93 05 ce 80 00 00 00 01", "invalid value: integer `2147483648`, expected i32"},
      {s + "93 05 00 d3 ff ff ff ff 7f ff ff ff",
       "invalid value: integer `-2147483649`, expected i32"},
      {s + "93 d0 fb 00 01", "invalid value: integer `-5`, expected u64"},
      {s + "93 c3 00 01", "invalid type: boolean `true`, expected u64"},
      {s + "93 05 c0 01", "invalid type: unit value, expected i32"},
      {s + "c4 03 05 00 01", "invalid type: integer `5`, expected tuple struct SocketAddress"},
      {s + "c4 00", "invalid length 0, expected struct HelloSocket with 3 elements"},
      {s + "c0", "invalid type: unit value, expected struct HelloSocket"},
      {s + "c3", "invalid type: boolean `true`, expected struct HelloSocket"},
      {s + "05", "invalid type: integer `5`, expected struct HelloSocket"},
      {s + "a1 \"x\"", "invalid type: string \"x\", expected struct HelloSocket"},
      {s + "83 ff 05 01 00 02 01", "invalid type: integer `-1`, expected field identifier"},
      {"a6 \"Socket\"", "invalid type: unit variant, expected newtype variant"},
      {"00", "invalid type: unit variant, expected newtype variant"},
      {"81 a4 \"Sock\" 93 05 00 01", "unknown variant `Sock`, expected `Socket`"},
      {"81 a6 \"socket\" 93 05 00 01", "unknown variant `socket`, expected `Socket`"},
      {"81 01 93 05 00 01", "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"81 ff 93 05 00 01", "invalid type: integer `-1`, expected variant identifier"},
      {"80", "array had incorrect length, expected 0"},
      {"82 a6 \"Socket\" 93 05 00 01 00 00", "array had incorrect length, expected 2"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
  };
  // ASSERT_FALSE runs first so that error() is read only on a failed result.
  for (const auto& c : cases) {
    auto read = decode_uni_hello(hex(c.hex));
    ASSERT_FALSE(read) << c.hex;
    EXPECT_EQ(read.error().to_string(), c.text) << c.hex;
  }
}

// Cuts the encoded hello at every length from 0 to one byte short, and each cut must fail rather
// than yield a hello from partial data. The address above 32 bits, the -70000 priority and the
// label 300 all need multi-byte integers, so some cuts land inside integer bodies.
TEST(SocketHello, EveryTruncatedPrefixFails) {
  Bytes out;
  msgpack::MsgpackWriter writer(out);
  encode_uni_hello_socket({SocketAddress{0x123456789}, -70000, 300}, writer);
  for (size_t cut = 0; cut < out.size(); ++cut) {
    EXPECT_FALSE(decode_uni_hello(std::span(out).first(cut))) << cut;
  }
}

TEST(SocketHello, MessagesAfterTheHelloStayWithTheStream) {
  // One packet holding the hello and the first message: the hello is the
  // first frame, the message bytes remain for the socket's reader.
  Bytes stream;
  msgpack::MsgpackWriter writer(stream);
  encode_uni_hello_socket({SocketAddress{5}, 0, 1}, writer);
  // Recorded before appending, so the frame decoder's reported length can be compared with exactly
  // the hello's bytes.
  const size_t hello_size = stream.size();
  // The bytes following the hello form a socket frame. The reader below reports a length of 2 from
  // them and then consumes the two data bytes.
  stream.insert(stream.end(), {0x02, 'h', 'i'});

  msgpack::MsgpackFrameDecoder frames;
  // The result is checked at two levels: first that the stream is not malformed, then that a whole
  // frame is present. The frame length must equal hello_size, so the decoder stops at the end of
  // the value and leaves the message bytes alone.
  auto frame = frames.decode(stream);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(*frame);
  ASSERT_EQ(**frame, hello_size);
  auto hello = decode_uni_hello(std::span(stream).first(**frame));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (HelloSocket{SocketAddress{5}, 0, 1}));

  const auto rest = std::span(stream).subspan(hello_size);
  SocketFrameReader reader;
  // The reader keeps state between calls. The first call yields the length, and the second, fed
  // the bytes after what the first consumed, yields the data.
  auto length = decode_socket_frame(reader, rest);
  ASSERT_TRUE(length);
  EXPECT_EQ(length->length, 2u);
  auto data = decode_socket_frame(reader, rest.subspan(length->consumed));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->consumed, 2u);
}

// With decode_eof, an empty stream is a clean end with no frame, while a stream that stops halfway
// through the hello is an error. A close before any bytes is thus told apart from a close
// mid-hello.
TEST(SocketHello, StreamsEndingEarlyLeaveNoHello) {
  Bytes hello;
  msgpack::MsgpackWriter writer(hello);
  encode_uni_hello_socket({SocketAddress{5}, 0, 1}, writer);
  msgpack::MsgpackFrameDecoder frames;
  auto nothing = frames.decode_eof({});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  msgpack::MsgpackFrameDecoder half_frames;
  auto half = half_frames.decode_eof(std::span(hello).first(hello.size() / 2));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().to_string(), "bytes remaining on stream");
}

}  // namespace
}  // namespace varn
