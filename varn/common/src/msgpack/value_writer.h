// Writing a MsgValue tree back out: as MessagePack bytes and as the compact
// JSON text of server events.
#pragma once

#include <cstdint>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/value.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::msgpack {

// Appends `value` through `writer`. Every kind keeps its kind (a float32
// stays float32), integers and headers take their smallest forms, maps keep
// their stored order; a kInvalidString is written as bin. Fails only with
// the writer's error (size limit). Iterative.
Result<void, MsgpackEncodeError> encode_msgpack_value(const MsgValue& value, MsgpackWriter& writer);

// Appends `value` to `out` as a fresh MessagePack encoding; fails only with
// the writer's error.
Result<void, MsgpackEncodeError> encode_msgpack_value(const MsgValue& value,
                                                      std::vector<uint8_t>& out);

struct ValueJsonError {
  enum class Kind : uint8_t {
    kKeyMustBeString,    // "key must be a string"
    kFloatKeyNotFinite,  // "float key must be finite (got NaN or +/-inf)"
  };
  Kind kind = Kind::kKeyMustBeString;

  std::string to_string() const;
  bool operator==(const ValueJsonError&) const = default;
};

// Appends `value` to `out` as compact JSON:
// - nil null; booleans; integers in decimal; finite floats in the layout of
//   float_format.h (shortest digits of their own width), NaN and infinities
//   as null;
// - strings escaped as json::append_string; a string that is not UTF-8, a
//   binary and an extension's data as arrays of byte numbers; an extension
//   as [type, [data...]];
// - arrays and maps in stored order, repeated keys written again.
// Map keys become JSON strings: a string as itself, a boolean or integer as
// its text, a finite float as its layout. Any other key fails: a NaN or
// infinite float with kFloatKeyNotFinite, nil, an invalid string, a binary,
// an array, a map or an extension with kKeyMustBeString. Writing stops at
// the failure; the text written so far stays in `out`. Iterative.
Result<void, ValueJsonError> write_value_json(const MsgValue& value, std::string& out);

// Whether write_value_json writes `value` whole: every map key at every
// level has a JSON form. Writes nothing. Iterative.
bool has_json_form(const MsgValue& value);

}  // namespace varn::msgpack
