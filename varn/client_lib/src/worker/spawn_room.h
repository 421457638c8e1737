// Creating a room and starting its worker.
#pragma once

#include <memory>
#include <optional>

#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/room/hello_room.h"

namespace varn::client {

// A started room as its holder keeps it: the record, which the worker
// holds weakly (the room ends when it is let go), and its socket table,
// which the worker holds too.
struct SpawnedRoom {
  RoomHandle room;
  std::shared_ptr<SocketTable> sockets;
};

// Creates the room record with a fresh id (its positions sorted by channel,
// the last one given per channel kept) and its socket table, and spawns its
// worker onto the pool's thread; returns at once, before any network
// traffic. When the pool's runtime has already ended the worker cannot
// start: the room's event handler is let go at once, so the binding's
// streams end.
SpawnedRoom spawn_room(const std::shared_ptr<ConnectionPool>& pool,
                       std::optional<http::Url> gateway, HelloRoom hello,
                       std::unique_ptr<RoomFilter> filter,
                       std::shared_ptr<RoomEventHandler> handler);

}  // namespace varn::client
