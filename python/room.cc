#include "python/room.h"

#include <algorithm>
#include <cstdint>

#include "oru/src/crypto/encryption.h"
#include "oru/src/crypto/room_binding.h"
#include "python/bind.h"
#include "python/bridge/converters.h"
#include "python/call_event_stubs.h"
#include "python/json_convert.h"
#include "python/room_dump.h"
#include "python/room_event_sink.h"
#include "python/streams.h"
#include "varn/base/src/json/writer.h"
#include "varn/client_lib/src/room/call_size.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/worker/datagrams.h"
#include "varn/client_lib/src/worker/spawn_room.h"
#include "varn/common/src/room/call.h"

namespace kavo::py {
namespace {

// Datagrams the program has not read yet: about five seconds of a busy room
// (sixteen talkers at 50 datagrams a second), a few MiB at most since a
// datagram fits one UDP packet. A program that reads late gets the newest
// voice; older datagrams are dropped and counted in dump().
constexpr size_t kUnreadDatagrams = 4096;

uint32_t room_id(const Room& room) {
  return room.handle->id();
}

std::optional<std::string> room_name(const Room& room) {
  return room.handle->room_id();
}

std::optional<std::string> room_customer(const Room& room) {
  bridge::JoinState state = room.join_state.get();
  if (auto* joined = std::get_if<bridge::Joined>(&state)) return joined->customer;
  return std::nullopt;
}

std::optional<uint32_t> room_own_peer_id(const Room& room) {
  return room.handle->own_peer_id();
}

// Statistics of the room's current connection; none while it connects.
std::optional<ConnectionStats> room_stats(const Room& room) {
  auto connection = room.handle->current_connection()->quic_connection();
  if (!connection) return std::nullopt;
  return connection_stats(connection->stats());
}

// After close() the room's end is the answer, also while the worker has
// yet to read the request and the state still says joined.
PyResult<Ref> joined(const Room& room) {
  return take_result(
      bridge::spawn_joined(room.join_state, room.released, room.handle->close_asked()));
}

// Queues `call` for the worker unless it is too long for the room stream
// as the worker will send it (sealed in a room with a cipher) and the
// server relays it. Such a call is refused here, where the program makes
// it: every end of the room stream holds values to that limit, so sent, it
// would be lost and end the connection of whoever it reached.
PyResult<void> send_call_that_fits(const Room& room, varn::Call call) {
  varn::client::SealOverhead overhead;
  if (room.cipher) overhead = oru::crypto::kCipherSealOverhead;
  if (auto fits = varn::client::check_call_fits_frame(call, overhead); !fits) {
    return varn::Fail(kavo_error(fits.error()));
  }
  room.handle->send_call(std::move(call));
  return {};
}

// The call is read here, once: a text that is no call, or a call too long
// for the room stream, is refused where the mistake is made instead of
// ending the connection, and the worker gets the call itself. It is read
// from its compact JSON text (object members in ascending key order) so
// that the reader's errors name their place in it.
PyResult<void> send_rpc(const Room& room, CheckedObject<kCallStubType> rpc) {
  auto value = json_from_py(rpc.object.get());
  if (!value) return varn::Fail(std::move(value).error());
  std::string text = varn::json::to_json(varn::json::sorted_unique(std::move(*value)));
  auto call = varn::parse_call_json({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (!call) {
    return varn::Fail(voice_error_to_py(VoiceError::invalid_rpc_format(call.error().to_string())));
  }
  return send_call_that_fits(room, std::move(*call));
}

// A joined room stamps its own peer id into datagrams built with sender 0
// and refuses those that name another; before the join they go as they
// are (and are dropped while no connection is up). One longer than the
// connection carries is refused with the longest the program may pass:
// what the stamp and the seal add comes off the connection's limit.
PyResult<void> send_datagram(const Room& room, BytesView data) {
  std::span<const uint8_t> bytes = data.bytes;
  std::optional<std::vector<uint8_t>> stamped;
  if (auto own = room.handle->own_peer_id()) {
    auto result = varn::client::stamp_own_peer_id(bytes, *own);
    if (!result) return varn::Fail(sender_mismatch_error(result.error().claimed, *own));
    stamped = std::move(*result);
    if (stamped) bytes = *stamped;
  }
  if (room.cipher) {
    std::lock_guard lock(room.cipher->binding->mutex);
    auto sealed = oru::crypto::encrypt_datagram(room.cipher->binding->binding, bytes);
    if (!sealed) {
      return varn::Fail(
          voice_error_to_py(VoiceError::crypto(std::string(to_string(sealed.error())))));
    }
    stamped = std::move(*sealed);
    bytes = *stamped;
  }
  auto sent = varn::client::send_room_datagram(*room.handle, bytes);
  if (!sent) {
    // What the room added may be negative: the stamp writes a sender 0
    // given in five bytes as the own id's one or two. Sizes are far below
    // 2^63, so the difference is exact in signed arithmetic.
    const auto given = static_cast<int64_t>(data.bytes.size());
    const int64_t added = static_cast<int64_t>(bytes.size()) - given;
    const int64_t limit = static_cast<int64_t>(sent.error().limit_bytes) - added;
    return varn::Fail(kavo_error(varn::client::DatagramTooLarge{
        data.bytes.size(), static_cast<size_t>(std::max<int64_t>(limit, 0))}));
  }
  return {};
}

PyResult<void> set_channel_masks(const Room& room, Dict masks, Default<bool, true> reset) {
  auto pairs = channel_mask_pairs(masks.object.get());
  if (!pairs) return varn::Fail(std::move(pairs).error());
  // A pair takes up to 15 bytes: about 1.1 million pass the room stream's limit.
  return send_call_that_fits(room, varn::SetChannelMasksCall{std::move(*pairs), reset.value});
}

void close(const Room& room) {
  room.handle->close();
}

void enter(const Room&) {}

void exit(const Room& room, Object, Object, Object) {
  room.handle->close();
}

RpcStream rpcs(const Room& room) {
  return RpcStream{room.rpcs};
}

DatagramStream datagrams(const Room& room) {
  return DatagramStream{room.datagrams};
}

SocketStream sockets(const Room& room) {
  return SocketStream{room.sockets};
}

// Reliable by default. Unreliable sockets write priority and label into
// every datagram as unsigned numbers, so negative ones are refused before
// a port is taken.
PyResult<Socket> create_socket(const Room& room, uint32_t remote_peer_id,
                               Default<SocketType, SocketType::kReliable> kind,
                               Default<int32_t, 0> priority, Default<int32_t, 0> label) {
  if (kind.value == SocketType::kUnreliable && (priority.value < 0 || label.value < 0)) {
    return varn::Fail(
        message_to_py_error("priority and label must not be negative for unreliable sockets"));
  }
  // Ports need 20 bits; the counter is not rolled back, so once they are
  // used up every later call fails the same way.
  uint32_t port = room.next_socket_port.fetch_add(1);
  if ((port & 0xFFF00000u) != 0) {
    return varn::Fail(message_to_py_error("no socket ports left on this room"));
  }
  // Waiting helps a room that connects, never one that has ended or was
  // asked to close (its worker may not have read the request yet, and its
  // connection still be up: a socket made now would lose what it sends).
  const bool ended = room.handle->close_asked() || room.handle->is_closed();
  std::shared_ptr<varn::client::PeerSocket> socket;
  if (!ended) {
    socket = varn::client::open_socket(*room.socket_table,
                                       static_cast<varn::client::SocketKind>(kind.value),
                                       remote_peer_id, port, priority.value, label.value);
  }
  if (!socket) {
    std::string text = "failed to create socket; the room is not connected";
    if (ended) text += ": " + to_string(VoiceError::room_closed());
    return varn::Fail(message_to_py_error(text));
  }
  return Socket{std::move(socket)};
}

PyResult<Ref> dump(const Room& room) {
  return dump_room(*room.handle, *room.socket_table, room.join_state.get(),
                   room.cipher ? room.cipher->binding.get() : nullptr, room.datagrams->dropped());
}

constexpr ArgumentSpec kJoined{"KavoRoom", "joined"};
constexpr ArgumentSpec kSendDatagram{"KavoRoom", "send_datagram", {"data"}};
constexpr ArgumentSpec kSendRpc{"KavoRoom", "send_rpc", {"rpc"}};
constexpr ArgumentSpec kSetChannelMasks{"KavoRoom", "set_channel_masks", {"masks", "reset"}};
constexpr ArgumentSpec kClose{"KavoRoom", "close"};
constexpr ArgumentSpec kRpcs{"KavoRoom", "rpcs"};
constexpr ArgumentSpec kDatagrams{"KavoRoom", "datagrams"};
constexpr ArgumentSpec kDump{"KavoRoom", "dump"};
constexpr ArgumentSpec kSockets{"KavoRoom", "sockets"};
constexpr ArgumentSpec kCreateSocket{
    "KavoRoom", "create_socket", {"remote_peer_id", "kind", "priority", "label"}};
constexpr ArgumentSpec kEnter{"KavoRoom", "__enter__"};
constexpr ArgumentSpec kExit{"KavoRoom", "__exit__", {"_exc_type", "_exc_val", "_exc_tb"}};

const Member kRoomMembers[] = {
    readonly<&room_id>("id", "Get the room's unique reference ID."),
    readonly<&room_name>("name",
                         "The room's name: the name it was joined with, else the one the server "
                         "reports; None while unknown."),
    readonly<&room_customer>("customer", "The customer reported by the join; None until joined."),
    readonly<&room_own_peer_id>("own_peer_id", "The own peer id; None until joined."),
    readonly<&room_stats>("stats",
                          "Statistics of the room's current connection; None while it is not "
                          "connected."),
    method<&joined, kJoined>(
        "Wait until the room is joined; returns (own_peer_id, room_id, customer).\n"
        "\n"
        "Raises KavoError \"failed to join room: ...\" when the room closes first, and \"room\n"
        "has been closed\" when it ended without reporting why.",
        "typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]"),
    method<&send_datagram, kSendDatagram>(
        "Send a media datagram (e.g. from KavoEncoder.pop()) to the room's other peers.\n"
        "\n"
        "Datagrams built with peer id 0 leave with the own peer id once the room is joined;\n"
        "raises KavoError when one names another sender, and \"datagram can be at most N bytes\n"
        "long (got M)\" for one longer than the connection carries (N: its datagram limit less\n"
        "what the room adds, about 1,400 bytes). Datagrams are unreliable: while the room\n"
        "connects, or when the connection's queue is full, they are dropped."),
    method<&send_rpc, kSendRpc>(
        "Send a call to the room server, e.g. {\"Ping\": {\"id\": 1}}.\n"
        "\n"
        "Raises KavoError \"invalid rpc format: ...\" when the object is not a call; calls made\n"
        "while the room is connecting are dropped."),
    method<&set_channel_masks, kSetChannelMasks>(
        "Set the channel masks per peer id (peer id 0: the default for all peers)."),
    method<&close, kClose>("Close the room. Does not wait."),
    method<&rpcs, kRpcs>("A stream of the room's server events and status "
                         "changes, each a dict."),
    method<&datagrams, kDatagrams>("A stream of incoming datagrams."),
    method<&sockets, kSockets>(
        "A stream of messages received on the room's sockets; a socket the remote peer\n"
        "opened shows up with its first message."),
    method<&create_socket, kCreateSocket>(
        "Open a socket to a peer of the room (KavoSocketType.Reliable by default).\n"
        "\n"
        "Raises KavoError \"failed to create socket; the room is not connected\" while the\n"
        "room has no connection (followed by \": room has been closed\" once the room has\n"
        "ended), and \"no socket ports left on this room\" once its ports are used up.\n"
        "Nothing is sent until the first message."),
    method<&dump, kDump>(
        "Dump the room state for debugging.\n\nMirrors what the C API's state dump reports for a "
        "room. The token inside the join\nparameters is redacted, everything else is verbatim.",
        "dict[str, typing.Any]"),
    method<&enter, kEnter>(
        "Returns None, not the room: write `with room:`, since `with pool.join_room(...) as\n"
        "room` binds None. The room is closed when the block is left."),
    method<&exit, kExit>("Close the room."),
};

constexpr const char kRoomDoc[] =
    "A room joined through KavoConnectionPool.join_room.\n"
    "\n"
    "The room connects, stays joined through connection losses and reports what happens on\n"
    "rpcs() as dicts, RoomStatusChanged included. Releasing the object closes the room.";

}  // namespace

PyResult<varn::ChannelMaskList> channel_mask_pairs(PyObject* masks) {
  // A key's or value's __index__ may change the dict and free the entries
  // being read: the walk reads a copy of the pairs, which owns them.
  Ref items = Ref::steal(PyDict_Items(masks));
  if (!items) return varn::Fail(PendingError::fetch());
  varn::ChannelMaskList pairs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    uint32_t peer_id = 0;
    uint64_t mask = 0;
    if (!Converter<uint32_t>::from_py(PyTuple_GET_ITEM(pair, 0), peer_id) ||
        !Converter<uint64_t>::from_py(PyTuple_GET_ITEM(pair, 1), mask)) {
      return varn::Fail(PendingError::fetch());
    }
    pairs.push_back({peer_id, varn::ChannelMask{mask}});
  }
  return pairs;
}

PyResult<Room> room_start(const std::shared_ptr<varn::client::ConnectionPool>& pool,
                          varn::http::Url gateway, varn::HelloRoom hello,
                          std::shared_ptr<CipherInner> cipher) {
  std::optional<RoomCipher> bound;
  if (cipher) {
    std::lock_guard lock(cipher->mutex);
    auto made = bind_cipher_to_room(*cipher);
    if (!made) return varn::Fail(std::move(made).error());
    bound = RoomCipher{made->binding_id, std::move(made->binding), nullptr};
  }
  auto [datagram_sender, datagram_receiver] =
      varn::runtime::make_channel<Datagram>(kUnreadDatagrams);
  auto [rpc_sender, rpc_receiver] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto [join_sender, join_receiver] =
      varn::runtime::make_watch<bridge::JoinState>(bridge::JoinPending{});
  std::unique_ptr<varn::client::RoomFilter> filter;
  if (bound) {
    filter = std::make_unique<oru::crypto::CipherRoomFilter>(bound->binding);
  } else {
    filter = std::make_unique<varn::client::PassThroughFilter>();
  }
  auto [socket_sender, socket_receiver] = varn::runtime::make_channel<SocketMessage>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<RoomEventSink>(
      std::move(join_sender), std::move(datagram_sender), std::move(rpc_sender),
      std::move(socket_sender), bound ? bound->binding : oru::crypto::SharedBinding(), released);
  std::weak_ptr<varn::runtime::Sender<varn::client::QueuedEvent>> link_sender = sink->rpc_sender();
  auto spawned = varn::client::spawn_room(pool, std::move(gateway), std::move(hello),
                                          std::move(filter), std::move(sink));
  if (bound) {
    bound->link = std::make_shared<oru::crypto::RoomLink>(
        oru::crypto::RoomLink{spawned.room, std::move(link_sender)});
    oru::crypto::register_cipher_binding(bound->binding_id, bound->link);
  }
  Room room(
      std::move(spawned.room), std::move(spawned.sockets), std::move(join_receiver),
      std::make_shared<bridge::StreamState<Datagram>>(std::move(datagram_receiver)),
      std::make_shared<bridge::StreamState<varn::client::QueuedEvent>>(std::move(rpc_receiver)),
      std::make_shared<bridge::StreamState<SocketMessage>>(std::move(socket_receiver)),
      std::move(bound));
  room.released = std::move(released);  // shared with the sink
  return room;
}

const ClassDef& PyClass<Room>::def() {
  static const ClassDef def = class_def<Room>("kavo_voice.KavoRoom", kRoomDoc, kRoomMembers);
  return def;
}

}  // namespace kavo::py
