// Join authorization: what an application gives to join a room, turned into
// the room hello.
//
// An authorization text is either a JSON string (the token alone) or the
// room hello as JSON (an object keyed by field name, or an array of the
// fields in order). A text that is neither is not refused: it is taken
// whole, unchanged, as the token, and the room server judges it like any
// other token.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/result.h"
#include "varn/common/src/room/hello_room.h"
#include "varn/common/src/room/user_data.h"

namespace varn {

// The token alone, or a complete hello (its user data Structured when the
// text gives one).
using Authorization = std::variant<std::string, HelloRoom>;

// Reads an authorization text: one JSON document (strict reader, at most 127
// nested levels, only whitespace after it); a string is the token, anything
// else must be the hello's JSON form.
// Errors: the reader's error for text that is no JSON document; "data did
// not match any variant of untagged enum Authorization" for a document that
// is neither form.
Result<Authorization, json::JsonError> decode_authorization(std::span<const uint8_t> text);

// The room hello of an authorization text: the hello it gives with its user
// data packed as MessagePack (document order, smallest forms), the token of
// a JSON string, or, for any text that is neither, a hello whose token is
// the whole text byte for byte and whose other fields are empty.
// Errors: PackUserValueError when the user data cannot be packed.
Result<HelloRoom, PackUserValueError> hello_room_from_authorization(std::span<const uint8_t> text);

}  // namespace varn
