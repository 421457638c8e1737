/*
 * Writes positions as nested MessagePack records and reads them from JSON through the reader's
 * common record routine. read_record passes each field's index, in kPositionFields order, to a
 * callback. Index 3 goes to decode_channel_json and indices 0 to 2 go to decode_coordinate_json.
 * Coordinates read the object form themselves so that unknown keys can be refused, while arrays
 * and other values still pass through read_record with kCoordinateRecord.
 */
#include "varn/common/src/position_wire.h"

#include <optional>
#include <string>

namespace varn {
namespace {

using json::JsonError;
using json::JsonReader;

// This order fixes the field indices the position callback relies on: x 0, y 1, z 2, channel 3.
constexpr json::JsonField kPositionFields[] = {{"x"}, {"y"}, {"z"}, {"channel"}};
constexpr json::JsonRecord kPositionRecord{"struct Position", "struct Position with 4 elements",
                                           kPositionFields};
constexpr json::JsonField kCoordinateFields[] = {{"bits"}};
constexpr json::JsonRecord kCoordinateRecord{"struct Coordinate",
                                             "struct Coordinate with 1 element", kCoordinateFields};

void encode_coordinate(Coordinate coordinate, msgpack::MsgpackWriter& out) {
  out.write_record_header(1);
  out.write_field_name("bits");
  out.write_int(coordinate.bits);
}

// Channels are u8 on the wire; 64-255 has a refusal of its own.
Result<uint8_t, JsonError> decode_channel_json(JsonReader& in) {
  // Reading as u64 first makes a float such as 1.0 fail with the u64 type error before any range
  // check.
  auto number = in.read_u64();
  if (!number) return Fail(number.error());
  // 256 and above get the u8 range message. 64 to 255 pass this test and then fail checked_channel
  // with "invalid channel".
  if (*number > 255) {
    return Fail(
        in.data_error("invalid value: integer `" + std::to_string(*number) + "`, expected u8"));
  }
  auto channel = checked_channel(*number);
  if (!channel) return Fail(in.data_error(std::string(to_string(channel.error()))));
  return *channel;
}

}  // namespace

void encode_position(const Position& position, msgpack::MsgpackWriter& out) {
  // In the writer's array form the names do not appear in the output, so the position comes out as
  // [[x], [y], [z], channel].
  out.write_record_header(4);
  out.write_field_name("x");
  encode_coordinate(position.x, out);
  out.write_field_name("y");
  encode_coordinate(position.y, out);
  out.write_field_name("z");
  encode_coordinate(position.z, out);
  out.write_field_name("channel");
  out.write_uint(position.channel);
}

Result<Coordinate, JsonError> decode_coordinate_json(JsonReader& in) {
  Coordinate coordinate;
  auto read_bits = [&](size_t, JsonReader& value) -> Result<void, JsonError> {
    auto bits = value.read_i32();
    if (!bits) return Fail(bits.error());
    coordinate.bits = *bits;
    return {};
  };
  // Unlike other records, a coordinate refuses keys it does not know, so
  // the object form is read here; arrays and other values go through the
  // common record reader.
  if (auto colon = in.colon(); !colon) return Fail(colon.error());
  if (in.peek() != '{') {
    auto record = in.read_record(kCoordinateRecord, read_bits);
    if (!record) return Fail(record.error());
    return coordinate;
  }
  if (auto begin = in.begin_object(kCoordinateRecord.expecting); !begin) {
    return Fail(begin.error());
  }
  bool seen = false;
  for (;;) {
    auto key = in.next_key();
    if (!key) return Fail(key.error());
    if (!*key) break;
    // The name check runs before the duplicate check, so {"bits":1,"other":2} reports the unknown
    // field.
    if (**key != "bits") {
      return Fail(in.data_error("unknown field `" + **key + "`, expected `bits`"));
    }
    if (seen) return Fail(in.data_error("duplicate field `bits`"));
    seen = true;
    if (auto bits = read_bits(0, in); !bits) return Fail(bits.error());
  }
  if (auto end = in.end_object(); !end) return Fail(end.error());
  // This is checked after end_object, so {} fails with "missing field `bits`" only after the whole
  // object has been read.
  if (!seen) return Fail(in.data_error("missing field `bits`"));
  return coordinate;
}

Result<Position, JsonError> decode_position_json(JsonReader& in) {
  Position position;
  auto record = in.read_record(kPositionRecord,
                               [&](size_t field, JsonReader& value) -> Result<void, JsonError> {
                                 if (field == 3) {
                                   auto channel = decode_channel_json(value);
                                   if (!channel) return Fail(channel.error());
                                   position.channel = *channel;
                                   return {};
                                 }
                                 auto coordinate = decode_coordinate_json(value);
                                 if (!coordinate) return Fail(coordinate.error());
                                 // With field 3 handled above, indices 0, 1 and 2 select x, y and
                                 // z in kPositionFields order.
                                 Coordinate* const axes[] = {&position.x, &position.y, &position.z};
                                 *axes[field] = *coordinate;
                                 return {};
                               });
  if (!record) return Fail(record.error());
  return position;
}

}  // namespace varn
