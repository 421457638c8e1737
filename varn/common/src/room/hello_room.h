// The room hello: the first value a client writes on the room stream.
//
// Written as the one-entry map {"Room": {...}} whose record holds the token
// and, when they are not empty, the room id, the own user data, the join
// parameters, channel masks, positions and platform identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/position.h"
#include "varn/common/src/room/channel_mask.h"
#include "varn/common/src/room/parameters.h"
#include "varn/common/src/room/user_data.h"

namespace varn {

struct HelloRoom {
  // Access token for the room server, normally a JWT.
  std::string token;
  // The room to join; a present empty name is sent as such.
  std::optional<std::string> room_id = std::nullopt;
  // The own peer's user data. The room sends it packed (Binary); Binary data
  // of zero bytes is left out of the hello.
  UserData user_data{};
  ParameterMap parameters{};
  ChannelMaskList channel_masks{};
  std::vector<Position> positions{};
  // Names of the client platform and libraries, in order.
  std::vector<std::string> platform_identifiers{};

  friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

// Appends the record in the writer's record form, leaving out every field
// after the token that is absent or empty. Failures stay in the writer's
// status.
void encode_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out);

// Appends 0x81, the variant name "Room" as str, then the record.
void encode_bidi_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out);

}  // namespace varn
