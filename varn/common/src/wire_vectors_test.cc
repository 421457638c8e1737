// Byte vectors of the room protocol written by our encoders, for checking
// against an independent MessagePack implementation: when KAVO_WIRE_VECTORS
// names a file, the test writes one "name hex" line per vector there
// (tests/python/test_wire_oracle.py decodes them with Python's msgpack).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/position_wire.h"
#include "varn/common/src/room/authorization.h"
#include "varn/common/src/room/call.h"
#include "varn/common/src/socket/socket_hello.h"
#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using Bytes = std::vector<uint8_t>;

// One test vector: `name` becomes the first field of its dump line and `bytes` holds exactly what
// one encoder call wrote.
struct Vector {
  std::string name;
  Bytes bytes;
};

// Runs `write` once against a MsgpackWriter that appends to a fresh buffer. A writer that ends not
// ok fails the test under the vector's name, but the vector is still returned, so the list always
// keeps every name.
template <class Write>
Vector written(std::string name, Write write) {
  Vector vector{std::move(name), {}};
  msgpack::MsgpackWriter writer(vector.bytes);
  write(writer);
  EXPECT_TRUE(writer.ok()) << vector.name;
  return vector;
}

// Parses the JSON first and encodes the parsed call, so each call vector also checks that
// parse_call_json accepts its text. On a parse failure the vector keeps its name with empty bytes,
// and the test fails through the EXPECT.
Vector call(std::string name, std::string_view text) {
  auto parsed = parse_call_json({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(parsed) << name;
  if (!parsed) return {std::move(name), {}};
  return written(std::move(name), [&](auto& w) { encode_call(*parsed, w); });
}

// Works like `call`, but builds a room hello from authorization text, which may be a bare token or
// a JSON object.
Vector room_hello(std::string name, std::string_view authorization) {
  auto hello = hello_room_from_authorization(
      {reinterpret_cast<const uint8_t*>(authorization.data()), authorization.size()});
  EXPECT_TRUE(hello) << name;
  if (!hello) return {std::move(name), {}};
  return written(std::move(name), [&](auto& w) { encode_bidi_hello_room(*hello, w); });
}

// Takes the channel first, to keep the position table short; Position itself takes the three
// coordinates before the channel.
Position at(uint8_t channel, int32_t x, int32_t y, int32_t z) {
  return Position{{x}, {y}, {z}, channel};
}

// The inputs push the encoders to edges: repeated keys inside JSON objects ("z" and "text" twice),
// the largest 64-bit mask, INT32_MIN and INT32_MAX coordinates, negative numbers, null, false and
// fractional values, an empty room id, ignored fields, and a 300-byte payload.
std::vector<Vector> wire_vectors() {
  static const Bytes kOpus = {0xAB, 0xCD, 0xEF};
  static const Bytes kLong(300, 0x11);
  static const Bytes kSocketPayload = {0x81, 0xA1, 'a', 0xC0};
  const std::vector<Position> positions = {at(0, 0, 0, 0), at(2, 16, 0, 0), at(5, 0, -40, 0),
                                           at(63, 1, 2, 3), at(9, INT32_MIN, 0, INT32_MAX)};
  return {
      room_hello("room_hello_token_only", "eyJ0eXAiOiJKV1QifQ.e30.sig"),
      room_hello("room_hello_full",
                 R"({"token":"t","room_id":"","user_data":{"name":"ann","age":7},
              "parameters":{"z":1,"a":{"y":[1,2.5],"x":null},"z":-2},
              "channel_masks":[[0,18446744073709551615],[9,6]],
              "positions":[{"x":{"bits":16},"y":{"bits":-40},"z":[0],"channel":63}],
              "platform_identifiers":["app-1","linux-x86_64"],"ignored":[{}]})"),
      call("call_ping", R"({"Ping":{"id":4294967295}})"),
      call("call_set_channel_masks",
           R"({"SetChannelMasks":{"masks":[[0,18446744073709551615],[7,1],[7,2]],"reset":true}})"),
      call("call_send_message",
           R"({"SendMessage":[[1,70000],{"text":"hi","n":[-129,1.5,null,false],"text":"again"}]})"),
      call(
          "call_change_self",
          R"({"ChangeSelf":{"user_data":"me","tags":["a","b"],"parameters":{"z":{"y":1,"x":[]},"a":-1,"z":{"b":2,"a":1}}}})"),
      call("call_change_self_empty", R"({"ChangeSelf":{"user_data":null}})"),
      written("uni_hello_socket",
              [](auto& w) {
                encode_uni_hello_socket({SocketAddress{5}, 0, 1}, w);
              }),
      written("uni_hello_socket_extremes",
              [](auto& w) {
                // The same hello as above with a large address and negative values in the last two
                // fields.
                encode_uni_hello_socket({SocketAddress{0x1FFFFFFFFFFFFE}, -1, INT32_MIN}, w);
              }),
      written("position", [](auto& w) { encode_position(at(7, -16, 40, INT32_MAX), w); }),
      written("datagram_position_update",
              [&](auto& w) {
                (void)encode_media_datagram(
                    PositionUpdateDatagram{DatagramHeader{7, PositionList(positions)}}, w);
              }),
      written("datagram_audio",
              [&](auto& w) {
                (void)encode_media_datagram(
                    AudioDatagram{DatagramHeader{0xFFFFFFFF, PositionList(positions)},
                                  AudioPacket{kOpus, 1, 1800, 0, false}},
                    w);
              }),
      written("datagram_audio_end_of_spurt",
              [](auto& w) {
                (void)encode_media_datagram(
                    AudioDatagram{DatagramHeader{300, {}},
                                  AudioPacket{kLong, 0xFFFFFFFF, 0, 0, true}},
                    w);
              }),
      written("datagram_socket_data",
              [](auto& w) {
                (void)encode_media_datagram(
                    SocketDatagram{SocketAddress{0x1FFFFFFFFFFFFE}, 70000, 3, kSocketPayload}, w);
              }),
  };
}

// Every vector is built even when the variable is unset, so the parse and writer checks still run;
// only the file output is skipped.
TEST(WireVectors, Dump) {
  const auto vectors = wire_vectors();
  const char* path = std::getenv("KAVO_WIRE_VECTORS");
  if (path == nullptr) return;
  // Opening the stream truncates any existing file, so each run replaces the previous dump.
  std::ofstream out(path);
  for (const Vector& vector : vectors) {
    std::string hex = testing::to_hex(vector.bytes);
    // Removes any spaces that to_hex puts between bytes, so each line holds exactly one space,
    // between the name and the hex.
    std::erase(hex, ' ');
    out << vector.name << ' ' << hex << '\n';
  }
  // Checked once, after all writes, so either a path that could not be opened or a failed write
  // fails the test.
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace varn
