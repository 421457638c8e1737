// One connect attempt of a room: make sure the room holds a token the room
// server takes, then open the room on a fresh connection within 5 seconds.
// Counts what the worker's give-up rules need.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/connection_pool/room_open.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/room/parameters.h"
#include "varn/common/src/token/token.h"

namespace varn::client {

// The room open's time limit (the token checks before it have none).
inline constexpr std::chrono::milliseconds kRoomOpenTimeLimit{5000};
// After this many room-server attempts in a row with a token the gateway
// also takes, the next attempt asks the gateway again.
inline constexpr uint64_t kDirectAttemptsBeforeGateway = 3;

// One per room worker, for the worker's whole life.
struct ConnectState {
  // Attempts since the last successful connect, raised at the start of each.
  uint64_t attempts = 0;
  // Room-server attempts since the last token from the gateway or the last
  // successful connect.
  uint64_t room_server_attempts = 0;
  // Authorization failures since the last successful connect; other
  // failures between them do not reset the count.
  uint64_t authorization_failures = 0;
  // Read from the join parameters before each cycle of attempts.
  std::optional<ConnectOptions> options;
  // Whether the room has warned that its gateway address is plain http://.
  bool warned_plain_gateway = false;
};

// A failed attempt: the text the room reports, and the counters as they
// stood when it failed.
struct ConnectFailure {
  std::string message;
  uint64_t attempts = 0;
  uint64_t authorization_failures = 0;
};

// Whether a token goes straight to the room server: its audience holds
// "sfu", it names the server's address, and it has not yet had three
// room-server attempts in a row while the gateway would take it too.
bool connects_directly(const token::Claims& claims, uint64_t room_server_attempts);

// One attempt with the room's current token and join data; `user_data` is
// the own user data as this attempt's hello carries it. A token that cannot go
// to the room server directly is exchanged at the room's gateway, once per
// attempt; the gateway's token replaces the room's token as soon as it
// decodes. Failures: "invalid initial token: " and the token's decoding
// error; "token got rejected: " and why the token can go neither to the
// room server ("the token names no room server address (adr)", ...) nor to
// the gateway ("its audience has no gateway", "the room has no gateway
// address"), or why a gateway token still cannot go direct; the gateway
// error's text; "gateway returned invalid token: " and the decoding error;
// "received similar token"; "closed" (the pool is gone); "connect timeout:
// <host>:<port> did not open the room within 5 s (attempt <n>)", followed
// by "; the kernel reported the port unreachable (ICMP)" when it did; and
// the room open's error texts (OpenRoomError). Texts name claims, never
// the token. A successful attempt sets every counter to 0. It can be
// abandoned at any await, the gateway request included; counter changes
// and a stored token stay.
asio::awaitable<Result<OpenedRoom, ConnectFailure>> connect_room(ConnectState& state,
                                                                 std::shared_ptr<RoomShared> room,
                                                                 Bytes user_data);

}  // namespace varn::client
