// KavoRoom: the Python handle of one room of a connection pool. Its
// methods queue work for the room's worker and return at once; events
// come back through the room's streams and joined().
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "oru/src/crypto/binding_registry.h"
#include "python/bridge/bodies.h"
#include "python/bridge/stream.h"
#include "python/cipher.h"
#include "python/class.h"
#include "python/error.h"
#include "python/records.h"
#include "python/socket.h"
#include "varn/base/src/json/value.h"
#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/room/channel_mask.h"
#include "varn/common/src/room/hello_room.h"
#include "varn/common/src/runtime/watch.h"

namespace kavo::py {

// The cipher a room was joined with: its binding and the registry entry
// through which the binding reaches the room.
struct RoomCipher {
  uint64_t binding_id = 0;
  oru::crypto::SharedBinding binding;
  std::shared_ptr<oru::crypto::RoomLink> link;
};

struct Room {
  Room(varn::client::RoomHandle handle, std::shared_ptr<varn::client::SocketTable> socket_table,
       varn::runtime::WatchReceiver<bridge::JoinState> join_state,
       std::shared_ptr<bridge::StreamState<Datagram>> datagrams,
       std::shared_ptr<bridge::StreamState<varn::client::QueuedEvent>> rpcs,
       std::shared_ptr<bridge::StreamState<SocketMessage>> sockets,
       std::optional<RoomCipher> cipher)
      : handle(std::move(handle)),
        socket_table(std::move(socket_table)),
        join_state(std::move(join_state)),
        datagrams(std::move(datagrams)),
        rpcs(std::move(rpcs)),
        sockets(std::move(sockets)),
        cipher(std::move(cipher)) {}
  Room(Room&& other) noexcept
      : handle(std::move(other.handle)),
        socket_table(std::move(other.socket_table)),
        join_state(std::move(other.join_state)),
        datagrams(std::move(other.datagrams)),
        rpcs(std::move(other.rpcs)),
        sockets(std::move(other.sockets)),
        cipher(std::move(other.cipher)),
        released(std::move(other.released)),
        next_socket_port(other.next_socket_port.load()) {}
  Room& operator=(Room&&) = delete;
  // Releasing the room object closes the room; streams taken from it end
  // once its worker has ended.
  ~Room() {
    if (released) released->store(true);
    if (cipher && cipher->link) oru::crypto::unregister_cipher_binding(cipher->binding_id);
    if (handle) handle->close();
  }

  varn::client::RoomHandle handle;
  // The room's sockets; held here beside the record, which it keeps too.
  std::shared_ptr<varn::client::SocketTable> socket_table;
  varn::runtime::WatchReceiver<bridge::JoinState> join_state;
  std::shared_ptr<bridge::StreamState<Datagram>> datagrams;
  std::shared_ptr<bridge::StreamState<varn::client::QueuedEvent>> rpcs;
  std::shared_ptr<bridge::StreamState<SocketMessage>> sockets;
  std::optional<RoomCipher> cipher;  // the room was joined with a KavoCipher
  // Shared with the room's joined() awaitables and its event sink, set
  // before the room closes.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  // The port of the next socket; ports are never reused within a room.
  mutable std::atomic<uint32_t> next_socket_port{1};
};

// The [peer id, mask] pairs of a dict of channel masks, in its order.
// Errors: the integer conversions' (OverflowError out of range, TypeError
// for a non-int).
PyResult<varn::ChannelMaskList> channel_mask_pairs(PyObject* masks);

// Builds the room's streams, join state and event sink and starts the room
// on `pool` (no network traffic happens here). With a cipher, binds it to
// the room first. Errors: those of bind_cipher_to_room.
PyResult<Room> room_start(const std::shared_ptr<varn::client::ConnectionPool>& pool,
                          varn::http::Url gateway, varn::HelloRoom hello,
                          std::shared_ptr<CipherInner> cipher);

template <>
struct PyClass<Room> {
  static const ClassDef& def();
};

}  // namespace kavo::py
