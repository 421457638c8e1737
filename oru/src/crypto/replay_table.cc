/*
 * Keeps each accepted sender key's replay state in a list ordered most recently used first and
 * indexed by salt, alongside the salts that stay refused. remember() refreshes a key or inserts it
 * at the front, and closes the evicted salt when the table is full. close_own() keeps own past
 * salts exactly, oldest first, and past own_past_kept_ moves the oldest to the closed-salt filter.
 */
#include "oru/src/crypto/replay_table.h"

#include <cassert>

namespace oru::crypto {

std::shared_ptr<KeyReplay> new_key_replay() {
  return std::make_shared<KeyReplay>(
      KeyReplay{{ReplayWindow::with_capacity(replay_window_capacity(CryptoPurpose::kDatagram)),
                 ReplayWindow::with_capacity(replay_window_capacity(CryptoPurpose::kUserData)),
                 ReplayWindow::with_capacity(replay_window_capacity(CryptoPurpose::kMessage))}});
}

ReplayTable::ReplayTable(size_t capacity, size_t closed_per_generation, size_t own_past_kept)
    : capacity_(capacity), own_past_kept_(own_past_kept), closed_(closed_per_generation) {
  assert(capacity > 0 && own_past_kept > 0);
}

std::string_view ReplayTable::view_of(std::span<const uint8_t> salt) {
  return {reinterpret_cast<const char*>(salt.data()), salt.size()};
}

std::shared_ptr<KeyReplay> ReplayTable::find(std::span<const uint8_t> salt) const {
  const auto found = index_.find(view_of(salt));
  return found == index_.end() ? nullptr : found->second->state;
}

bool ReplayTable::refused(std::span<const uint8_t> salt) const {
  const std::string_view key = view_of(salt);
  if (index_.contains(key)) return false;
  return own_past_.contains(std::string(key)) || closed_.closed(salt);
}

void ReplayTable::close_own(std::span<const uint8_t> salt) {
  std::string key(view_of(salt));
  if (own_past_.contains(key)) return;
  if (own_past_.size() == own_past_kept_) {
    // The oldest own salt goes to the closed-salt filter before its exact entry is erased, so it
    // stays refused.
    const std::string& oldest = own_past_order_.front();
    closed_.close({reinterpret_cast<const uint8_t*>(oldest.data()), oldest.size()});
    own_past_.erase(oldest);
    own_past_order_.pop_front();
  }
  own_past_.insert(key);
  own_past_order_.push_back(std::move(key));
}

void ReplayTable::remember(std::span<const uint8_t> salt, std::shared_ptr<KeyReplay> state) {
  if (const auto found = index_.find(view_of(salt)); found != index_.end()) {
    found->second->state = std::move(state);
    // splice relinks the node without copying it, so the index's string_view key and iterator stay
    // valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  if (index_.size() == capacity_) {
    // salt_out refers to the evicted node's own string, so it is closed and erased from the index
    // before pop_back frees it.
    const std::string& salt_out = entries_.back().salt;
    closed_.close({reinterpret_cast<const uint8_t*>(salt_out.data()), salt_out.size()});
    index_.erase(salt_out);
    entries_.pop_back();
  }
  entries_.push_front(Entry{std::string(view_of(salt)), std::move(state)});
  // The index key views the string inside the list node, not the caller's salt, so it outlives
  // this call.
  index_.emplace(entries_.front().salt, entries_.begin());
}

}  // namespace oru::crypto
