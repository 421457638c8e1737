#include "varn/client_lib/src/room/testing/room_record.h"

namespace varn::client::testing {

RoomRecord::RoomRecord(HelloRoom hello) {
  auto [sender, receiver] = runtime::make_channel<RoomCommand>();
  commands.emplace(std::move(receiver));
  room = std::make_shared<RoomShared>(1, std::weak_ptr<ConnectionPool>(), std::nullopt,
                                      std::move(hello), std::make_shared<Downstream>(handler),
                                      std::move(sender));
  sockets = std::make_shared<SocketTable>(room);
}

}  // namespace varn::client::testing
