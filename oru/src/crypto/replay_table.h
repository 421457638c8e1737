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
#include <deque>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// What the receiver remembers of one sender key: what it has accepted,
// and whether its sender has moved on.
struct KeyReplay {
  // One window per purpose, indexed by the purpose value.
  std::array<ReplayWindow, kPurposeCount> windows;
  // The sender has published user data under a newer key since: this key's
  // user data is old, however its counter reads.
  bool superseded = false;
  // A datagram or message was accepted under these windows since the key
  // table last took them in (key_table.h).
  bool advanced = false;
};

// Fresh windows: nothing accepted yet.
std::shared_ptr<KeyReplay> new_key_replay();

// The own salts this side no longer seals with, kept exactly: a room closes
// one per connection (every hello goes under a fresh key), per rotation and
// per password change. Past this many the oldest go to the closed-salt
// filter; at about 100 bytes each, 65,536 cost under 7 MiB.
inline constexpr size_t kOwnPastSaltsKept = 65'536;

class ReplayTable {
 public:
  explicit ReplayTable(size_t capacity = kReplayTableCapacity,
                       size_t closed_per_generation = kClosedSaltsPerGeneration,
                       size_t own_past_kept = kOwnPastSaltsKept);
  ReplayTable(ReplayTable&&) = default;
  ReplayTable& operator=(ReplayTable&&) = default;
  ReplayTable(const ReplayTable&) = delete;
  ReplayTable& operator=(const ReplayTable&) = delete;

  // The state kept for `salt`, or null. Does not count as a use.
  std::shared_ptr<KeyReplay> find(std::span<const uint8_t> salt) const;

  // True when frames under `salt` are refused: its key was pushed out of
  // the table, or closed by close_own(). A salt the table keeps is never
  // refused, even when it was closed once.
  bool refused(std::span<const uint8_t> salt) const;

  // Keeps `state` under `salt` as the most recently used key, replacing
  // what was kept under it; when the table is full, the least recently used
  // key goes and its salt is closed.
  void remember(std::span<const uint8_t> salt, std::shared_ptr<KeyReplay> state);

  // Refuses frames under `salt`, a key this side no longer seals with,
  // unless the table keeps it.
  void close_own(std::span<const uint8_t> salt);

  size_t size() const { return index_.size(); }
  // Bytes the closed-salt filter allocated.
  size_t closed_filter_bytes() const { return closed_.memory_bytes(); }

 private:
  struct Entry {
    std::string salt;
    std::shared_ptr<KeyReplay> state;
  };
  static std::string_view view_of(std::span<const uint8_t> salt);

  size_t capacity_;
  size_t own_past_kept_;
  std::list<Entry> entries_;  // most recently used first
  // Keys view the salts of `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  ClosedSalts closed_;  // peers' salts pushed out of the table
  std::unordered_set<std::string> own_past_;
  std::deque<std::string> own_past_order_;  // oldest first
};

}  // namespace oru::crypto
