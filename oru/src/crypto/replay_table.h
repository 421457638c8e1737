// The replay state of every sender key a room has accepted, kept by the
// key's salt for as long as the room lives.
//
// Replay windows belong to the sender's key, not to the peer id the server
// reports it under: a server may say a peer left and joined again, or the
// room may reconnect, and neither may open the door to frames the key has
// already sealed. The table is bounded: when it is full, the key used least
// recently goes, and its salt is closed (closed_salts.h), so that the key's
// frames stay refused rather than meeting fresh windows. A key is used when
// its user data is accepted and when a peer holding it is forgotten; a key
// a peer still holds stays alive through that peer even when the table lets
// go of it, and is handed back to the table when the peer is forgotten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oru/src/crypto/anti_replay.h"
#include "oru/src/crypto/closed_salts.h"
#include "oru/src/crypto/utils.h"

namespace oru::crypto {

// Entries are made only for keys whose user data authenticated, that is by
// members who know the password: one per cipher a member joins with, one per
// key rotation (a million sealed payloads, hours of voice) and one per
// password change. 4096 keys outnumber any realistic room's members many
// times over, at about 400 bytes each (under 2 MiB when full).
inline constexpr size_t kReplayTableCapacity = 4096;

struct KeyReplay;

// The most peer ids that hold one key on a connection. Only ids listed
// together contest a key, and only members seal frames, but a server can
// list one member's frame under any number of made-up ids, each of which
// keeps a copy of the key: a cipher and its windows (they share the
// frame's bytes).
// Members who together hold this many ids listed before a key's owner keep
// a newcomer from hearing her, so the bound is well above a room's
// plausible forgers, and its cost (claims scan the holders) stays small.
inline constexpr size_t kMaxKeyHolders = 64;

// A peer id that has held a key on a connection, and the windows it opens
// the key's frames against there.
struct KeyHold {
  uint32_t peer = 0;
  std::shared_ptr<KeyReplay> windows;
};

// What the receiver remembers of one sender key.
struct KeyReplay {
  // One window per purpose, indexed by the purpose value.
  std::array<ReplayWindow, kPurposeCount> windows;
  // The sender has published user data under a newer key since: this key's
  // user data is old, however its counter reads.
  bool superseded = false;
  // Who holds the key on the connection `claims_connection` counts (the
  // decryptor's count; 0: none yet), as peer ids are a connection's. Each
  // holder opens frames against windows of its own, copied from these when
  // it claims the key. One id at a time holds an uncontested key, and its
  // windows are written back here when it lets go of the key, so that they
  // outlive the peer. Ids of a newcomer's listing that present one key
  // together contest it: each keeps its own windows for the connection, and
  // none is written back, so no claimant's counters become the key's.
  uint64_t claims_connection = 0;
  std::vector<KeyHold> holds;
  bool contested = false;
};

// A copy of what `key` has accepted (its windows and whether it is
// superseded), with no claims: the windows a holder opens frames against.
std::shared_ptr<KeyReplay> windows_of(const KeyReplay& key);

// Fresh windows: nothing accepted yet.
std::shared_ptr<KeyReplay> new_key_replay();

class ReplayTable {
 public:
  explicit ReplayTable(size_t capacity = kReplayTableCapacity,
                       size_t closed_per_generation = kClosedSaltsPerGeneration);
  ReplayTable(ReplayTable&&) = default;
  ReplayTable& operator=(ReplayTable&&) = default;
  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;

  // The state kept for `salt`, or null. Does not count as a use.
  std::shared_ptr<KeyReplay> find(std::span<const uint8_t> salt) const;

  // True when frames under `salt` are refused: its key was pushed out of
  // the table, or closed by close(). A salt the table keeps is never
  // refused, even when it was closed once.
  bool refused(std::span<const uint8_t> salt) const;

  // Keeps `state` under `salt` as the most recently used key, replacing
  // what was kept under it; when the table is full, the least recently used
  // key goes and its salt is closed.
  void remember(std::span<const uint8_t> salt, std::shared_ptr<KeyReplay> state);

  // Refuses frames under `salt` unless the table keeps it (a key this side
  // no longer seals with).
  void close(std::span<const uint8_t> salt) { closed_.close(salt); }

  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string salt;
    std::shared_ptr<KeyReplay> state;
  };
  static std::string_view view_of(std::span<const uint8_t> salt);

  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  // Keys view the salts of `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  ClosedSalts closed_;
};

}  // namespace oru::crypto
