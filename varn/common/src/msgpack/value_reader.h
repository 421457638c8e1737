// Reading any MessagePack value into a MsgValue tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/value.h"

namespace varn::msgpack {

// Failure of read_msgpack_value. Its texts differ in spelling from the
// typed readers' ("I/O error while reading marker byte: ..."); both are
// interface.
struct MsgValueReadError {
  enum class Kind : uint8_t {
    kMarkerRead,  // input ended where a marker byte was due
    kDataRead,    // input ended inside length or payload bytes
    kDepthLimitExceeded,
  };
  Kind kind = Kind::kMarkerRead;
  std::string io_text{kEndOfInputText};

  // The error of a cursor read that ran out of input (kMarker: kMarkerRead,
  // else kDataRead).
  static MsgValueReadError of(MsgpackReadFailure failure) {
    return {failure == MsgpackReadFailure::kMarker ? Kind::kMarkerRead : Kind::kDataRead};
  }

  // "I/O error while reading marker byte: {}", "I/O error while reading
  // non-marker bytes: {}", "depth limit exceeded".
  std::string to_string() const;
  bool operator==(const MsgValueReadError&) const = default;
};

// Levels of a server event: the top-level value is level 1.
inline constexpr uint32_t kMsgValueMaxLevels = 1024;

// Reads exactly one value from the front of `bytes` (bytes after it are left
// alone; `consumed`, when given, receives the value's length).
// - The marker 0xc1 reads as nil.
// - Every integer >= 0 becomes kUint whatever its marker; negative ones
//   kNegInt.
// - A str whose bytes are not UTF-8 becomes kInvalidString.
// - An extension keeps its type and data.
// - A value at a level deeper than `max_levels` (the top-level value being
//   level 1), scalars included, fails with kDepthLimitExceeded.
// Iterative; memory grows with the bytes actually present, never with the
// counts the headers announce, but each value costs a tree node
// (sizeof(MsgValue)) however few bytes it takes: bytes from a peer are
// walked with scan_msgpack_value instead.
Result<MsgValue, MsgValueReadError> read_msgpack_value(std::span<const uint8_t> bytes,
                                                       size_t* consumed = nullptr,
                                                       uint32_t max_levels = kMsgValueMaxLevels);

}  // namespace varn::msgpack
