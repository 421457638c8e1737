// The binding's side of a room's events: keeps the join state and feeds
// the room's call and datagram streams. Runs on the pool thread and never
// touches Python.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "oru/src/crypto/room_binding.h"
#include "python/bridge/bodies.h"
#include "python/records.h"
#include "python/socket.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/runtime/watch.h"

namespace kavo::py {

class RoomEventSink final : public varn::client::RoomEventHandler {
 public:
  RoomEventSink(varn::runtime::WatchSender<bridge::JoinState> join_state,
                varn::runtime::Sender<Datagram> datagrams,
                varn::runtime::Sender<varn::client::QueuedEvent> rpcs,
                varn::runtime::Sender<SocketMessage> sockets,
                oru::crypto::SharedBinding cipher = nullptr,
                std::shared_ptr<const std::atomic<bool>> room_released = nullptr)
      : join_state_(std::move(join_state)),
        datagrams_(std::move(datagrams)),
        rpcs_(std::make_shared<varn::runtime::Sender<varn::client::QueuedEvent>>(std::move(rpcs))),
        sockets_(std::move(sockets)),
        cipher_(std::move(cipher)),
        room_released_(std::move(room_released)) {}

  // Status changes set the join state (joining: pending again; closed:
  // failed with the message, "room closed" when it is empty, and whether a
  // "Joined" came before) and reach the
  // call stream as {"RoomStatusChanged": {"message": ..., "status": ...}};
  // the close of a room whose object the program released does neither.
  // Server events reach it as they are, each with its share of the room's
  // unread events; one the room read as joined
  // (ServerMessage::joined) makes the room joined. Datagrams reach the
  // datagram stream, socket messages the socket stream. With a cipher,
  // "Joined" names the own peer id to it, peers that leave make it forget
  // their keys, and datagrams are opened, those that do not open being
  // dropped. (The room's filter, not the sink, tells the cipher where each
  // connection begins and ends.)
  void handle(varn::client::RoomEvent event) override;

  // The call stream's sender, for others that put texts on it while this
  // sink lives (a cipher's republished user data); the stream ends once the
  // sink is gone.
  std::weak_ptr<varn::runtime::Sender<varn::client::QueuedEvent>> rpc_sender() const {
    return rpcs_;
  }

 private:
  varn::runtime::WatchSender<bridge::JoinState> join_state_;
  varn::runtime::Sender<Datagram> datagrams_;
  std::shared_ptr<varn::runtime::Sender<varn::client::QueuedEvent>> rpcs_;
  varn::runtime::Sender<SocketMessage> sockets_;
  oru::crypto::SharedBinding cipher_;
  bool was_joined_ = false;  // a "Joined" event came, on any connection
  // Set once the program let go of the room object, whose release closes
  // the room: the streams it kept then end with nothing more, whether or
  // not the worker still reaches the sink to report the close.
  std::shared_ptr<const std::atomic<bool>> room_released_;
};

// {"RoomStatusChanged":{"message":...,"status":"joining"|"joined"|"closed"}}
// as MessagePack, the form of every event on the call stream.
std::vector<uint8_t> room_status_event(const varn::client::StatusChanged& status);

}  // namespace kavo::py
