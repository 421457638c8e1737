// The receiving side: one key per peer salt, the replay state of every
// sender key the room has accepted, the peer table that remembers how each
// peer's last user data opened, and the opening of sealed payloads, messages
// and user data.
//
// What the server says of peers is not taken on trust where a key is
// concerned: who holds which key is the key table's (key_table.h), whose
// invariants every way in to a key follows; the own key speaks for nobody
// else (so the own frames and messages cannot come back as a peer's), and a
// key whose replay state is gone stays refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "oru/src/crypto/anti_replay.h"
#include "oru/src/crypto/byte_budget.h"
#include "oru/src/crypto/crypto_error.h"
#include "oru/src/crypto/key_table.h"
#include "oru/src/crypto/keys.h"
#include "oru/src/crypto/replay_table.h"
#include "oru/src/crypto/utils.h"
#include "varn/base/src/function_ref.h"

namespace oru::crypto {

// A peer's last marked user-data frame, kept so that a password change can
// try it again. A Mismatch peer's frame is kept only while the decryptor's
// budget of stored frames has room for it; without it `frame` is null.
struct StoredFrame {
  std::shared_ptr<const std::vector<uint8_t>> frame;
  std::vector<uint8_t> salt;
  size_t counter_offset = 0;  // where the sealed payload starts
};

// The peer's last user data was not marked: the peer does not encrypt.
struct PeerPlain {};
// The peer's last user-data frame opened with a key from this side's master
// key and the peer's salt.
struct PeerKeyed {
  PeerCipher cipher;
  StoredFrame last;
};
// The peer's last user data was marked but did not open (or this side has
// no master key).
struct PeerMismatch {
  StoredFrame last;
  std::optional<ByteCharge> charge;  // `last`'s share of the stored-frame budget
};
using PeerCryptoState = std::variant<PeerPlain, PeerKeyed, PeerMismatch>;

struct Decryptor {
  std::unordered_map<uint32_t, PeerCryptoState> peers;
  MasterKey master_key;  // null: no password
  ReplayTable replay;    // by sender salt; outlives peers and connections
  KeyTable keys;         // who holds which key on the current connection
  // The salt this side seals with (empty without a password). Frames under
  // it are refused from any peer id but `own_peer_id`, which is known once
  // the room has said it on the current connection.
  std::vector<uint8_t> own_salt;
  std::optional<uint32_t> own_peer_id;
  // What the stored frames of Mismatch peers may hold in all.
  ByteBudget stored_frames;
};

Decryptor new_decryptor(MasterKey master_key);

// The own key changed to the one of `salt` (empty: none, no password). The
// salt of the key it replaces is closed: nothing under it is anyone's now.
void set_own_salt(Decryptor& decryptor, std::span<const uint8_t> salt);

// The room said which peer id is this side's on the current connection.
void set_own_peer_id(Decryptor& decryptor, uint32_t peer);

// Opens a message from `sender`. Sender 0 (the server) passes unchanged. A
// marked frame needs an array of 2 and a Keyed sender. An unmarked one is
// read only from a Plain sender in a room without a password: with one,
// nothing in clear from a peer is taken as the peer's.
// Errors: kInvalidFormat, kMissingPeerKey, kUnencryptedInEncryptedRoom (a
// Plain sender's unmarked message under a password), open_payload's.
CryptoResult<std::vector<uint8_t>> open_message(Decryptor& decryptor, uint32_t sender,
                                                std::span<const uint8_t> frame);

// Where a peer's user data is shown: in a newcomer's listing (the
// PeerJoined events that follow the connection's first Joined, naming the
// peers already in the room; their order is the server's, so they are
// judged together), or later.
enum class Shown : uint8_t { kInListing, kLater };

// Opens the user data of `peer` through the key table's claim
// (key_table.h) and records in the peer table how it went, so that the
// peer's status reflects its last user data. A frame the claim refuses (a
// rollback, a key the sender has replaced, the own key under another id, a
// salt the replay table let go of, a key another id holds while this one
// is shown alone) changes nothing: it is not news from the peer.
// Errors: kUnencryptedInEncryptedRoom (unmarked with a master key; the peer
// becomes Plain), kInvalidFormat and kUnexpectedEnd (a malformed frame head;
// the peer keeps its state), kReplayed (the peer keeps its state, and a
// peer not in the table stays out of it), kEncryptedInUnencryptedRoom
// (marked without a master key), other errors of open_payload (both make
// the peer Mismatch).
CryptoResult<std::vector<uint8_t>> open_peer_user_data(Decryptor& decryptor, uint32_t peer,
                                                       std::span<const uint8_t> frame, Shown shown);

// Forgets `peer` (it left the room). It lets go of its key, whose replay
// state stays in the table.
void forget_peer(Decryptor& decryptor, uint32_t peer);

// Forgets every peer and the own peer id (their ids belonged to a
// connection that has ended). Their keys' replay states stay in the table.
void forget_peers(Decryptor& decryptor);

// Called for each peer whose stored user data opens after a re-key.
using PublishUserData = varn::FunctionRef<void(uint32_t peer, std::span<const uint8_t> user_data)>;

// Switches the decryptor to `master_key` (null: no password). Nothing
// happens when the key is the same. Otherwise every Keyed peer becomes
// Mismatch, and the stored frames of the peers that were Mismatch are
// claimed together (the order of the table is no order to trust): each
// whose frame opens under the new key and is no old news becomes Keyed and
// has its user data published.
void rekey_peers(Decryptor& decryptor, MasterKey master_key, PublishUserData publish);

}  // namespace oru::crypto
