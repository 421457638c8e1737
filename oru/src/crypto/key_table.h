// Who holds which sender key on the receiver's current connection, and the
// one way in to a key: claim().
//
// Every member knows the password and reads the others' salts in clear, so
// a frame under a salt says nothing of which member sealed it, and the
// server decides which peer id shows it. The receiver trusts the server's
// order of events only where one id after another shows its news; where
// several ids present one key with no order it can trust (a newcomer's
// listing, a password set, corrected or changed), they are judged
// together. Later user data, the listing and the password change all claim
// keys here, under these invariants:
//
// K1, no replay. A sealed frame opens at most once under each sender id,
//   over every connection of one room object; a copy made where ids are
//   judged together is the one way a frame opens under a second id, on that
//   connection. A copy starts from what the key's holders have accepted on
//   this connection (datagrams and messages; its user data from what the
//   key kept before, since each listed id shows a frame of its own). When a
//   holder lets go, what its datagram and message windows accepted is
//   written back to the key, furthest first, also for a contested key (one
//   several ids hold), so a reconnect replays nothing; so is its user-data
//   window when it held the key alone. A superseded key never opens again.
// K2, one listing: only a connection's first Joined starts a listing
//   (varn/client_lib/src/worker/server_events.cc).
// K3, no take. A key never leaves an id that holds it on a connection:
//   shown alone by another id, its frame is refused; judged together, each
//   id gets its own copy with its own windows. Once every holder of a key
//   held by one id alone has let go, another id takes it with a frame the
//   key sealed after all it had accepted; a contested key no other id takes
//   on that connection.
// K4, copies are cheap. The holders of a key share its derived cipher and
//   keep only their windows, so a key takes up to kMaxKeyHolders ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oru/src/crypto/crypto_error.h"
#include "oru/src/crypto/keys.h"
#include "oru/src/crypto/replay_table.h"
#include "oru/src/crypto/utils.h"
#include "varn/base/src/function_ref.h"

namespace oru::crypto {

// The most peer ids that hold one key on a connection. A server can list
// one member's frame under any number of made-up ids, and members who
// together hold this many ids listed before a key's owner keep a newcomer
// from hearing her; a copy costs its windows (about 300 bytes), so the
// bound is far above the members of any room one process joins.
inline constexpr size_t kMaxKeyHolders = 1024;

// The key of one peer salt as one peer id holds it.
struct PeerCipher {
  std::shared_ptr<AesGcm> aead;       // shared by the key's holders
  std::shared_ptr<KeyReplay> replay;  // this id's windows
};

// What the replay window of a payload's purpose asks of its counter.
enum class ReplayCheck : uint8_t {
  kNone,  // never used to accept: nothing is recorded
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
// against the purpose's window of the cipher, which is touched only once the
// tag has verified.
// Errors: kInvalidFormat (a counter that is no integer in 0..2^32-1, a
// missing or truncated bin header, a bin shorter than the tag or not ending
// at the frame's end), kAuthenticationFailed, kReplayed.
CryptoResult<size_t> open_payload(PeerCipher& cipher, std::span<const uint8_t> frame,
                                  size_t counter_offset, std::span<uint8_t> out,
                                  CryptoPurpose purpose, ReplayCheck check);

// How the ids presenting a key are judged: one by one in the server's
// order (later user data), or together (see the top of this file).
enum class Judged : uint8_t { kAlone, kTogether };

// The own key: frames under its salt speak for the own id alone, and for
// none while the connection's own id is not known.
struct OwnKey {
  std::span<const uint8_t> salt;  // empty without a password
  std::optional<uint32_t> peer;
};

// A user-data frame that a claim opened, and the key its id now holds.
struct Claimed {
  PeerCipher cipher;
  std::vector<uint8_t> plaintext;
};

class KeyTable {
 public:
  // `peer` presents `frame`, a user-data frame under `salt` whose sealed
  // payload starts at `counter_offset`: opens it against the windows the
  // invariants give `peer`, and on success `peer` holds the key (one it
  // held already stays its own, with its windows).
  // Errors: kReplayed (the invariants refuse the key to `peer`, or the
  // frame is old news; nothing changes), open_payload's.
  CryptoResult<Claimed> claim(ReplayTable& table, const MasterKey& master, const OwnKey& own,
                              uint32_t peer, std::span<const uint8_t> salt,
                              std::span<const uint8_t> frame, size_t counter_offset, Judged judged);

  // `peer`, which holds the key of `salt`, lets go of it: it was forgotten,
  // its user data turned plain, did not open, or moved to another key
  // (`moved_on`: this key's user data is old now). What it accepted is
  // written back to the table as K1 says.
  void let_go(ReplayTable& table, uint32_t peer, std::span<const uint8_t> salt, bool moved_on);

  // The connection ended: every holder lets go, and the ids are forgotten.
  void end_connection(ReplayTable& table);

  // Calls `visit` with each id that holds the key of `salt` now, until it
  // returns true.
  void find_holder(std::span<const uint8_t> salt,
                   varn::FunctionRef<bool(uint32_t peer)> visit) const;

 private:
  struct Holder {
    uint32_t peer = 0;
    std::shared_ptr<KeyReplay> windows;
    bool holds_now = false;
  };
  struct HeldKey {
    MasterKey master;  // the one `aead` was derived from
    std::shared_ptr<AesGcm> aead;
    std::shared_ptr<KeyReplay> record;  // the table's, what outlives the connection
    // Every id that holds it on the connection or held it and may come
    // back; more than one: the key is contested.
    std::vector<Holder> holders;
    // The furthest of the record's and every holder's datagram and message
    // windows, brought up to date by take_in().
    KeyReplay accepted;
  };

  // The windows `peer` opens `key`'s frames against, and the check, or
  // none when the invariants refuse the key to it.
  struct Windows {
    std::shared_ptr<KeyReplay> replay;
    ReplayCheck check;
    Holder* holder;  // null: a new holder
    bool passes_on;  // from the one id that held it and let go
  };
  std::optional<Windows> windows_for(HeldKey& key, uint32_t peer, Judged judged);
  // Merges into `key.accepted` what holders accepted since it last looked.
  static void take_in(HeldKey& key);
  static void write_back(HeldKey& key, Holder& holder, bool moved_on);

  // Looked up by the salt's bytes without a copy of them.
  struct SaltHash {
    using is_transparent = void;
    size_t operator()(std::string_view salt) const { return std::hash<std::string_view>()(salt); }
  };
  std::unordered_map<std::string, HeldKey, SaltHash, std::equal_to<>> keys_;  // by salt
};

}  // namespace oru::crypto
