/*
 * Streaming readers for the fields shared by calls and room hellos. `read_sequence` walks an array
 * and hands each element to a callback; the list readers collect into a local vector and return it
 * only once the whole array is read. `read_mask_pair` reads exactly two numbers and leaves a third
 * for `end_array` to refuse.
 */
#include "varn/common/src/room/json_fields.h"

#include <string_view>

namespace varn {
namespace {

// A pair [peer id, mask], exactly two numbers.
Result<ChannelMaskPair, json::JsonError> read_mask_pair(json::JsonReader& in) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (auto begin = in.begin_array(kTuple); !begin) return Fail(begin.error());
  ChannelMaskPair pair;
  // Reads exactly two elements. If the array ends early, `i` is the count read so far: [[0]] gives
  // "invalid length 1, expected a tuple of size 2".
  for (size_t i = 0; i < 2; ++i) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) {
      return Fail(in.data_error("invalid length " + std::to_string(i) + ", expected " +
                                std::string(kTuple)));
    }
    if (i == 0) {
      auto peer_id = in.read_u32();
      if (!peer_id) return Fail(peer_id.error());
      pair.peer_id = *peer_id;
    } else {
      auto mask = in.read_u64();
      if (!mask) return Fail(mask.error());
      pair.mask = ChannelMask{*mask};
    }
  }
  // Fails on a third element, which gives "trailing characters" for [0,1,2].
  if (auto end = in.end_array(kTuple); !end) return Fail(end.error());
  return pair;
}

}  // namespace

Result<ChannelMaskList, json::JsonError> read_channel_mask_list(json::JsonReader& in) {
  ChannelMaskList masks;
  auto read = read_sequence(in, [&](json::JsonReader& element) -> Result<void, json::JsonError> {
    auto pair = read_mask_pair(element);
    if (!pair) return Fail(pair.error());
    // Pairs stay in input order, duplicates included.
    masks.push_back(*pair);
    return {};
  });
  if (!read) return Fail(read.error());
  return masks;
}

Result<std::vector<std::string>, json::JsonError> read_string_list(json::JsonReader& in) {
  std::vector<std::string> strings;
  auto read = read_sequence(in, [&](json::JsonReader& element) -> Result<void, json::JsonError> {
    auto text = element.read_string();
    if (!text) return Fail(text.error());
    strings.push_back(std::move(*text));
    return {};
  });
  if (!read) return Fail(read.error());
  return strings;
}

Result<ParameterMap, json::JsonError> read_parameter_map(json::JsonReader& in) {
  // Consumes the colon after the field name itself, so the reader must be positioned just before
  // it.
  if (auto colon = in.colon(); !colon) return Fail(colon.error());
  // Peeking first means null, arrays and scalars are refused as an invalid type against "a map" at
  // the current place, before any value is read.
  if (in.peek() != '{') return Fail(in.invalid_type_here("a map"));
  auto object = in.read_value();
  if (!object) return Fail(object.error());
  return decode_parameter_map(*object);  // cannot fail for an object
}

}  // namespace varn
