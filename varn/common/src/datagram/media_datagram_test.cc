/*
 * Tests the media datagram reader and writer against fixed hex strings, which hold the datagram
 * after its varint prefix. kWireCases pairs each kind with its canonical bytes. It is reused to
 * check that writing gives exactly those bytes, that reading them gives the datagram back, and
 * that every prefix cut short fails. Further tables list forms a reader must accept even though
 * the writer never emits them, and malformed inputs with the exact DatagramReadError each must
 * produce. Other tests cover the two-step read, payload views into the received bytes, and the
 * writer's buffer limit.
 */
#include "varn/common/src/datagram/media_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn {

// Lets gtest print a DatagramReadError in failure messages. It sits in namespace varn so
// argument-dependent lookup finds it.
void PrintTo(const DatagramReadError& error, std::ostream* os) {
  *os << debug_string(error);
}

namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<uint8_t>;
using F = ValueReadFailure;

// Position's aggregate puts the channel last; this helper takes it first to match the wire entry
// [channel, x, y, z].
Position at(uint8_t channel, int32_t x, int32_t y, int32_t z) {
  return Position{{x}, {y}, {z}, channel};
}

// PositionList keeps only the first 12 positions, so a longer vector would be cut short here.
DatagramHeader header(uint32_t peer_id, std::vector<Position> positions) {
  return DatagramHeader{peer_id, PositionList(positions)};
}

// Payloads live in named vectors because datagram payloads are spans and need storage that
// outlives each case.
const Bytes kOpus = {0xAB, 0xCD};
const Bytes kBig = Bytes(300, 0x5A);
const Bytes kHi = {'h', 'i'};
// Expected rest bytes for the unknown-kind cases, whose bytes after the header or kind byte are
// left uninterpreted.
const Bytes kTwoReserved = {0xC1, 0xC1};
const Bytes kReservedAndZero = {0xC1, 0x00};
// The rest of `03 07 9d`: the peer id reads, but 9d announces 13 entries, so the header is
// rejected and both bytes stay uninterpreted.
const Bytes kBrokenHeader = {0x07, 0x9D};
// A socket payload that is itself valid MessagePack, showing that the payload is not parsed.
const Bytes kLooksLikeMsgpack = {0x81, 0xA1, 'a', 0xC0};

// EXPECT rather than ASSERT, so a failed write still returns the bytes written so far.
Bytes encode(const MediaDatagram& datagram) {
  Bytes out;
  msgpack::MsgpackWriter writer(out);
  EXPECT_TRUE(encode_media_datagram(datagram, writer));
  return out;
}

// index() is the variant index: 0 for a position update, 1 audio, 2 socket, 3 unknown.
std::string describe(const Result<MediaDatagram, DatagramReadError>& result) {
  return result ? "datagram of kind " + std::to_string(result->index())
                : debug_string(result.error());
}

// Written bytes (after the varint prefix) of each kind, and what they read
// back as.
struct WireCase {
  const char* name;
  MediaDatagram datagram;
  const char* hex;
};

// Worked example: in `00 07 91 92 02 10`, 00 is the kind and 07 the peer id. 91 is an array of one
// entry, and 92 is an entry with two members, channel 2 and x 16, because the zero y and z are
// trimmed. In the audio rows, 83 is a map of three entries, and 01 ce 00 00 00 01 is key 1 with
// the sequence number in uint 32 form.
const WireCase kWireCases[] = {
    {"origin on channel 0", PositionUpdateDatagram{header(7, {at(0, 0, 0, 0)})}, "00 07 91 90"},
    {"no positions", PositionUpdateDatagram{header(0, {})}, "00 00 90"},
    {"x only", PositionUpdateDatagram{header(7, {at(2, 16, 0, 0)})}, "00 07 91 92 02 10"},
    {"z only", PositionUpdateDatagram{header(7, {at(0, 0, 0, 16)})}, "00 07 91 94 00 00 00 10"},
    {"channel only", PositionUpdateDatagram{header(7, {at(9, 0, 0, 0)})}, "00 07 91 91 09"},
    {"negative and wide coordinates",
     PositionUpdateDatagram{header(0xFFFFFFFF, {at(63, -1, -40, 0x12345678)})},
     "00 ce ff ff ff ff 91 94 3f ff d0 d8 ce 12 34 56 78"},
    {"smallest coordinate", PositionUpdateDatagram{header(300, {at(1, INT32_MIN, 0, -33)})},
     "00 cd 01 2c 91 94 01 d2 80 00 00 00 00 d0 df"},
    {"twelve channels",
     PositionUpdateDatagram{
         header(1, {at(0, 0, 0, 0), at(1, 0, 0, 0), at(2, 0, 0, 0), at(3, 0, 0, 0), at(4, 0, 0, 0),
                    at(5, 0, 0, 0), at(6, 0, 0, 0), at(7, 0, 0, 0), at(8, 0, 0, 0), at(9, 0, 0, 0),
                    at(10, 0, 0, 0), at(11, 0, 0, 0)})},
     "00 01 9c 90 91 01 91 02 91 03 91 04 91 05 91 06 91 07 91 08 91 09 91 0a 91 0b"},
    {"audio", AudioDatagram{header(0, {at(0, 0, 0, 0)}), AudioPacket{kOpus, 1, 1800, 0, false}},
     "01 00 91 90 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 02 ab cd"},
    {"audio ending a spurt",
     AudioDatagram{header(5, {}), AudioPacket{kOpus, 0xFFFFFFFF, 0, 0, true}},
     "01 05 90 84 01 ce ff ff ff ff 02 ce 00 00 00 00 03 c3 04 c4 02 ab cd"},
    {"audio without payload", AudioDatagram{header(5, {}), AudioPacket{{}, 2, 3, 0, false}},
     "01 05 90 83 01 ce 00 00 00 02 02 ce 00 00 00 03 04 c4 00"},
    {"socket data", SocketDatagram{SocketAddress{5}, 0, 1, kHi}, "02 05 00 01 68 69"},
    {"socket data without payload", SocketDatagram{SocketAddress{0x1FFFFFFFFFFFFF}, 300, 70000, {}},
     "02 cf 00 1f ff ff ff ff ff ff cd 01 2c ce 00 01 11 70"},
    {"socket data that looks like msgpack",
     SocketDatagram{SocketAddress{2}, 7, 0, kLooksLikeMsgpack}, "02 02 07 00 81 a1 61 c0"},
};

// Each case is checked in both directions: the writer must produce exactly these bytes, and
// reading them must give back an equal datagram.
TEST(MediaDatagram, WritesAndReadsEveryKind) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = from_hex(c.hex);
    EXPECT_EQ(to_hex(encode(c.datagram)), to_hex(expected));
    auto read = decode_media_datagram(expected);
    ASSERT_TRUE(read) << describe(read);
    EXPECT_TRUE(*read == c.datagram);
  }
}

TEST(MediaDatagram, LargePayloadTakesTheBin16Form) {
  const Bytes bytes = encode(AudioDatagram{header(1, {}), AudioPacket{kBig, 1, 2, 0, false}});
  // The size is 3 header bytes (01 01 90), plus 13 for the map header and keys 1 and 2 with their
  // uint 32 values, plus 4 for key 4 and the bin 16 header, plus the 300 payload bytes.
  ASSERT_EQ(bytes.size(), 3 + 13 + 4 + kBig.size());
  // Offset 16 is key 4, and c5 01 2c is the bin 16 header with length 300.
  EXPECT_EQ(to_hex(std::span(bytes).subspan(16, 7)), "04 c5 01 2c 5a 5a 5a");
  auto read = decode_media_datagram(bytes);
  ASSERT_TRUE(read);
  const auto& audio = std::get<AudioDatagram>(*read).audio;
  EXPECT_EQ(audio.payload.size(), kBig.size());
  // The payload is a view into the received bytes, not a copy.
  EXPECT_EQ(audio.payload.data(), bytes.data() + 20);
}

// Inputs the writer never produces that must still read as the given datagram. For example, in the
// coordinates row, cc 05 is channel 5 as uint 8, d1 ff 00 is -256, cd 01 00 is 256, and d3
// followed by eight ff bytes is -1.
TEST(MediaDatagram, AcceptsEveryFormAReaderMustTolerate) {
  const struct {
    const char* name;
    const char* hex;
    MediaDatagram datagram;
  } cases[] = {
      {"audio keys in another order",
       "01 07 90 83 04 c4 02 ab cd 01 ce 00 00 00 01 02 ce 00 00 07 08",
       AudioDatagram{header(7, {}), AudioPacket{kOpus, 1, 1800, 0, false}}},
      {"unknown key 9 with an array", "01 07 90 84 01 01 09 92 01 c4 01 ff 02 02 04 c4 02 ab cd",
       AudioDatagram{header(7, {}), AudioPacket{kOpus, 1, 2, 0, false}}},
      {"key 5 with a stream id is skipped", "01 07 90 82 05 ce 00 00 00 09 04 c4 02 ab cd",
       AudioDatagram{header(7, {}), AudioPacket{kOpus, 0, 0, 0, false}}},
      {"key 0 is skipped", "01 07 90 81 00 a3 61 62 63",
       AudioDatagram{header(7, {}), AudioPacket{{}, 0, 0, 0, false}}},
      {"end of spurt false", "01 07 90 82 03 c2 04 c4 02 ab cd",
       AudioDatagram{header(7, {}), AudioPacket{kOpus, 0, 0, 0, false}}},
      {"end of spurt true alone", "01 07 90 81 03 c3",
       AudioDatagram{header(7, {}), AudioPacket{{}, 0, 0, 0, true}}},
      {"empty body map", "01 07 90 80", AudioDatagram{header(7, {}), AudioPacket{}}},
      {"map 16 body with small integers", "01 07 90 de 00 02 01 01 02 d0 05",
       AudioDatagram{header(7, {}), AudioPacket{{}, 1, 5, 0, false}}},
      {"repeated key keeps the last value", "01 07 90 82 01 01 01 02",
       AudioDatagram{header(7, {}), AudioPacket{{}, 2, 0, 0, false}}},
      {"payload in bin 32", "01 07 90 81 04 c6 00 00 00 02 ab cd",
       AudioDatagram{header(7, {}), AudioPacket{kOpus, 0, 0, 0, false}}},
      {"peer id as int 8", "00 d0 05 90", PositionUpdateDatagram{header(5, {})}},
      {"peer id as uint 64", "00 cf 00 00 00 00 ff ff ff ff 90",
       PositionUpdateDatagram{header(0xFFFFFFFF, {})}},
      {"positions as array 16 and 32", "00 01 dc 00 01 dd 00 00 00 02 02 10",
       PositionUpdateDatagram{header(1, {at(2, 16, 0, 0)})}},
      {"channel 63 is the last", "00 01 91 91 3f",
       PositionUpdateDatagram{header(1, {at(63, 0, 0, 0)})}},
      {"zero members written out", "00 01 91 94 00 00 00 00",
       PositionUpdateDatagram{header(1, {at(0, 0, 0, 0)})}},
      {"coordinates in any integer form",
       "00 01 91 94 cc 05 d1 ff 00 cd 01 00 d3 ff ff ff ff ff ff ff ff",
       PositionUpdateDatagram{header(1, {at(5, -256, 256, -1)})}},
      {"socket fields in signed forms", "02 d0 05 d1 00 01 d3 00 00 00 00 00 00 00 02",
       SocketDatagram{SocketAddress{5}, 1, 2, {}}},
      {"unknown kind with a header", "05 07 91 92 02 10 c1 c1",
       UnknownDatagram{5, header(7, {at(2, 16, 0, 0)}), kTwoReserved}},
      {"unknown kind without a header", "7f c1 00",
       UnknownDatagram{127, std::nullopt, kReservedAndZero}},
      {"unknown kind with a broken header", "03 07 9d",
       UnknownDatagram{3, std::nullopt, kBrokenHeader}},
      {"unknown kind and nothing else", "04", UnknownDatagram{4, std::nullopt, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    auto read = decode_media_datagram(bytes);
    ASSERT_TRUE(read) << describe(read);
    EXPECT_TRUE(*read == c.datagram);
  }
}

// Each input must fail with exactly the listed error, which pins down the layer that reports it:
// NumValueRead for integer fields, ValueRead for structure, Invalid for rule breaks, and the
// truncated Io error for lengths past the end. For example, `cc ff` reads channel 255 within the
// u8 bound and gives InvalidChannel, while `cd 01 00` (256) exceeds the bound and gives
// kOutOfRange.
TEST(MediaDatagram, RefusesMalformedDatagramsWithTheirReadErrors) {
  const auto io = DatagramReadError::truncated();
  const auto num = DatagramReadError::num_value_read;
  const auto value = DatagramReadError::value_read;
  const auto invalid = DatagramReadError::invalid;
  const struct {
    const char* name;
    const char* hex;
    DatagramReadError error;
  } cases[] = {
      {"empty", "", value(F::kMarker)},
      {"kind 0x80", "80 00 90", value(F::kTypeMismatch)},
      {"kind 0xff", "ff", value(F::kTypeMismatch)},
      {"no peer id", "00", num(F::kMarker)},
      {"peer id cut short", "00 ce 00 00", num(F::kData)},
      {"peer id 2^32", "00 cf 00 00 00 01 00 00 00 00 90", num(F::kOutOfRange)},
      {"negative peer id", "01 ff 90", num(F::kOutOfRange)},
      {"float peer id", "00 ca 3f 80 00 00 90", num(F::kTypeMismatch)},
      {"str peer id", "00 a1 61 90", num(F::kTypeMismatch)},
      {"no positions", "00 07", value(F::kMarker)},
      {"positions as a map", "00 07 80", value(F::kTypeMismatch)},
      {"positions header cut short", "00 07 dc 00", value(F::kData)},
      {"thirteen entries", "00 07 9d 90 90 90 90 90 90 90 90 90 90 90 90 90",
       invalid(DatagramReadError::kTooManyChannels)},
      {"thirteen entries in array 32", "00 07 dd 00 00 00 0d",
       invalid(DatagramReadError::kTooManyChannels)},
      {"entry with five members", "00 07 91 95 00 00 00 00 00",
       invalid(DatagramReadError::kOnly3dPosition)},
      {"entry not an array", "00 07 91 00", value(F::kTypeMismatch)},
      {"entry missing", "00 07 92 90", value(F::kMarker)},
      {"channel 64", "00 07 91 91 40", DatagramReadError::invalid_channel()},
      {"channel 255", "00 07 91 91 cc ff", DatagramReadError::invalid_channel()},
      {"channel 256", "00 07 91 91 cd 01 00", num(F::kOutOfRange)},
      {"negative channel", "00 07 91 91 ff", num(F::kOutOfRange)},
      {"x of 2^31", "00 07 91 92 00 ce 80 00 00 00", num(F::kOutOfRange)},
      {"y below -2^31", "00 07 91 93 00 00 d3 ff ff ff ff 7f ff ff ff", num(F::kOutOfRange)},
      {"z as nil", "00 07 91 94 00 00 00 c0", num(F::kTypeMismatch)},
      {"member missing", "00 07 91 92 00", num(F::kMarker)},
      {"byte after a position update", "00 07 90 00", invalid(DatagramReadError::kTrailingBytes)},
      {"no audio body", "01 07 90", value(F::kMarker)},
      {"audio body as an array", "01 07 90 91 01", value(F::kTypeMismatch)},
      {"audio map header cut short", "01 07 90 de 00", value(F::kData)},
      {"key missing", "01 07 90 81", value(F::kMarker)},
      {"key in uint 8 form", "01 07 90 81 cc 01 01", value(F::kTypeMismatch)},
      {"negative key", "01 07 90 81 ff 01", value(F::kTypeMismatch)},
      {"str key", "01 07 90 81 a1 31 01", value(F::kTypeMismatch)},
      {"sequence number missing", "01 07 90 81 01", num(F::kMarker)},
      {"sequence number cut short", "01 07 90 81 01 ce 00 00 00", num(F::kData)},
      {"sequence number above u32", "01 07 90 81 01 cf 00 00 00 01 00 00 00 00",
       num(F::kOutOfRange)},
      {"negative time point", "01 07 90 81 02 d0 80", num(F::kOutOfRange)},
      {"float time point", "01 07 90 81 02 cb 00 00 00 00 00 00 00 00", num(F::kTypeMismatch)},
      {"end of spurt as 1", "01 07 90 81 03 01", value(F::kTypeMismatch)},
      {"end of spurt missing", "01 07 90 81 03", value(F::kMarker)},
      {"payload as str", "01 07 90 81 04 a2 ab cd", value(F::kTypeMismatch)},
      {"payload missing", "01 07 90 81 04", value(F::kMarker)},
      {"payload length cut short", "01 07 90 81 04 c5 00", value(F::kData)},
      {"payload longer than the datagram", "01 07 90 81 04 c4 05 ab cd", io},
      {"bin 32 payload far too long", "01 07 90 81 04 c6 ff ff ff ff ab", io},
      {"skipped value past the end", "01 07 90 81 09 dc 00 05 01", io},
      {"skipped str past the end", "01 07 90 81 09 d9 10 61", io},
      {"skipped value missing", "01 07 90 81 09", io},
      {"skipped reserved marker", "01 07 90 81 09 c1", value(F::kTypeMismatch)},
      {"byte after the audio body", "01 07 90 80 00", invalid(DatagramReadError::kTrailingBytes)},
      {"fewer entries than the map says", "01 07 90 82 01 01", value(F::kMarker)},
      {"no socket address", "02", num(F::kMarker)},
      {"negative socket address", "02 d0 fb 00 00", num(F::kOutOfRange)},
      {"socket priority above u32", "02 05 cf 00 00 00 01 00 00 00 00 00", num(F::kOutOfRange)},
      {"negative socket label", "02 05 00 ff", num(F::kOutOfRange)},
      {"socket label missing", "02 05 00", num(F::kMarker)},
      {"socket address as bin", "02 c4 01 05 00 00", num(F::kTypeMismatch)},
  };
  // decode_media_datagram runs both steps, so each error may come from either the header step or
  // the body step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    auto read = decode_media_datagram(bytes);
    ASSERT_FALSE(read) << describe(read);
    EXPECT_EQ(read.error(), c.error) << debug_string(read.error());
  }
}

TEST(MediaDatagram, EveryTruncatedPrefixFails) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = from_hex(c.hex);
    // A socket datagram's payload runs to the end, so only cuts into its
    // fields make it unreadable.
    size_t payload_size = 0;
    if (const auto* socket = std::get_if<SocketDatagram>(&c.datagram)) {
      payload_size = socket->payload.size();
    }
    // Only prefixes that drop at least one byte before the payload are tried. For `02 05 00 01 68
    // 69` with its 2-byte payload, cuts 0-3 are tried; a cut at 4 would be a valid socket datagram
    // with an empty payload.
    for (size_t cut = 0; cut + payload_size < bytes.size(); ++cut) {
      auto read = decode_media_datagram(std::span(bytes).first(cut));
      EXPECT_FALSE(read) << "cut at " << cut << ": " << describe(read);
    }
  }
}

TEST(MediaDatagram, HeaderStepStopsBeforeTheBody) {
  const Bytes bytes =
      from_hex("01 07 91 92 02 10 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 02 ab cd");
  auto head = decode_media_datagram_header(bytes);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->kind, 1);
  EXPECT_EQ(head->header, header(7, {at(2, 16, 0, 0)}));
  // 6 covers `01 07 91 92 02 10`, so the body starts at the 83 map header.
  EXPECT_EQ(head->consumed, 6u);
  // A sealed or otherwise unreadable body does not hide sender and channels.
  const Bytes sealed = from_hex("01 07 91 92 02 10 c1 c1 c1");
  auto sealed_head = decode_media_datagram_header(sealed);
  ASSERT_TRUE(sealed_head);
  EXPECT_EQ(sealed_head->header, head->header);
  EXPECT_FALSE(decode_media_datagram_body(sealed, *sealed_head));

  const Bytes socket = from_hex("02 05 00 01 68 69");
  auto socket_head = decode_media_datagram_header(socket);
  ASSERT_TRUE(socket_head);
  // 4 covers the kind, address, priority and label. The payload 68 69 is left for the body step,
  // and no header is set for kind 2.
  EXPECT_EQ(socket_head->consumed, 4u);
  EXPECT_FALSE(socket_head->header);
  ASSERT_TRUE(socket_head->socket);
  EXPECT_EQ(socket_head->socket->address, SocketAddress{5});
}

TEST(MediaDatagram, WriterStopsAtItsBufferLimit) {
  const MediaDatagram audio =
      AudioDatagram{header(7, {at(2, 16, 0, 0)}), AudioPacket{kBig, 1, 2, 0, false}};
  const size_t full_size = encode(audio).size();
  // A limit of 6 fits exactly the header `01 07 91 92 02 10`, so that failure happens in the body;
  // 0 and 1 stop within the header, and full_size - 1 stops at the last payload byte.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{6}, full_size - 1}) {
    Bytes out;
    msgpack::MsgpackWriter writer(out, msgpack::RecordForm::kMap, limit);
    auto written = encode_media_datagram(audio, writer);
    ASSERT_FALSE(written) << limit;
    EXPECT_EQ(written.error().to_string(), "failed to write whole buffer");
    // Bytes written before the failure stay in out, but never more than the limit.
    EXPECT_LE(out.size(), limit);
  }
  Bytes out;
  // A limit equal to the exact size must succeed, so the limit is inclusive.
  msgpack::MsgpackWriter exact(out, msgpack::RecordForm::kMap, full_size);
  EXPECT_TRUE(encode_media_datagram(audio, exact));
  EXPECT_EQ(out.size(), full_size);
}

}  // namespace
}  // namespace varn
