/*
 * Builds a room (its positions sorted by channel, one per channel), creates a command channel
 * whose sending end goes to the room record and whose receiving end goes to the worker, then
 * spawns the worker.
 */
#include "varn/client_lib/src/worker/spawn_room.h"

#include <algorithm>

#include "varn/client_lib/src/ground/object_id.h"
#include "varn/client_lib/src/worker/worker.h"

namespace varn::client {
namespace {

// One position per channel, in ascending channel order; of several for one
// channel the last one given.
void sort_positions(std::vector<Position>& positions) {
  // The sort is stable, so positions for one channel keep their given order and the merge below
  // keeps the last. For example, channel 2 given A then B keeps B.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const Position& a, const Position& b) { return a.channel < b.channel; });
  std::vector<Position> unique;
  for (const Position& position : positions) {
    if (!unique.empty() && unique.back().channel == position.channel) {
      unique.back() = position;
    } else {
      unique.push_back(position);
    }
  }
  positions = std::move(unique);
}

}  // namespace

SpawnedRoom spawn_room(const std::shared_ptr<ConnectionPool>& pool,
                       std::optional<http::Url> gateway, HelloRoom hello,
                       std::unique_ptr<RoomFilter> filter,
                       std::shared_ptr<RoomEventHandler> handler) {
  sort_positions(hello.positions);
  auto [commands, receiver] = runtime::make_channel<RoomCommand>();
  auto room = std::make_shared<RoomShared>(
      next_object_id(), pool, std::move(gateway), std::move(hello),
      std::make_shared<Downstream>(std::move(handler)), std::move(commands));
  auto sockets = std::make_shared<SocketTable>(room);
  bool started = pool->runtime().spawn(
      run_room_worker(WorkerArgs{room, sockets, std::move(receiver), std::move(filter)}));
  // The worker never runs here, so nothing else would release the event handler.
  if (!started) room->downstream().release();
  return {std::move(room), std::move(sockets)};
}

}  // namespace varn::client
