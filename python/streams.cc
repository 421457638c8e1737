#include "python/streams.h"

#include "python/bind.h"
#include "python/event_convert.h"

namespace kavo::py {
namespace {

PyResult<Ref> next_datagram(const DatagramStream& stream) {
  return take_result(bridge::spawn_stream_anext(stream.state, [](Datagram datagram) -> PyObject* {
    return wrap(std::move(datagram)).release();
  }));
}

// An event counts as unread until it is the program's: its share of the
// room's unread events goes with the item, and the room stream's reader may
// go on.
PyResult<Ref> next_rpc(const RpcStream& stream) {
  return take_result(
      bridge::spawn_stream_anext(stream.state, [](varn::client::QueuedEvent queued) -> PyObject* {
        PyResult<Ref> event = server_event_to_py(queued.event);
        if (!event) {
          std::move(event.error()).raise();
          return nullptr;
        }
        return event->release();
      }));
}

// Taking a message off the stream is reading it: its socket's readers may
// go on.
PyResult<Ref> next_socket_message(const SocketStream& stream) {
  return take_result(
      bridge::spawn_stream_anext(stream.state, [](SocketMessage message) -> PyObject* {
        message.unread.reset();
        return wrap(std::move(message)).release();
      }));
}

const Member kDatagramStreamMembers[] = {
    aiter_self<DatagramStream>(),
    slot<Py_am_anext, &next_datagram>("typing.Awaitable[KavoDatagram]"),
};

const Member kRpcStreamMembers[] = {
    aiter_self<RpcStream>(),
    slot<Py_am_anext, &next_rpc>("typing.Awaitable[KavoEvent]"),
};

const Member kSocketStreamMembers[] = {
    aiter_self<SocketStream>(),
    slot<Py_am_anext, &next_socket_message>("typing.Awaitable[KavoSocketMessage]"),
};

}  // namespace

const ClassDef& PyClass<SocketStream>::def() {
  static const ClassDef def = class_def<SocketStream>(
      "kavo_voice.KavoSocketStream", "Async iterator over incoming socket messages.",
      kSocketStreamMembers);
  return def;
}

const ClassDef& PyClass<DatagramStream>::def() {
  static const ClassDef def =
      class_def<DatagramStream>("kavo_voice.KavoDatagramStream",
                                "Async iterator over incoming datagrams.", kDatagramStreamMembers);
  return def;
}

const ClassDef& PyClass<RpcStream>::def() {
  static const ClassDef def = class_def<RpcStream>(
      "kavo_voice.KavoRpcStream",
      "Async iterator over incoming RPCs, each a dict with the event name as its only key.",
      kRpcStreamMembers);
  return def;
}

}  // namespace kavo::py
