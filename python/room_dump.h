// KavoRoom.dump(): a snapshot of a room for debugging, as a dict.
#pragma once

#include "oru/src/crypto/room_binding.h"
#include "python/bridge/bodies.h"
#include "python/error.h"
#include "python/ref.h"
#include "varn/base/src/json/value.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/room/hello_room.h"

namespace kavo::py {

// The hello as JSON: "token", then each other field when it is not empty:
// "room_id", "user_data" (bytes as an array of numbers), "parameters",
// "channel_masks" ([peer id, mask] pairs), "positions" ({"x": {"bits": n},
// ..., "channel": c}), "platform_identifiers".
varn::json::JsonValue join_parameters(const varn::HelloRoom& hello);

// The dump: "cipher", "dropped_datagrams" (the voice datagrams the room's
// queue dropped unread, given here, plus its socket datagrams dropped
// unread), "gateway", "hello" (its token "<redacted>"), "id", "is_closed",
// "join" ("pending", "joined" or "failed: " + the reason), "own_peer_id",
// "refused_sockets" (sockets peers opened that the room did not take),
// "repeated_key_events" (server events dropped for repeating a key the room
// reads), "server_address", and "unopened_datagrams" and "unopened_messages"
// (peers' sealed datagrams and messages that no key of the room's cipher
// opened for their sender; 0 without a cipher), every object's keys
// ascending.
PyResult<Ref> dump_room(const varn::client::RoomShared& room,
                        const varn::client::SocketTable& sockets, const bridge::JoinState& join,
                        const oru::crypto::LockedBinding* cipher, uint64_t dropped_datagrams);

}  // namespace kavo::py
