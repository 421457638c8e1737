// What a newcomer's listing costs the pool thread and the heap when a server
// lists each member's frame under many ids (1,024 keys x 64 ids, 16 keys x
// 2,000 ids), next to the same listing of plain user data of the same size
// in a room without a cipher. The listed events are kept, as the program
// holds them until it reads them. Prints both and their ratio.
//
//   cmake -S . -B build/bench -G Ninja -DKAVO_BENCH=ON -DKAVO_MODULE=OFF
//   cmake --build build/bench --target listing_bench && build/bench/oru/src/crypto/listing_bench
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "oru/src/crypto/binding.h"
#include "oru/src/crypto/encryption.h"
#include "oru/src/crypto/room_binding.h"
#include "oru/src/crypto/testing/bare_room.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/msgpack/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPlaintextBytes = 64;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

Bytes joined_event() {
  Bytes out;
  varn::msgpack::MsgpackWriter w(out);
  w.write_map_header(1);
  w.write_str("Joined");
  w.write_map_header(3);
  w.write_str("own_peer_id");
  w.write_uint(1);
  w.write_str("room_id");
  w.write_str("r");
  w.write_str("customer");
  w.write_str("c");
  return out;
}

Bytes peer_joined(uint32_t peer, const Bytes& user_data) {
  Bytes out;
  varn::msgpack::MsgpackWriter w(out);
  w.write_map_header(1);
  w.write_str("PeerJoined");
  w.write_map_header(2);
  w.write_str("peer_id");
  w.write_uint(peer);
  w.write_str("user_data");
  w.write_bin(user_data);
  return out;
}

struct Cost {
  double seconds = 0;
  size_t bytes = 0;
};

// The listing of `frames[k]` under `ids` ids each, through `filter`.
Cost list(varn::client::RoomFilter& filter, const std::vector<Bytes>& frames, uint32_t ids) {
  std::vector<Bytes> events;
  uint32_t peer = 2;
  for (const Bytes& frame : frames) {
    for (uint32_t i = 0; i < ids; ++i) events.push_back(peer_joined(peer++, frame));
  }
  auto room = oru::crypto::testing::bare_room();
  auto sockets = oru::crypto::testing::bare_sockets(room);
  std::vector<varn::client::ServerMessage> kept;
  kept.reserve(events.size() + 1);
  const size_t heap_before = heap_in_use();
  const double started = thread_seconds();
  kept.push_back(*varn::client::filter_server_event(filter, room, sockets, joined_event()));
  for (const Bytes& event : events) {
    if (auto message = varn::client::filter_server_event(filter, room, sockets, event)) {
      kept.push_back(std::move(*message));
    }
  }
  return Cost{thread_seconds() - started, heap_in_use() - heap_before};
}

}  // namespace

int main() {
  auto master = std::make_shared<oru::crypto::SecretKey>();
  for (size_t i = 0; i < master->bytes().size(); ++i) master->bytes()[i] = uint8_t(i * 7);
  struct Scenario {
    uint32_t keys;
    uint32_t ids;
  };
  std::printf("%-14s %12s %12s %7s %12s %12s %7s\n", "keys x ids", "plain s", "cipher s", "ratio",
              "plain MiB", "cipher MiB", "ratio");
  for (const Scenario scenario : {Scenario{1024, 1}, Scenario{1024, 64}, Scenario{16, 2000}}) {
    std::vector<Bytes> sealed, plain;
    for (uint32_t k = 0; k < scenario.keys; ++k) {
      std::optional<oru::crypto::OwnEncryptor> member =
          std::move(*oru::crypto::new_own_encryptor(*master));
      sealed.push_back(*oru::crypto::seal_user_data(member, Bytes(kPlaintextBytes, 'u')));
      plain.push_back(Bytes(sealed.back().size(), 'p'));
    }
    varn::client::PassThroughFilter pass;
    const Cost plain_cost = list(pass, plain, scenario.ids);
    auto binding = std::make_shared<oru::crypto::LockedBinding>(
        std::move(*oru::crypto::make_crypto_binding(master, 1, {})));
    oru::crypto::CipherRoomFilter cipher(binding);
    const Cost cipher_cost = list(cipher, sealed, scenario.ids);
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("%5u x %-6u %12.3f %12.3f %7.2f %12.1f %12.1f %7.2f\n", scenario.keys, scenario.ids,
                plain_cost.seconds, cipher_cost.seconds, cipher_cost.seconds / plain_cost.seconds,
                plain_cost.bytes / kMiB, cipher_cost.bytes / kMiB,
                static_cast<double>(cipher_cost.bytes) / static_cast<double>(plain_cost.bytes));
  }
}
