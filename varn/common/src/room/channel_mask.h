// Channel masks and the per-peer mask lists of the join request and the
// SetChannelMasks call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn {

// Bit n (0 = least significant) selects voice channel n. Written and read as
// the bare unsigned number in JSON and MessagePack.
struct ChannelMask {
  uint64_t bits = 0;
  bool operator==(const ChannelMask&) const = default;
};

// "ChannelMask(5)".
std::string fmt_channel_mask(ChannelMask mask);

// One pair of a mask list; peer id 0 sets the default mask for all peers.
struct ChannelMaskPair {
  uint32_t peer_id = 0;
  ChannelMask mask;
  bool operator==(const ChannelMaskPair&) const = default;
};

// In the order given; two pairs for one peer both stay.
using ChannelMaskList = std::vector<ChannelMaskPair>;

// Reads a JSON array of [peer id, mask] pairs: the peer id an integer
// 0..4294967295, the mask an integer 0..2^64-1. Errors: "invalid type: {},
// expected a sequence" (not an array), "invalid type: {}, expected a tuple
// of size 2" (a pair that is no array), "invalid length {}, expected a tuple
// of size 2" (a pair of another length), "invalid type: {}, expected u32"
// or "u64" (a float or non-number), "invalid value: {}, expected u32" or
// "u64" (negative, or a peer id of 2^32 or more).
Result<ChannelMaskList, json::JsonError> decode_channel_mask_list(const json::JsonValue& value);

// The JSON form decode_channel_mask_list reads: an array of [peer id, mask].
json::JsonValue channel_mask_list_json(std::span<const ChannelMaskPair> masks);

// An array header with the pair count, then each pair as 0x92 and the peer
// id and mask as unsigned integers in their shortest forms. Fails only with
// the writer's error.
Result<void, msgpack::MsgpackEncodeError> encode_channel_mask_list(
    std::span<const ChannelMaskPair> masks, msgpack::MsgpackWriter& writer);

}  // namespace varn
