/*
 * Converts channel mask lists between parsed JSON values, JSON output and MessagePack. Decoding
 * checks that the value is an array, then that each pair is a two-element array, then the range of
 * each number. It stops at the first error, with messages in the same wording as the streaming
 * reader.
 */
#include "varn/common/src/room/channel_mask.h"

#include <limits>

namespace varn {

using json::JsonError;
using json::JsonValue;

// For example, bits 5 gives "ChannelMask(5)".
std::string fmt_channel_mask(ChannelMask mask) {
  return "ChannelMask(" + std::to_string(mask.bits) + ")";
}

JsonValue channel_mask_list_json(std::span<const ChannelMaskPair> masks) {
  json::JsonArray pairs;
  pairs.reserve(masks.size());
  for (const ChannelMaskPair& pair : masks) {
    pairs.push_back(
        JsonValue::array({JsonValue::uint(pair.peer_id), JsonValue::uint(pair.mask.bits)}));
  }
  return JsonValue::array(std::move(pairs));
}

namespace {

// An integer field of a pair: unsigned and at most `max`.
Result<uint64_t, JsonError> read_unsigned(const JsonValue& v, uint64_t max,
                                          std::string_view expected) {
  // Non-negative integers are checked against `max`, negative integers give an "invalid value"
  // error, and every other value (float, string, bool, null, array, object) gives an "invalid
  // type" error. For example, 4294967296 against the u32 bound gives "invalid value: integer
  // `4294967296`, expected u32".
  if (const auto* u = v.as_uint()) {
    if (*u <= max) return *u;
    return Fail(JsonError{"invalid value: integer `" + std::to_string(*u) + "`, expected " +
                          std::string(expected)});
  }
  if (const auto* i = v.as_neg_int()) {
    return Fail(JsonError{"invalid value: integer `" + std::to_string(*i) + "`, expected " +
                          std::string(expected)});
  }
  return Fail(JsonError{json::invalid_type_message(v, expected)});
}

}  // namespace

Result<ChannelMaskList, JsonError> decode_channel_mask_list(const JsonValue& value) {
  static constexpr std::string_view kPair = "a tuple of size 2";
  const auto* pairs = value.as_array();
  if (!pairs) return Fail(JsonError{json::invalid_type_message(value, "a sequence")});
  ChannelMaskList list;
  list.reserve(pairs->size());
  for (const auto& pair : *pairs) {
    const auto* items = pair.as_array();
    if (!items) return Fail(JsonError{json::invalid_type_message(pair, kPair)});
    if (items->size() != 2)
      return Fail(JsonError{json::invalid_length_message(items->size(), kPair)});
    // The u32 bound here is what keeps the later `static_cast<uint32_t>` from truncating.
    auto peer_id = read_unsigned((*items)[0], std::numeric_limits<uint32_t>::max(), "u32");
    if (!peer_id) return Fail(peer_id.error());
    // With the bound at the u64 maximum, the mask can only fail on its sign or type.
    auto mask = read_unsigned((*items)[1], std::numeric_limits<uint64_t>::max(), "u64");
    if (!mask) return Fail(mask.error());
    // Pairs are appended in input order, and repeated peer ids all stay.
    list.push_back({static_cast<uint32_t>(*peer_id), ChannelMask{*mask}});
  }
  return list;
}

Result<void, msgpack::MsgpackEncodeError> encode_channel_mask_list(
    std::span<const ChannelMaskPair> masks, msgpack::MsgpackWriter& w) {
  // Each call's result is left unchecked; the writer's status read at the end reports any failure
  // from these writes.
  w.write_array_header(masks.size());
  for (const auto& pair : masks) {
    w.write_array_header(2);
    w.write_uint(pair.peer_id);
    w.write_uint(pair.mask.bits);
  }
  return w.status();
}

}  // namespace varn
