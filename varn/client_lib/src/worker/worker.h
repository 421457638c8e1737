// The room worker: the one task per room that keeps it joined. It connects
// with backoff, pumps the connection while it lives, turns the binding's
// commands into calls, reconnects after losses, gives up by the rules, and
// reports the room's status through its downstream.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/runtime/channel.h"

namespace varn::client {

struct WorkerArgs {
  std::weak_ptr<RoomShared> room;
  std::shared_ptr<SocketTable> sockets;
  runtime::Receiver<RoomCommand> commands;
  std::unique_ptr<RoomFilter> filter;
};

// Runs on the pool thread until the room ends: closed by the binding
// ("room closed by user request"), abandoned by it ("room has been
// abandoned"), or given up (the last connect failure's text). It then
// reports the status closed with that text, refuses further commands and
// lets go of the room's event handler, so the binding's streams end. A
// worker dropped with its pool's runtime lets go of the handler too.
//
// Give-up rules: before the room was ever connected, at the first
// authorization failure or after three failed attempts; after that, at
// the third authorization failure since the last successful connect.
asio::awaitable<void> run_room_worker(WorkerArgs args);

}  // namespace varn::client
