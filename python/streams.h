// The async iterators over a room's incoming datagrams and events:
// KavoDatagramStream, KavoRpcStream and KavoSocketStream. Rooms make them; every stream object
// of one room and kind shares the room's receiving end, so each item goes to
// exactly one __anext__.
#pragma once

#include <memory>
#include <string>

#include "python/bridge/stream.h"
#include "python/class.h"
#include "python/records.h"
#include "python/socket.h"

namespace kavo::py {

struct DatagramStream {
  std::shared_ptr<bridge::StreamState<Datagram>> state;
};

// Items are events as MessagePack values with a JSON form, turned into the
// dicts of their JSON texts when delivered (server_event_to_py).
struct RpcStream {
  std::shared_ptr<bridge::StreamState<varn::client::QueuedEvent>> state;
};

struct SocketStream {
  std::shared_ptr<bridge::StreamState<SocketMessage>> state;
};

template <>
struct PyClass<DatagramStream> {
  static const ClassDef& def();
};
template <>
struct PyClass<RpcStream> {
  static const ClassDef& def();
};
template <>
struct PyClass<SocketStream> {
  static const ClassDef& def();
};

}  // namespace kavo::py
