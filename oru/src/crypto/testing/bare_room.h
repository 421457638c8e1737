// A room record and its socket table with no pool, worker or program behind
// them: what the cipher's tests and benchmarks pass server events through.
#pragma once

#include <memory>
#include <optional>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"

namespace oru::crypto::testing {

class DroppedEvents final : public varn::client::RoomEventHandler {
 public:
  void handle(varn::client::RoomEvent) override {}
};

inline std::shared_ptr<varn::client::RoomShared> bare_room() {
  auto [sender, receiver] = varn::runtime::make_channel<varn::client::RoomCommand>();
  return std::make_shared<varn::client::RoomShared>(
      1, std::weak_ptr<varn::client::ConnectionPool>(), std::nullopt, varn::HelloRoom{},
      std::make_shared<varn::client::Downstream>(std::make_shared<DroppedEvents>()),
      std::move(sender));
}

// The room's socket table, which keeps the members its events name.
inline std::shared_ptr<varn::client::SocketTable> bare_sockets(
    const std::shared_ptr<varn::client::RoomShared>& room) {
  return std::make_shared<varn::client::SocketTable>(room);
}

}  // namespace oru::crypto::testing
