// Native bodies of the awaitable methods. They run on the awaitable runtime
// without the interpreter lock and hold no Python reference; their results
// are turned into Python objects by the converters of converters.h.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python/error.h"
#include "varn/common/src/result.h"
#include "varn/common/src/runtime/async_mutex.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/runtime/watch.h"

namespace kavo::py::bridge {

// The receiving end of one of a room's channels, shared by every stream
// object of that room and kind. The FIFO lock lets one receive at a time wait
// on the channel, so concurrent __anext__ calls get one item each, in the order
// they reached the lock.
template <class T>
struct StreamState {
  explicit StreamState(varn::runtime::Receiver<T> r) : receiver(std::move(r)) {}

  varn::runtime::AsyncMutex lock;
  varn::runtime::Receiver<T> receiver;
};

// What a stream's receive produced: an item, or "ended". Holds the stream's
// lock until it is consumed or dropped, and an item that is dropped without
// being taken (its future was cancelled before the result was delivered)
// goes back to the front of the channel, so the next receive gets it.
template <class T>
class StreamItem {
 public:
  StreamItem(std::shared_ptr<StreamState<T>> state, varn::runtime::AsyncMutex::Guard guard,
             std::optional<T> item)
      : state_(std::move(state)), guard_(std::move(guard)), item_(std::move(item)) {}
  StreamItem(StreamItem&& other) noexcept
      : state_(std::move(other.state_)),
        guard_(std::move(other.guard_)),
        item_(std::exchange(other.item_, std::nullopt)) {}
  StreamItem& operator=(StreamItem&&) = delete;
  ~StreamItem() {
    if (item_ && state_) state_->receiver.give_back(std::move(*item_));
  }

  // The item (nullopt: the channel has ended), leaving nothing to give back.
  std::optional<T> take() { return std::exchange(item_, std::nullopt); }

 private:
  std::shared_ptr<StreamState<T>> state_;
  varn::runtime::AsyncMutex::Guard guard_;
  std::optional<T> item_;
};

// Body of a stream's __anext__: the next item, or "ended" once every sender is
// gone and the channel is drained (and on every call after that). Cancelled
// while waiting for the lock or the item, it takes nothing.
template <class T>
asio::awaitable<StreamItem<T>> receive_next(std::shared_ptr<StreamState<T>> state) {
  auto guard = co_await state->lock.async_lock(asio::use_awaitable);
  std::optional<T> item = co_await state->receiver.async_receive(asio::use_awaitable);
  co_return StreamItem<T>(std::move(state), std::move(guard), std::move(item));
}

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
  bool operator==(const JoinFailed&) const = default;
};
using JoinState = std::variant<JoinPending, Joined, JoinFailed>;

// Body of KavoRoom.joined: resolves at once for a joined room, fails at once
// with JoinFailed (the state's text) for a failed one; while pending, waits
// for the next state, and fails with RoomClosed when the watch's sender is
// gone first.
asio::awaitable<varn::Result<Joined, VoiceError>> wait_joined(
    varn::runtime::WatchReceiver<JoinState> watch);

// Body of the pool's __aenter__: ready at the first poll. The converter
// returns the pool object itself.
asio::awaitable<std::monostate> ready_now();

// Body of the pool's __aexit__: false at the first poll.
asio::awaitable<bool> pool_aexit();

}  // namespace kavo::py::bridge
