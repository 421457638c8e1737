// A room record and its socket table without a pool or worker, for tests
// of what the worker does to them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/room/testing/recording_handler.h"
#include "varn/client_lib/src/socket/socket_table.h"

namespace varn::client::testing {

struct RoomRecord {
  explicit RoomRecord(HelloRoom hello = {});

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::optional<runtime::Receiver<RoomCommand>> commands;
  std::shared_ptr<RoomShared> room;
  std::shared_ptr<SocketTable> sockets;
};

// A filter that rejects what it is told to and otherwise prefixes the
// bytes with a marker per operation: 'o' own user data, 'i' incoming user
// data, 'm' own message, 'r' received message. Records the peer ids seen and
// which event brought each incoming user data.
class MarkingFilter final : public RoomFilter {
 public:
  bool reject = false;
  std::vector<uint32_t> peers;
  std::vector<PeerNews> news;  // of each incoming user data

  std::optional<Bytes> outgoing_user_data(const Bytes& user_data) override {
    return mark('o', user_data);
  }
  std::optional<Bytes> incoming_user_data(uint32_t peer_id, Bytes user_data,
                                          PeerNews from) override {
    peers.push_back(peer_id);
    news.push_back(from);
    return mark('i', user_data);
  }
  std::optional<Bytes> outgoing_message(Bytes message) override { return mark('m', message); }
  std::optional<Bytes> incoming_message(uint32_t sender, Bytes message) override {
    peers.push_back(sender);
    return mark('r', message);
  }
  SealOverhead seal_overhead() const override { return {1, 1}; }

 private:
  std::optional<Bytes> mark(char marker, const Bytes& bytes) {
    if (reject) return std::nullopt;
    Bytes out{static_cast<uint8_t>(marker)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }
};

}  // namespace varn::client::testing
