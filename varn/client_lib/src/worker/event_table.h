// The server events the room acts on, one row each: the event's name, its
// handler, and every payload key that handler reads or rewrites. Dispatch
// finds an event's row by its name, and the rule against repeated keys
// takes its keys from the row, so a handler can read no key the rule does
// not guard (EventBytes::field refuses any other).
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"

namespace varn::client {

// Why a handler drops its event (logged, never shown).
struct Dropped {
  std::string_view reason;
};
// What a handler makes of its event: the bytes to deliver when it rewrote
// them (an empty vector: the event as it came).
using Handled = Result<std::vector<uint8_t>, Dropped>;

// What a handler acts on besides its event.
struct EventContext {
  RoomFilter& filter;
  const std::weak_ptr<RoomShared>& room;
  const std::weak_ptr<SocketTable>& sockets;  // its members
  // Whether the event belongs to the listing of the peers already in the
  // room that follows the connection's first Joined.
  bool listed = false;
  // Whether the event is the connection's first Joined.
  bool first_joined = false;
  ServerMessage& message;  // takes the facts the handler finds for the binding
};

// What an event does to the listing of peers after the connection's first
// Joined: only an event that changes a peer or carries a peer's data ends
// it, so a server cannot end it where it likes with an event the room does
// not act on.
enum class PeerListing : uint8_t {
  kKeeps,      // changes nothing (also an event of no row)
  kEnds,       // PeerChanged, PeerLeft, MessageReceived
  kStarts,     // Joined: the connection's first starts it, a later one keeps
  kContinues,  // PeerJoined: listed while the listing lasts
};

struct RoomEventRow {
  std::string_view name;
  // Every payload key `handle` reads or rewrites, at most kMaxEventKeys.
  std::span<const std::string_view> keys;
  // Acts on an event parsed with `keys` whose payload repeats none of them.
  Handled (*handle)(EventContext& context, const EventBytes& event);
  PeerListing listing = PeerListing::kKeeps;
};

// The row of the event named `name`, or null for an event the room passes
// on untouched.
const RoomEventRow* room_event_row(std::string_view name);

// The keys of the event named `name`'s row (none without a row): what
// EventBytes::parse takes.
std::span<const std::string_view> room_event_keys(std::string_view name);

}  // namespace varn::client
