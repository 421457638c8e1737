// The size check of an outgoing call: whether the value it becomes on the
// room stream fits one frame.
#pragma once

#include <cstddef>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/room/call.h"

namespace varn::client {

// The most bytes sealing adds to the own user data and to a message (both
// 0 in a room without a cipher).
struct SealOverhead {
  size_t user_data_bytes = 0;
  size_t message_bytes = 0;
};

// A call whose value would be longer than the room stream takes.
struct CallTooLargeError {
  size_t limit_bytes = 0;
  static CallTooLargeError over_frame_limit();
  friend bool operator==(const CallTooLargeError&, const CallTooLargeError&) = default;
};
// "call is longer than the room stream's limit of {limit} bytes".
std::string to_string(const CallTooLargeError& error);

// Whether `call`, once prepare_outgoing_call has made it ready to send, is
// a value of at most kMaxRoomFrameBytes: its user data or message then
// travels as the bin of its packed form, which sealing grows by at most
// `overhead`. Exact without a cipher; with one, up to the few bytes by
// which a frame can fall short of its largest overhead. Encodes the call
// (into at most kMaxRoomFrameBytes + 1 bytes) to learn its size.
// Errors: CallTooLargeError when it is longer.
Result<void, CallTooLargeError> check_call_fits_frame(const Call& call, SealOverhead overhead);

}  // namespace varn::client
