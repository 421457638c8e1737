/*
 * Binds the native Socket and SocketMessage records to the Python classes KavoSocket and
 * KavoSocketMessage. Each accessor reads through the shared PeerSocket handle, so all Python
 * objects holding one handle see the same live state. The member tables pair these accessors with
 * argument specs and docstrings. Each def() builds its class definition on the first call and
 * returns that same definition afterwards. A failed send reaches Python as a KavoError.
 */
#include "python/socket.h"

#include <string>

#include "python/bind.h"
#include "python/error.h"
#include "python/records.h"

namespace kavo::py {
namespace {

uint32_t socket_id(const Socket& socket) {
  return socket.handle->id();
}

uint32_t socket_remote_peer_id(const Socket& socket) {
  return socket.handle->remote_peer_id();
}

// A snapshot taken at call time: each read of info asks the handle again. The kind is cast by
// numeric value, so SocketType must keep the same numbering as the client's socket kind.
SocketInfo socket_info(const Socket& socket) {
  varn::client::SocketInfo info = socket.handle->info();
  return SocketInfo{info.unsent_bytes,
                    info.remote_peer_id,
                    info.priority,
                    info.label,
                    static_cast<SocketType>(info.kind),
                    info.is_inbound};
}

// A failed send becomes a pending KavoError through kavo_error and varn::Fail; a successful one
// returns an empty result.
PyResult<void> socket_send(const Socket& socket, BytesView data) {
  auto sent = socket.handle->send(data.bytes);
  if (!sent) return varn::Fail(kavo_error(sent.error()));
  return {};
}

void socket_close(const Socket& socket) {
  socket.handle->close();
}

// The kind is printed as its integer, not its name, and inbound as lowercase text, e.g.
// "KavoSocket(id=3, remote_peer_id=7, kind=0, inbound=false)".
std::string socket_repr(const Socket& socket) {
  const auto& handle = *socket.handle;
  return "KavoSocket(id=" + std::to_string(handle.id()) +
         ", remote_peer_id=" + std::to_string(handle.remote_peer_id()) +
         ", kind=" + std::to_string(static_cast<int>(handle.kind())) +
         ", inbound=" + (handle.is_inbound() ? "true" : "false") + ")";
}

// The new Socket shares the message's handle, so the returned KavoSocket acts on the same socket
// as any other object holding it; the message's unread share is not carried over.
Socket message_socket(const SocketMessage& message) {
  return Socket{message.socket};
}

// len is the payload size in bytes; the payload itself is never printed.
std::string message_repr(const SocketMessage& message) {
  return "KavoSocketMessage(socket_id=" + std::to_string(message.socket->id()) +
         ", peer_id=" + std::to_string(message.socket->remote_peer_id()) +
         ", len=" + std::to_string(message.data.size()) + ")";
}

constexpr ArgumentSpec kSend{"KavoSocket", "send", {"data"}};
constexpr ArgumentSpec kClose{"KavoSocket", "close"};

// The stub generator writes these members in this order, and their docstrings go into the type
// stubs as well.
const Member kSocketMembers[] = {
    readonly<&socket_id>("id", "Identifier of the socket, stable for its lifetime."),
    readonly<&socket_remote_peer_id>("remote_peer_id", "The peer on the other end."),
    readonly<&socket_info>("info", "Current state of the socket."),
    method<&socket_send, kSend>(
        "Send one message. Never waits for the network.\n"
        "\n"
        "Raises KavoError \"socket closed\" once the socket is closed or its room has\n"
        "reconnected, and \"message can be at most N bytes long\" above the socket's limit."),
    method<&socket_close, kClose>(
        "Stop sending: queued messages still go out, and send raises KavoError \"socket\n"
        "closed\" from now on. The remote peer is not told. On a reliable socket it opened,\n"
        "its stream is stopped: what it still sends is lost, and its socket fails (its first\n"
        "send after the stop raises \"socket closed\"). On an unreliable socket, and on one\n"
        "this side opened, what it sends still arrives on sockets()."),
    repr<&socket_repr>(),
};

const Member kSocketMessageMembers[] = {
    readonly<&message_socket>("socket", "The socket the message arrived on"),
    readonly<&SocketMessage::data>("data", "The message payload."),
    repr<&message_repr>(),
};

constexpr const char kSocketDoc[] =
    "A socket to one remote peer.\n"
    "\n"
    "Sockets are bound to the connection they were opened on. After a reconnect, sending fails "
    "and\na new socket has to be created.";

constexpr const char kSocketMessageDoc[] =
    "A message received on a socket.\n"
    "\n"
    "The first message on a socket the remote peer opened is also how that socket shows up.";

}  // namespace

// A function-local static: built once on the first call, and the same ClassDef is returned to
// every caller.
const ClassDef& PyClass<Socket>::def() {
  static const ClassDef def =
      class_def<Socket>("kavo_voice.KavoSocket", kSocketDoc, kSocketMembers);
  return def;
}

const ClassDef& PyClass<SocketMessage>::def() {
  static const ClassDef def = class_def<SocketMessage>("kavo_voice.KavoSocketMessage",
                                                       kSocketMessageDoc, kSocketMessageMembers);
  return def;
}

}  // namespace kavo::py
