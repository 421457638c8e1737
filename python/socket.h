// KavoSocket and KavoSocketMessage: a program's view of a peer socket of a
// room and of a message received on one. Both hold the room client's
// shared socket; several objects may share one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "python/class.h"
#include "varn/client_lib/src/socket/peer_socket.h"

namespace kavo::py {

struct Socket {
  std::shared_ptr<varn::client::PeerSocket> handle;
};

struct SocketMessage {
  std::shared_ptr<varn::client::PeerSocket> socket;
  std::vector<uint8_t> data;
  // Counts the message as unread (holding its socket's readers back) while
  // it waits on the socket stream; let go as the program takes it.
  std::shared_ptr<varn::client::UnreadBytes::Share> unread;
};

template <>
struct PyClass<Socket> {
  static const ClassDef& def();
};
template <>
struct PyClass<SocketMessage> {
  static const ClassDef& def();
};

}  // namespace kavo::py
