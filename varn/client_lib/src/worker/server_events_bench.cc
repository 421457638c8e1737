// The pool thread's CPU time for reading and delivering one server event
// (deliver_server_event) at the room stream's 16 MiB frame limit, made of
// one-byte values, the shape that costs the most per byte (frame_decoder_bench
// has the cost of cutting it from the stream). Once with a name the room
// passes on, once as a PeerLeft whose peer_id comes after the values, which
// the room must walk past to read. Least of a few rounds, to set beside
// another build's, run in turns.
//
//   server_events_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/room_filter.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/msgpack/writer.h"

namespace {

using namespace varn;

constexpr size_t kRoomFrameBytes = 16 << 20;

class PassThrough final : public client::RoomFilter {
 public:
  std::optional<client::Bytes> outgoing_user_data(const client::Bytes& bytes) override {
    return bytes;
  }
  std::optional<client::Bytes> incoming_user_data(uint32_t, client::Bytes bytes,
                                                  client::PeerNews) override {
    return bytes;
  }
  std::optional<client::Bytes> outgoing_message(client::Bytes bytes) override { return bytes; }
  std::optional<client::Bytes> incoming_message(uint32_t, client::Bytes bytes) override {
    return bytes;
  }
  client::SealOverhead seal_overhead() const override { return {}; }
};

class Counter final : public client::RoomEventHandler {
 public:
  size_t events = 0;
  void handle(client::RoomEvent) override { ++events; }
};

// {name: {"values": [0, 0, ...]}} of exactly kRoomFrameBytes, with
// "peer_id": 4 after the values when `peer_id_last`.
std::vector<uint8_t> one_byte_values(const char* name, bool peer_id_last) {
  std::vector<uint8_t> out;
  msgpack::MsgpackWriter w(out);
  w.write_map_header(1);
  w.write_str(name);
  w.write_map_header(peer_id_last ? 2 : 1);
  w.write_str("values");
  const size_t tail = peer_id_last ? 1 + 7 + 1 : 0;
  const size_t items = kRoomFrameBytes - out.size() - 5 - tail;
  w.write_array_header(items);
  out.resize(out.size() + items, 0x00);
  if (peer_id_last) {
    w.write_str("peer_id");
    w.write_uint(4);
  }
  return out;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto counter = std::make_shared<Counter>();
  auto [commands, receiver] = runtime::make_channel<client::RoomCommand>();
  auto room = std::make_shared<client::RoomShared>(
      1, std::weak_ptr<client::ConnectionPool>(), std::nullopt, HelloRoom{},
      std::make_shared<client::Downstream>(counter), std::move(commands));
  auto sockets = std::make_shared<client::SocketTable>(room);
  PassThrough filter;
  struct Shape {
    const char* what;
    const char* name;
    bool peer_id_last;
  };
  for (const Shape& shape :
       {Shape{"passed on", "Bench", false}, Shape{"PeerLeft, peer_id after", "PeerLeft", true}}) {
    const auto frame = one_byte_values(shape.name, shape.peer_id_last);
    double least = 1e9;
    for (int r = 0; r < rounds; ++r) {
      const double start = thread_cpu_seconds();
      const size_t delivered = counter->events;
      if (!client::deliver_server_event(filter, room, sockets, frame) ||
          counter->events != delivered + 1) {
        return 1;
      }
      least = std::min(least, thread_cpu_seconds() - start);
    }
    std::printf("16 MiB event of one-byte values, %s: %.1f ms of CPU (least of %d)\n", shape.what,
                least * 1e3, rounds);
  }
  return 0;
}
