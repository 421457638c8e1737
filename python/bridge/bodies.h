// Native bodies of the awaitable methods. They run on the awaitable runtime
// without the interpreter lock and hold no Python reference; their results
// are turned into Python objects by the converters of converters.h.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "python/error.h"
#include "varn/base/src/result.h"
#include "varn/common/src/runtime/watch.h"

namespace kavo::py::bridge {

// A room's join state: Pending until the room reports Joined or Failed; a
// reconnect sets it back to Pending.
struct JoinPending {
  bool operator==(const JoinPending&) const = default;
};
struct Joined {
  uint32_t own_peer_id = 0;
  std::string room_id;
  std::string customer;
  bool operator==(const Joined&) const = default;
};
struct JoinFailed {
  std::string text;
  // The room had been joined before it closed: its end was no refusal.
  bool had_joined = false;
  bool operator==(const JoinFailed&) const = default;
};
using JoinState = std::variant<JoinPending, Joined, JoinFailed>;

// Set when the room object is released: its room then closes without a
// status, and joined() says why instead of only that the room is gone.
using RoomReleased = std::shared_ptr<const std::atomic<bool>>;

// Body of KavoRoom.joined: resolves at once for a joined room, fails at once
// with JoinFailed (the state's text, followed by "; the room had been joined
// before it closed" when it had been) for a failed one; while pending, waits
// for the next state, and fails with RoomClosed when the watch's sender is
// gone first, naming the room object's release when `released` is set.
// `closing`: the program has asked the room to close, so a joined state is
// not its answer; it waits for the room's end and fails with its text.
asio::awaitable<varn::Result<Joined, VoiceError>> wait_joined(
    varn::runtime::WatchReceiver<JoinState> watch, RoomReleased released, bool closing);

// Body of the pool's __aenter__: ready at the first poll. The converter
// returns the pool object itself.
asio::awaitable<std::monostate> ready_now();

// Body of the pool's __aexit__: false at the first poll.
asio::awaitable<bool> pool_aexit();

}  // namespace kavo::py::bridge
