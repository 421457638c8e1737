// The longest value of the room stream, in either direction, and what a
// call leaves of it for the server's relay.
#pragma once

#include <cstddef>

namespace varn::client {

// The longest value on the room stream. The server's longer ones end the
// stream as soon as their headers show it, before the bytes are held: no
// event of a room comes near this, and a server must not be able to make
// the client hold gigabytes. Every client holds the server to it, so a call
// whose relayed event is longer than this would end the connection of every
// peer it reaches: such a call is refused where the program makes it.
inline constexpr size_t kMaxRoomFrameBytes = size_t{16} << 20;

// What a call leaves of kMaxRoomFrameBytes for the server's relay. The peers
// get the call's user data, tags, parameters or message inside the
// server's event, not the call: the event's envelope replaces the call's,
// and the longest is MessageReceived's, 46 bytes before the message's bin
// (a one-entry map, "MessageReceived", a two-entry map, "sender_peer_id",
// the id as uint 32, "message"). A SendMessage to every peer has 32 bytes
// before it, so the relayed event is 14 bytes longer than the call.
// PeerChanged adds the same 14 to a ChangeSelf (a peer id, a longer name),
// and PeerJoined 13 to user data as a ChangeSelf of it alone carries it.
// 64 holds them with room for a server that writes its envelope in wider
// forms.
inline constexpr size_t kRelayMarginBytes = 64;

}  // namespace varn::client
