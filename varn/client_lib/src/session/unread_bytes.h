// What a room holds for the program that it has not read yet: the server
// events on rpcs(), the messages of reliable sockets (being put together
// by a stream's reader, or waiting on sockets()) and socket datagrams. Each
// kind has a budget of its own, one UnreadBytes of the room. A bound holds
// the sender back instead of letting data pile up: the room stream's reader
// and reliable sockets' stream readers stop reading at it (QUIC flow
// control then stops the server or the remote writers), and socket
// datagrams that find it reached are dropped.
//
//   auto unread = std::make_shared<UnreadBytes>(kUnreadSocketStreamBytes, runtime);
//   UnreadBytes::Assembly assembly(unread, peer_id);  // one per reader
//   co_await unread->wait_for_room(assembly);    // pool thread, before a read
//   if (assembly.stopped()) return;              // its stream was stopped
//   assembly.grow(n);                            // n bytes of a message read
//   if (!unread->may_deliver()) co_await unread->wait_to_deliver(assembly);
//   deliver(..., assembly.take());               // the share travels with it
//   // the program takes the message and lets go of the share: readers go on
//
// Past the bound, while nothing waits for the program, each peer's
// readers may still go on one message at a time, so that a message larger
// than what is left of the bound (or several streams' halves of messages
// that fill it) always completes. A peer's reader with part of a message
// leads for its peer and reads until that message is whole; a reader with
// nothing of a message reads on only while none of its peer's readers has
// part of one (its first read then makes it a candidate to lead). Leads
// are per peer because a lead may stall: a peer that sends half a message
// and stops holds its own lead for ever, and with one lead for the room it
// held every other peer's data too, while the program waited with nothing
// to read. Per peer, what a member can hold is the bound, one message past
// it and a read of each of its streams; a stalled stream holds up only its
// own peer's later messages. Waiting readers go on in the order they began
// to wait, and a reader that goes on waits behind the others next time. A
// reader whose stream is stopped (its socket closed or let go of) is
// stopped too: its bytes and its lead go at once, and its waits end.
//
// Threads: readers grow, take and wait on the pool thread; a share is let go
// and a reader stopped on any thread (the program's as it takes the message
// or closes a socket; the pool's when a message is dropped). Both wake
// waiting readers by posting to the pool's runtime: no lock is held then,
// and the interpreter lock is never taken. The mutex is a leaf.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace varn::client {

class PoolRuntime;

// Waiting message bytes of one room's reliable sockets, over all of them,
// before their readers stop: a few maximal messages' worth is not needed,
// since a message that is being put together always completes, and a
// program that reads keeps the streams moving through the QUIC windows in
// the meantime. Room-wide, so that the number of sockets peers open does
// not multiply it.
inline constexpr uint64_t kUnreadSocketStreamBytes = 16 << 20;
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
  // (made by add() and Assembly::take()).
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

  // The message one reader of `peer_id`'s data is putting together; its
  // bytes count until it is taken or the assembly is destroyed. Pool
  // thread.
  class Assembly {
   public:
    Assembly(std::shared_ptr<UnreadBytes> owner, uint32_t peer_id);
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;
    ~Assembly();

    void grow(uint64_t bytes);
    // The message is whole: its bytes, with the message overhead, move to
    // the returned share.
    std::shared_ptr<Share> take();
    // Any thread: the reader's stream was stopped. Its bytes no longer
    // count, it leads no more, and its waits end (the reader then sees
    // stopped() and ends).
    void stop();
    bool stopped() const;

   private:
    friend class UnreadBytes;
    void set_bytes_locked(uint64_t bytes);

    const std::shared_ptr<UnreadBytes> owner_;
    const uint32_t peer_id_;
    uint64_t bytes_ = 0;
    bool stopped_ = false;  // under the owner's lock
  };

  // `runtime`: where waiting readers are woken (none: nothing waits).
  UnreadBytes(uint64_t limit, std::weak_ptr<PoolRuntime> runtime)
      : limit_(limit), runtime_(std::move(runtime)) {}
  UnreadBytes(const UnreadBytes&) = delete;
  UnreadBytes& operator=(const UnreadBytes&) = delete;

  // Counts `bytes` of a message not put together by a reader (a datagram's)
  // until the returned share is let go.
  std::shared_ptr<Share> add(uint64_t bytes);
  // Waiting bytes: delivered and being put together.
  uint64_t count() const;

  // Whether `bytes` more fit: below the limit, or nothing waits at all.
  bool has_room(uint64_t bytes) const;

  // Pool thread: returns once `reader` may read on: while the count is
  // below the limit, or, while nothing delivered is unread, as its peer's
  // leader or as a reader with nothing of a message of a peer none of
  // whose readers has part of one. True when the program held the reader
  // back: it had to wait while delivered messages were unread (a wait
  // behind the senders' own half messages alone is no such hold). A wait
  // that its pool abandons is dropped with the pool's tasks.
  asio::awaitable<bool> wait_for_room(Assembly& reader);
  // Whether a whole message may be delivered: while the count is below the
  // limit, or nothing delivered is unread.
  bool may_deliver() const;
  // Pool thread: returns once may_deliver() holds, or (the second) once
  // `reader` is stopped. True when it had to wait (which only unread
  // messages make it do).
  asio::awaitable<bool> wait_to_deliver();
  asio::awaitable<bool> wait_to_deliver(Assembly& reader);
  // Whether delivered messages wait for the program to take them.
  bool program_leaves_unread() const;
  // Whether deliveries are behind the program: may_deliver() does not
  // hold, or a delivery has had to wait since the program last read
  // everything delivered.
  bool behind() const;

 private:
  struct Waiter {
    std::weak_ptr<asio::steady_timer> wake;  // owned by the waiting coroutine
    const Assembly* reader = nullptr;        // none: a delivery of no reader
    bool delivering = false;
  };

  struct PeerReaders;
  // Under the lock: the entry of a peer that has an assembly.
  PeerReaders& readers_of_locked(uint32_t peer_id);
  bool may_go_locked(const Assembly* reader, bool delivering);
  asio::awaitable<bool> wait(const Assembly* reader, bool delivering);
  void release(uint64_t bytes);
  // Under the lock: takes the waiters that may go now.
  std::vector<std::weak_ptr<asio::steady_timer>> take_ready_locked();
  void wake(std::vector<std::weak_ptr<asio::steady_timer>> woken);

  const uint64_t limit_;
  const std::weak_ptr<PoolRuntime> runtime_;
  mutable std::mutex mutex_;      // leaf
  uint64_t unread_ = 0;           // delivered, not yet taken
  uint64_t assembling_ = 0;       // in readers' messages
  bool delivery_waited_ = false;  // since the count was last 0
  // The peers that have readers, each kept while it has one, so that a
  // message that starts or ends allocates nothing.
  struct PeerReaders {
    size_t readers = 0;
    size_t with_part = 0;              // readers with part of a message
    const Assembly* leader = nullptr;  // the one that may read past the limit
  };
  std::unordered_map<uint32_t, PeerReaders> peers_;
  std::vector<Waiter> waiters_;
};

}  // namespace varn::client
