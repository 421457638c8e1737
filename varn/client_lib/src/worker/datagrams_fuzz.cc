// Arbitrary bytes through a room's datagram paths: stamped, sent (which
// records own positions) and received. A stamped datagram must read as the
// same datagram with the own id as sender; the own positions must stay one
// per channel in channel order; a delivered datagram must be the input (a
// socket datagram may reach a socket instead, when its peer is in the room).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/client_lib/src/worker/datagrams.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/room_datagram.h"

namespace {

using varn::client::DatagramReceived;
using varn::client::RoomEvent;

constexpr uint32_t kOwnPeerId = 300;

// Malformed datagrams are logged; the fuzzer makes little else.
class QuietSink final : public varn::log::Sink {
 public:
  void write(varn::log::Record) override {}
};

class CheckingHandler final : public varn::client::RoomEventHandler {
 public:
  std::vector<uint8_t> expected;
  void handle(RoomEvent event) override {
    // Socket datagrams go to the room's sockets instead.
    if (std::holds_alternative<varn::client::SocketMessageReceived>(event)) return;
    const auto* datagram = std::get_if<DatagramReceived>(&event);
    if (datagram == nullptr || datagram->bytes != expected) std::abort();
  }
};

void check_stamp(std::span<const uint8_t> bytes) {
  auto stamped = varn::client::stamp_own_peer_id(bytes, kOwnPeerId);
  if (!stamped || !*stamped) return;
  const std::vector<uint8_t>& out = **stamped;
  auto room = varn::split_room_datagram(bytes);
  if (!room) std::abort();  // only whole datagrams are stamped
  const size_t prefix = room->prefix.size();
  if (!std::equal(bytes.begin(), bytes.begin() + prefix, out.begin())) std::abort();
  auto before = varn::decode_media_datagram_header(bytes.subspan(prefix));
  auto after = varn::decode_media_datagram_header(std::span(out).subspan(prefix));
  if (!before || !after || after->kind != before->kind) std::abort();
  if (after->header->peer_id != kOwnPeerId || after->header->positions != before->header->positions)
    std::abort();
  if (!std::equal(bytes.begin() + prefix + before->consumed, bytes.end(),
                  out.begin() + prefix + after->consumed, out.end()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    varn::log::set_sink(std::make_shared<QuietSink>(), varn::log::Level::kError);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> bytes(data, size);
  check_stamp(bytes);

  static auto handler = std::make_shared<CheckingHandler>();
  static auto room = [] {
    auto [commands, receiver] = varn::runtime::make_channel<varn::client::RoomCommand>();
    return std::make_shared<varn::client::RoomShared>(
        1, std::weak_ptr<varn::client::ConnectionPool>(), std::nullopt, varn::HelloRoom{},
        std::make_shared<varn::client::Downstream>(handler), std::move(commands));
  }();
  static auto sockets = [] {
    auto made = std::make_shared<varn::client::SocketTable>(room);
    // Peers whose socket datagrams reach sockets (others are refused).
    for (uint32_t peer_id = 1; peer_id < 256; ++peer_id) made->add_member(peer_id);
    return made;
  }();
  (void)varn::client::send_room_datagram(*room, bytes);
  {
    auto lock = room->lock_join_data();
    const auto& own = room->join_data().positions;
    for (size_t i = 1; i < own.size(); ++i) {
      if (own[i - 1].channel >= own[i].channel) std::abort();
    }
  }
  handler->expected.assign(bytes.begin(), bytes.end());
  varn::client::handle_room_datagram(room, sockets, handler->expected);
  return 0;
}
