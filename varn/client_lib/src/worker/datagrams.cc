#include "varn/client_lib/src/worker/datagrams.h"

#include <algorithm>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/socket/socket_routing.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/room_datagram.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::client {
namespace {

bool at_origin(const Position& position) {
  return position.x.bits == 0 && position.y.bits == 0 && position.z.bits == 0;
}

// The header whose positions a datagram carries: kinds 0 and 1, and
// unknown kinds whose header reads.
const DatagramHeader* header_of(const Result<DatagramHead, DatagramReadError>& head) {
  if (!head || head->kind == static_cast<uint8_t>(DatagramKind::kSocketData)) return nullptr;
  return head->header ? &*head->header : nullptr;
}

uint32_t stream_id_of(const MediaDatagram& datagram) {
  const auto* audio = std::get_if<AudioDatagram>(&datagram);
  return audio ? audio->audio.ssrc_id : 0;
}

// A malformed datagram is what a peer or the server sent: a flood of them
// must not flood the log.
void log_dropped(const RoomShared& room, const DatagramReadError& error) {
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("room.datagram_dropped",
              {{"room", room.id()}, {"reason", "invalid datagram (" + to_string(error) + ")"}},
              *line);
  }
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>, SenderMismatch> stamp_own_peer_id(
    std::span<const uint8_t> datagram, uint32_t own_peer_id) {
  const auto room = split_room_datagram(datagram);
  if (!room) return std::nullopt;
  auto head = decode_media_datagram_header(room->media);
  if (!head || head->kind > static_cast<uint8_t>(DatagramKind::kAudio)) return std::nullopt;
  const DatagramHeader& header = *head->header;
  if (header.peer_id == own_peer_id) return std::nullopt;
  if (header.peer_id != 0) return Fail(SenderMismatch{header.peer_id, own_peer_id});

  std::vector<uint8_t> stamped;
  stamped.reserve(datagram.size() + 4);  // a peer id takes at most 4 bytes more than 0 does
  stamped.insert(stamped.end(), room->prefix.begin(), room->prefix.end());
  stamped.push_back(head->kind);
  msgpack::MsgpackWriter writer(stamped);
  encode_datagram_header(own_peer_id, header.positions.view(), writer);
  writer.write_raw(room->media.subspan(head->consumed));
  return std::optional(std::move(stamped));
}

void record_own_positions(std::vector<Position>& own_sorted, std::span<const Position> sent) {
  for (const Position& entry : sent) {
    auto found = std::lower_bound(
        own_sorted.begin(), own_sorted.end(), entry.channel,
        [](const Position& own, uint8_t channel) { return own.channel < channel; });
    bool stored = found != own_sorted.end() && found->channel == entry.channel;
    if (at_origin(entry)) {
      if (stored) own_sorted.erase(found);
    } else if (stored) {
      *found = entry;
    } else {
      own_sorted.insert(found, entry);
    }
  }
}

uint64_t received_channel_mask(std::span<const Position> sender,
                               std::span<const Position> own_sorted) {
  uint64_t near = channel_proximity_mask(sender, own_sorted);
  if (near != 0) return near;
  uint64_t named = 0;
  for (const Position& entry : sender) named |= uint64_t{1} << (entry.channel & 63);
  return named;
}

std::string to_string(const DatagramTooLarge& error) {
  return "datagram can be at most " + std::to_string(error.limit_bytes) + " bytes long (got " +
         std::to_string(error.size_bytes) + ")";
}

Result<void, DatagramTooLarge> send_room_datagram(RoomShared& room,
                                                  std::span<const uint8_t> datagram) {
  if (datagram.empty()) return {};
  auto connection = room.current_connection()->quic_connection();
  // Only a size the program can mend is reported: a room that connects, a
  // lost connection or one without datagrams drop voice that is worth
  // nothing later.
  if (auto limit = connection ? connection->max_datagram_size() : std::nullopt;
      limit && datagram.size() > *limit) {
    return Fail(DatagramTooLarge{datagram.size(), *limit});
  }
  auto head = decode_media_datagram_header(room_datagram_media(datagram));
  if (const DatagramHeader* header = header_of(head); header && header->positions.size() != 0) {
    auto lock = room.lock_join_data();
    record_own_positions(room.join_data().positions, header->positions.view());
  }
  if (connection) (void)connection->send_datagram(datagram);
  return {};
}

void handle_room_datagram(const std::weak_ptr<RoomShared>& room,
                          const std::weak_ptr<SocketTable>& sockets,
                          std::vector<uint8_t> datagram) {
  auto shared = room.lock();
  if (!shared || datagram.empty()) return;
  const std::span<const uint8_t> media = room_datagram_media(datagram);
  auto head = decode_media_datagram_header(media);
  if (!head) return log_dropped(*shared, head.error());
  auto body = decode_media_datagram_body(media, *head);
  if (!body) return log_dropped(*shared, body.error());
  if (const auto* socket = std::get_if<SocketDatagram>(&*body)) {
    if (auto table = sockets.lock()) deliver_socket_datagram(*table, *socket);
    return;
  }
  if (!head->header) return;
  uint64_t mask = 0;
  {
    auto lock = shared->lock_join_data();
    mask = received_channel_mask(head->header->positions.view(), shared->join_data().positions);
  }
  shared->downstream().deliver(DatagramReceived{head->header->peer_id, stream_id_of(*body), mask,
                                                shared->id(), std::move(datagram)});
}

}  // namespace varn::client
