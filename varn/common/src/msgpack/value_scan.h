// Walking one MessagePack value without building it: where it ends, how
// deep it goes and whether it has a JSON form. What lets a reader check a
// value of any shape at the cost of its bytes alone, where a tree would cost
// a node per value however few bytes that value takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/value_reader.h"

namespace varn::msgpack {

struct ValueScan {
  size_t length = 0;  // the value's bytes, from the front of the input
  // Whether write_value_json would write the value whole: every map key at
  // every level has a JSON form (a UTF-8 str, a boolean, an integer or a
  // finite float).
  bool json_form = true;
};

// Walks exactly one value from the front of `bytes` by the rules of
// read_msgpack_value (bytes after it are left alone) and tells what
// read_msgpack_value(bytes, nullptr, max_levels) and has_json_form of its
// tree would: the same errors (kMarkerRead, kDataRead, kDepthLimitExceeded),
// the same length consumed. Iterative; memory is
// one count per open level, at most `max_levels`.
Result<ValueScan, MsgValueReadError> scan_msgpack_value(std::span<const uint8_t> bytes,
                                                        uint32_t max_levels = kMsgValueMaxLevels);

}  // namespace varn::msgpack
