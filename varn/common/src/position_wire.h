// Record forms of positions, as the room hello writes them and authorization
// texts give them.
//
// A position is the record {"x": c, "y": c, "z": c, "channel": n}, each
// coordinate the record {"bits": raw}. In MessagePack array form that is
// [[x], [y], [z], channel].
#pragma once

#include "varn/base/src/json/reader.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/position.h"

namespace varn {

// Appends `position` as a record in the writer's record form. Failures stay
// in the writer's status.
void encode_position(const Position& position, msgpack::MsgpackWriter& out);

// Reads a coordinate: an object whose only key is "bits" or a one-element
// array, holding a signed 32-bit integer.
// Errors: "unknown field `{}`, expected `bits`", "duplicate field `bits`",
// "missing field `bits`", "invalid length 0, expected struct Coordinate with
// 1 element", "trailing characters, expected struct Coordinate with 1
// element" (a longer array), invalid type or value against "i32" or "struct
// Coordinate", and the reader's syntax errors.
Result<Coordinate, json::JsonError> decode_coordinate_json(json::JsonReader& in);

// Reads a position: an object with "x", "y", "z" and "channel" (all
// required, other keys skipped) or an array of those four values.
// Errors: the record's ("missing field", "duplicate field", "invalid length
// {n}, expected struct Position with 4 elements", "trailing characters,
// expected struct Position with 4 elements"),
// the coordinates', "invalid channel" for a channel of 64 to 255, invalid
// type or value against "u8" for other channels.
Result<Position, json::JsonError> decode_position_json(json::JsonReader& in);

}  // namespace varn
