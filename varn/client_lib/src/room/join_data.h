// The room's join data as the worker uses it: what each hello carries, the
// connect options hidden among the parameters, and the preparation of the
// calls that change it.
#pragma once

#include <memory>
#include <optional>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/room/call.h"
#include "varn/common/src/room/parameters.h"

namespace varn::client {

// The own user data as it leaves: packed bytes through the filter's
// outgoing operation. The stored value is never replaced by the result.
// Errors: kUnpackedUserData for a structured value, kFilterRejectedUserData
// when the filter refuses.
Result<Bytes, RoomError> transform_own_user_data(RoomFilter& filter, const UserData& user_data);

// Prepares a connect attempt, under the join-data lock: drops every channel
// mask for a particular peer (peer ids do not survive a connection; the
// peer-0 default stays) and returns the own user data as the attempt's
// hello carries it, through the filter for each attempt (a cipher seals
// each connection's hello under a key of its own). Errors:
// kUserDataTooLarge when its relayed PeerJoined, or a ChangeSelf that sends
// it again, could pass the room stream's limit
// (check_own_user_data_fits_frame); those of transform_own_user_data.
Result<Bytes, RoomError> prepare_connect_attempt(RoomShared& room, RoomFilter& filter);

// The options of the join parameters' "__internal" entry; none when it is
// absent or does not decode (then both certificate checks stay on).
std::optional<ConnectOptions> read_room_connect_options(RoomShared& room);

// A copy of the join data as the room hello: without the "__internal"
// parameter, and with `user_data` (this attempt's transformed bytes) in place
// of the stored own user data.
HelloRoom snapshot_room_join_data(RoomShared& room, Bytes user_data);

// Makes a parsed call ready to send and records what it changes in the join
// data: SetChannelMasks updates the stored default mask (peer 0);
// ChangeSelf stores its user data packed and sends it transformed;
// SendMessage sends its message packed and transformed. Ping is unchanged.
// Errors: kAbandoned when the room is gone; kEncode "packing user value";
// kFilterRejectedUserData when the filter refuses the user data or the
// message (the call is then dropped).
Result<Call, RoomError> prepare_outgoing_call(RoomFilter& filter,
                                              const std::weak_ptr<RoomShared>& room, Call call);

}  // namespace varn::client
