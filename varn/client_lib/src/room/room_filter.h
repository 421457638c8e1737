// The room filter: how a room lets another part (the cipher) transform the
// user data and messages that leave and enter it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varn::client {

using Bytes = std::vector<uint8_t>;

// The most bytes a filter adds to the own user data and to a message.
struct SealOverhead {
  size_t user_data_bytes = 0;
  size_t message_bytes = 0;
};

// Which event brings a peer's user data: a PeerJoined of the listing that
// follows the connection's first Joined (the peers already in the room, in
// the server's order, so a filter may judge them together; events that
// change no peer do not end it), a later PeerJoined, or a PeerChanged.
enum class PeerNews : uint8_t { kListedJoin, kLaterJoin, kChange };

// Each operation returns the bytes to use, or none to reject them. The room
// calls them only from its worker's task, one call at a time; they must not
// block.
//
// The worker also tells the filter where each connection begins and ends,
// so that a filter keeping state per connection (the cipher's fresh own key,
// its peers' keys) needs no one else to arm it: every connect attempt is
// one connection_begins, then the attempt's hello through
// outgoing_user_data, then exactly one connection_ended, when the attempt
// fails or the connection it opened ends (also as the room ends; a worker
// the pool's runtime drops where it stands calls nothing more). Filters
// without such state keep the defaults, which do nothing.
class RoomFilter {
 public:
  virtual ~RoomFilter() = default;
  // A connect attempt begins; its hello's user data comes next.
  virtual void connection_begins() {}
  // The attempt failed, or the connection it opened ended: the peer ids it
  // named mean nothing any more.
  virtual void connection_ended() {}
  // Asked once an attempt has joined: whether the own user data must go out
  // again at once, in a ChangeSelf before any other call. A request to send
  // it again (RefreshUserData) that came while the room was connecting,
  // after the hello was sealed, is not lost that way: what the hello
  // carried no longer speaks for what this side sends now.
  virtual bool own_user_data_due() const { return false; }
  // The own user data, before every hello, RefreshUserData and ChangeSelf.
  virtual std::optional<Bytes> outgoing_user_data(const Bytes& user_data) = 0;
  // A peer's user data, from PeerJoined and PeerChanged.
  virtual std::optional<Bytes> incoming_user_data(uint32_t peer_id, Bytes user_data,
                                                  PeerNews news) = 0;
  // An own message, before every SendMessage.
  virtual std::optional<Bytes> outgoing_message(Bytes message) = 0;
  // A peer's message, from MessageReceived.
  virtual std::optional<Bytes> incoming_message(uint32_t sender_peer_id, Bytes message) = 0;
  // What the outgoing operations add at most: the own user data and the
  // calls are held to the room stream's limit with it counted.
  virtual SealOverhead seal_overhead() const = 0;
};

// The filter of rooms without a cipher: everything passes unchanged.
class PassThroughFilter final : public RoomFilter {
 public:
  std::optional<Bytes> outgoing_user_data(const Bytes& user_data) override { return user_data; }
  std::optional<Bytes> incoming_user_data(uint32_t, Bytes user_data, PeerNews) override {
    return user_data;
  }
  std::optional<Bytes> outgoing_message(Bytes message) override { return message; }
  std::optional<Bytes> incoming_message(uint32_t, Bytes message) override { return message; }
  SealOverhead seal_overhead() const override { return {}; }
};

}  // namespace varn::client
