// A cipher bound to one room: its CryptoBinding behind the binding mutex,
// the room filter that seals the own user data and messages and opens the
// peers', the reading of room events that forget peer keys, and each peer's
// encryption status.
//
// No operation here waits on anything but the binding mutex, and nothing
// here touches Python, so the pool thread may hold the mutex while a Python
// thread that holds the interpreter lock waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oru/src/crypto/binding.h"
#include "oru/src/crypto/encryption.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/room_filter.h"

namespace oru::crypto {

// Lock order: a room's join-data lock, then a cipher's own mutex, then this
// mutex, then the binding registry's lock.
struct LockedBinding {
  explicit LockedBinding(CryptoBinding binding) : binding(std::move(binding)) {}
  std::mutex mutex;
  CryptoBinding binding;  // only under `mutex`
  // Sealed datagrams and messages of peers that no key of the room opened
  // for their sender (no key for that peer id, a frame that does not
  // authenticate, or one its key has already accepted): what shows a
  // member the room no longer hears.
  std::atomic<uint64_t> unopened_datagrams{0};
  std::atomic<uint64_t> unopened_messages{0};
};

using SharedBinding = std::shared_ptr<LockedBinding>;

// What sealing adds at most to the own user data and to a message: what a
// room with a cipher holds to the room stream's limit beyond the plaintext.
inline constexpr varn::client::SealOverhead kCipherSealOverhead{kUserDataFrameOverhead,
                                                                kMessageFrameOverhead};

// The room filter of a room joined with a cipher. Every failure gives none;
// the room drops the data or the call then.
class CipherRoomFilter final : public varn::client::RoomFilter {
 public:
  explicit CipherRoomFilter(SharedBinding binding) : binding_(std::move(binding)) {}

  std::optional<varn::client::Bytes> outgoing_user_data(
      const varn::client::Bytes& user_data) override;
  std::optional<varn::client::Bytes> incoming_user_data(uint32_t peer_id,
                                                        varn::client::Bytes user_data,
                                                        varn::client::PeerNews news) override;
  std::optional<varn::client::Bytes> outgoing_message(varn::client::Bytes message) override;
  std::optional<varn::client::Bytes> incoming_message(uint32_t sender_peer_id,
                                                      varn::client::Bytes message) override;
  varn::client::SealOverhead seal_overhead() const override { return kCipherSealOverhead; }
  // Each connection's hello goes under a fresh own key (once the key in use
  // has sealed anything), so that a rejoin under a new peer id never needs
  // a key that another id (the old one, still listed) holds.
  void connection_begins() override;
  // Every peer is forgotten: the next connection's PeerJoined events fill
  // the table again. The replay state of their keys stays.
  void connection_ended() override;
  bool own_user_data_due() const override;

 private:
  SharedBinding binding_;
};

// What the room's events tell the cipher. A peer that left is forgotten.
// The connection's first Joined event names its own peer id, the one id
// the own key may speak for (the room acts on no later one).
void cipher_peer_left(LockedBinding& binding, uint32_t peer_id);
void cipher_joined(LockedBinding& binding, uint32_t own_peer_id);

// A room datagram of `sender` as decrypt_datagram opens it, under the
// binding mutex; one that no key opens for the sender is counted in
// `unopened_datagrams`. Errors: decrypt_datagram's.
CryptoResult<std::vector<uint8_t>> open_room_datagram(LockedBinding& binding, uint32_t sender,
                                                      std::span<const uint8_t> datagram);

// How the cipher sees one peer.
enum class PeerCryptoStatus : int8_t {
  kPasswordMismatch = -1,  // sealed with another password, or plain in a room with one
  kUnknown = 0,            // no user data seen from the peer on this connection
  kUnencrypted = 1,        // plain, and this side has no password either
  kEncrypted = 2,
};

PeerCryptoStatus peer_crypto_status(const Decryptor& decryptor, uint32_t peer_id);

}  // namespace oru::crypto
