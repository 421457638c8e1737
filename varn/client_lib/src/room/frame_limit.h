// The longest value of the room stream, in either direction.
#pragma once

#include <cstddef>

namespace varn::client {

// The longest value on the room stream. The server's longer ones end the
// stream as soon as their headers show it, before the bytes are held: no
// event of a room comes near this, and a server must not be able to make
// the client hold gigabytes. Every client holds the server to it, so a call
// longer than this, once relayed, would end the connection of every peer it
// reaches: such a call is refused where the program makes it.
inline constexpr size_t kMaxRoomFrameBytes = size_t{16} << 20;

}  // namespace varn::client
