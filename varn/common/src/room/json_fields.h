// Streaming readers of the fields that calls and room hellos share. They
// read straight from the JSON text, so their errors carry the place where
// reading stopped.
#pragma once

#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/result.h"
#include "varn/common/src/room/channel_mask.h"
#include "varn/common/src/room/parameters.h"

namespace varn {

// Reads an array of [peer id, mask] pairs, each exactly two integers (u32,
// u64), kept in order. Errors: invalid type against "a sequence" or "a tuple
// of size 2", "invalid length {n}, expected a tuple of size 2", "trailing
// characters" for a longer pair, the integers' type and range errors.
Result<ChannelMaskList, json::JsonError> read_channel_mask_list(json::JsonReader& in);

// Reads an array of strings. Errors: invalid type against "a sequence" or
// "a string".
Result<std::vector<std::string>, json::JsonError> read_string_list(json::JsonReader& in);

// Reads a JSON object as a parameter map (sorted keys, the last of repeated
// keys winning). Errors: invalid type against "a map" for any other value,
// null included.
Result<ParameterMap, json::JsonError> read_parameter_map(json::JsonReader& in);

// Reads an array, calling `read_element(in)` once per element.
template <class ReadElement>
Result<void, json::JsonError> read_sequence(json::JsonReader& in, ReadElement read_element) {
  if (auto begin = in.begin_array("a sequence"); !begin) return begin;
  for (;;) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto element = read_element(in); !element) return element;
  }
  return in.end_array();
}

}  // namespace varn
