// The size check of what the program sends on the room stream: whether the
// event the server relays it in fits one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/common/src/room/call.h"

namespace varn::client {

// A call, or the own user data of the hello, whose relayed event could be
// longer than the room stream takes.
struct CallTooLargeError {
  enum class Subject : uint8_t { kCall, kUserData };
  Subject subject = Subject::kCall;
  size_t limit_bytes = 0;
  size_t relay_margin_bytes = 0;
  static CallTooLargeError call_over_frame_limit();
  static CallTooLargeError user_data_over_frame_limit();
  friend bool operator==(const CallTooLargeError&, const CallTooLargeError&) = default;
};
// "call is longer than the room stream's limit of {limit} bytes, less
// {margin} for the server's relay" ("user data is ..." for the hello's).
std::string to_string(const CallTooLargeError& error);

// Whether `call`, once prepare_outgoing_call has made it ready to send, is
// a value of at most kMaxRoomFrameBytes less kRelayMarginBytes: its user
// data or message then travels as the bin of its packed form, which
// sealing grows by at most `overhead`. Exact without a cipher; with one, up
// to the few bytes by which a frame can fall short of its largest
// overhead. Encodes the call (into at most kMaxRoomFrameBytes + 1 bytes) to
// learn its size.
// Errors: CallTooLargeError (kCall) when it is longer.
Result<void, CallTooLargeError> check_call_fits_frame(const Call& call, SealOverhead overhead);

// Whether own user data of `packed_bytes` (packed, before sealing) passes
// check_call_fits_frame in a ChangeSelf that carries nothing else. The
// hello's user data is held to that: the server relays it in PeerJoined,
// whose envelope is no longer than PeerChanged's, and a key rotation sends
// it again in such a ChangeSelf.
// Errors: CallTooLargeError (kUserData) when it does not pass.
Result<void, CallTooLargeError> check_own_user_data_fits_frame(size_t packed_bytes,
                                                               SealOverhead overhead);

}  // namespace varn::client
