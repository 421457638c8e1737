// The receiving side: one key per peer salt, the replay state of every
// sender key the room has accepted, the peer table that remembers how each
// peer's last user data opened, and the opening of sealed payloads, messages
// and user data.
//
// What the server says of peers is not taken on trust where a key is
// concerned: a key never leaves a peer id that holds it on a connection (so
// a member's frame shown under another id does not make its messages
// arrive under that id, and a member who seals under another's salt takes
// nothing from her), the own key speaks for nobody else (so the own frames
// and messages cannot come back as a peer's), and a key whose replay state
// is gone stays refused.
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
#include "oru/src/crypto/keys.h"
#include "oru/src/crypto/replay_table.h"
#include "oru/src/crypto/utils.h"
#include "varn/base/src/function_ref.h"

namespace oru::crypto {

// The key of one peer salt as one peer id holds it: the windows that id
// opens the key's frames against, and the key's record in the decryptor's
// replay table.
struct PeerCipher {
  AesGcm aead;
  std::shared_ptr<KeyReplay> replay;
  std::shared_ptr<KeyReplay> key;
};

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
  // The salt this side seals with (empty without a password). Frames under
  // it are refused from any peer id but `own_peer_id`, which is known once
  // the room has said it on the current connection.
  std::vector<uint8_t> own_salt;
  std::optional<uint32_t> own_peer_id;
  // Numbers the connection whose peer ids `peers` holds: 1, then one more
  // each time every peer is forgotten.
  uint64_t connection = 1;
  // What the stored frames of Mismatch peers may hold in all.
  ByteBudget stored_frames;
};

Decryptor new_decryptor(MasterKey master_key);

// The own key changed to the one of `salt` (empty: none, no password). The
// salt of the key it replaces is closed: nothing under it is anyone's now.
void set_own_salt(Decryptor& decryptor, std::span<const uint8_t> salt);

// The room said which peer id is this side's on the current connection.
void set_own_peer_id(Decryptor& decryptor, uint32_t peer);

// What the replay window of a payload's purpose asks of its counter.
enum class ReplayCheck : uint8_t {
  kNone,  // a stored frame opened again after a password change
  kNew,   // never accepted before
  // User data: new, or the last one accepted again. A sender never seals
  // two payloads under one counter, so a frame that authenticates with the
  // last accepted counter is that very frame, which a server re-sends with
  // every join; anything older is a rollback.
  kNewOrLast,
};

// Opens the sealed payload of `frame` that starts at `counter_offset`:
// counter, bin header, ciphertext and tag, the bin ending exactly at the end
// of the frame. Writes the plaintext to the front of `out` (at least the
// ciphertext's size) and returns its length. The counter must pass `check`
// against the purpose's window of the cipher's key, which is touched only
// once the tag has verified.
// Errors: kInvalidFormat (a counter that is no integer in 0..2^32-1, a
// missing or truncated bin header, a bin shorter than the tag or not ending
// at the frame's end), kAuthenticationFailed, kReplayed.
CryptoResult<size_t> open_payload(PeerCipher& cipher, std::span<const uint8_t> frame,
                                  size_t counter_offset, std::span<uint8_t> out,
                                  CryptoPurpose purpose, ReplayCheck check);

// Opens a message from `sender`. Sender 0 (the server) passes unchanged. A
// marked frame needs an array of 2 and a Keyed sender. An unmarked one is
// read only from a Plain sender in a room without a password: with one,
// nothing in clear from a peer is taken as the peer's.
// Errors: kInvalidFormat, kMissingPeerKey, kUnencryptedInEncryptedRoom (a
// Plain sender's unmarked message under a password), open_payload's.
CryptoResult<std::vector<uint8_t>> open_message(Decryptor& decryptor, uint32_t sender,
                                                std::span<const uint8_t> frame);

// Where a peer's user data is shown: in a newcomer's listing (the
// PeerJoined events that directly follow the connection's Joined, naming
// the peers already in the room; their order is the server's, so they are
// judged together), or later.
enum class Shown : uint8_t { kInListing, kLater };

// Opens the user data of `peer` and records in the peer table how it went,
// so that the peer's status reflects its last user data. A frame that
// opens but is older than the last one its key had accepted, or whose key
// the sender has since replaced, is refused and changes nothing: it is a
// server's rollback, not news from the peer. So is a frame under the own
// salt from any id but the own one, under a salt the replay table has let
// go of, or under a key another peer id holds on this connection, whatever
// its counter: a key never leaves a peer that holds it. Only in the listing
// does another id that presents such a key get one too, with windows of its
// own (the key is then contested: whichever of them is its owner keeps
// what is hers). Once every holder has let go of an uncontested key,
// another id takes it with a frame the key sealed after all it had
// accepted, continuing its windows.
// Errors: kUnencryptedInEncryptedRoom (unmarked with a master key; the peer
// becomes Plain), kInvalidFormat and kUnexpectedEnd (a malformed frame head;
// the peer keeps its state), kReplayed (the peer keeps its state, and a
// peer not in the table stays out of it), kEncryptedInUnencryptedRoom
// (marked without a master key), other errors of open_payload (both make
// the peer Mismatch).
CryptoResult<std::vector<uint8_t>> open_peer_user_data(Decryptor& decryptor, uint32_t peer,
                                                       std::span<const uint8_t> frame, Shown shown);

// Forgets `peer` (it left the room). Its key's replay state stays in the
// table (an uncontested key's with what the peer accepted).
void forget_peer(Decryptor& decryptor, uint32_t peer);

// Forgets every peer and the own peer id (their ids belonged to a
// connection that has ended). Their keys' replay states stay in the table.
void forget_peers(Decryptor& decryptor);

// Called for each peer whose stored user data opens after a re-key.
using PublishUserData = varn::FunctionRef<void(uint32_t peer, std::span<const uint8_t> user_data)>;

// Switches the decryptor to `master_key` (null: no password). Nothing
// happens when the key is the same. Otherwise every Keyed peer becomes
// Mismatch, and every Mismatch peer whose stored frame opens under the new
// key, and would be accepted as user data now (as later user data is: not
// older than what its key had accepted, its key not another's), becomes
// Keyed and has its user data published.
void rekey_peers(Decryptor& decryptor, MasterKey master_key, PublishUserData publish);

}  // namespace oru::crypto
