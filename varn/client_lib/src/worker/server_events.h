// Server events on their way from the room stream to the binding: read,
// passed through the room filter by event name, and handed on as
// MessagePack with a JSON form.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"

namespace varn::client {

// Checks that one frame of the room stream is a MessagePack value of at most
// 1024 levels (walking it, with no tree of its values) and, unless
// filter_server_event drops it, delivers it to the room's downstream,
// counted in the room's unread events. Errors: kDecode when the frame is no
// such value; everything else is delivered or dropped here.
Result<void, RoomError> deliver_server_event(RoomFilter& filter,
                                             const std::weak_ptr<RoomShared>& room,
                                             const std::weak_ptr<SocketTable>& sockets,
                                             std::span<const uint8_t> frame);

// One event as it is delivered, with its facts (see ServerMessage), or none
// to drop it. `event` must be exactly one MessagePack value of at most 1024
// levels.
//
// Only a map whose first entry has a text key and a map payload is an
// event. That first entry alone decides what the event is and is
// delivered; further entries are removed, logged at most once a second.
//
// The events the room acts on are the rows of its event table
// (event_table.h): Joined, PeerJoined, PeerChanged, PeerLeft,
// MessageReceived and NewReconnectToken. Such an event whose payload
// repeats a key its row lists is dropped before anything acts on it,
// logged and counted (RoomShared::repeated_key_events). Otherwise its
// handler reads the fields it acts on from the bytes:
// - the connection's first Joined records the room id and the own peer id
//   (0 unless a u32); a later Joined passes untouched;
// - NewReconnectToken records the token;
// - PeerJoined and PeerLeft keep the room's members (SocketTable::add_member);
// - PeerJoined, PeerChanged and MessageReceived pass user data and messages
//   through the filter, whose output appears as the value it encodes when
//   it is one MessagePack value (see bin_header_unless_value); the filter
//   is told which PeerJoined events list the peers already in the room
//   (those after the connection's first Joined until a PeerChanged,
//   PeerLeft or MessageReceived; see PeerNews).
// A handler that fails drops the event with a log. Any other event passes
// untouched.
//
// The event is delivered only with a JSON form (every map key has one),
// which is how the program gets it.
std::optional<ServerMessage> filter_server_event(RoomFilter& filter,
                                                 const std::weak_ptr<RoomShared>& room,
                                                 const std::weak_ptr<SocketTable>& sockets,
                                                 std::span<const uint8_t> event);

}  // namespace varn::client
