// The bytes of received socket messages that wait for the program: handed
// to the binding, not yet taken from the room's socket stream. A bound on
// them holds the sender back instead of letting messages pile up: readers
// of a reliable socket's streams stop reading at the bound (QUIC flow
// control then stops the remote writer), and socket datagrams that find the
// bound reached are dropped.
//
//   auto unread = std::make_shared<UnreadBytes>(kUnreadSocketBytes, room->pool());
//   co_await unread->wait_for_room(assembling);  // pool thread
//   deliver(..., unread->add(message.size()));   // the share travels with it
//   // the program takes the message and lets go of the share: readers go on
//
// Threads: readers add and wait on the pool thread; a share is let go on any
// thread (the program's as it takes the message; the pool's when a message is
// dropped). Letting go wakes waiting readers by posting to the pool's
// runtime: no lock is held then, and the interpreter lock is never taken.
// The mutex is a leaf.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace varn::client {

class ConnectionPool;

// Unread message bytes of one reliable socket before its readers stop: a
// few maximal messages' worth is not needed, since a message that is being
// put together always completes (see has_room), and a program that reads
// keeps the stream moving through the QUIC window in the meantime.
inline constexpr uint64_t kUnreadSocketBytes = 4 << 20;
// Unread socket datagram bytes of one room, over all its sockets: a few
// seconds of the datagrams a busy room carries.
inline constexpr uint64_t kUnreadSocketDatagramBytes = 1 << 20;

// What a waiting message costs beyond its bytes (its record, its share, the
// queue's node), charged with them so that a flood of empty messages is
// bounded too.
inline constexpr uint64_t kUnreadMessageOverheadBytes = 128;

class UnreadBytes : public std::enable_shared_from_this<UnreadBytes> {
 public:
  // A delivered message's bytes, counted until the share is destroyed
  // (made by add()).
  class Share {
   public:
    Share(std::shared_ptr<UnreadBytes> owner, uint64_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { owner_->release(bytes_); }

   private:
    const std::shared_ptr<UnreadBytes> owner_;
    const uint64_t bytes_;
  };

  UnreadBytes(uint64_t limit, std::weak_ptr<ConnectionPool> pool)
      : limit_(limit), pool_(std::move(pool)) {}
  UnreadBytes(const UnreadBytes&) = delete;
  UnreadBytes& operator=(const UnreadBytes&) = delete;

  // Counts `bytes` until the returned share is let go.
  std::shared_ptr<Share> add(uint64_t bytes);
  uint64_t count() const;

  // Whether a reader that holds `assembling` bytes of a message not yet
  // delivered may read on: while nothing is unread it always may (so a
  // message larger than the limit still completes), else only below the
  // limit, its own bytes included.
  bool has_room(uint64_t assembling) const;

  // Pool thread: returns once has_room(assembling) holds. A wait that its
  // pool abandons is dropped with the pool's tasks.
  asio::awaitable<void> wait_for_room(uint64_t assembling);

 private:
  struct Waiter {
    std::weak_ptr<asio::steady_timer> wake;  // owned by the waiting coroutine
    uint64_t assembling = 0;
  };

  bool has_room_locked(uint64_t assembling) const;
  void release(uint64_t bytes);

  const uint64_t limit_;
  const std::weak_ptr<ConnectionPool> pool_;
  mutable std::mutex mutex_;  // leaf
  uint64_t unread_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace varn::client
