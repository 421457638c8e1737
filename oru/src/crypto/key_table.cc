/*
 * Keeps, for one connection, which peer ids hold each sender key (looked up by salt), the replay
 * windows each id opens frames against, and the record that outlives the connection in the
 * ReplayTable. claim() opens a user-data frame through open_payload and, on success, makes the id
 * a holder; later opens through the returned PeerCipher share that holder's windows and set its
 * `advanced` flag. take_in() folds advanced windows into the key's `accepted` summary, which new
 * copies start from. let_go() and end_connection() write a holder's windows back into the record
 * and hand it to the table, so a later connection starts from what this one accepted.
 */
#include "oru/src/crypto/key_table.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <limits>

#include "varn/common/src/datagram/value_cursor.h"

namespace oru::crypto {
namespace {

// Positions of each purpose in KeyReplay::windows.
constexpr size_t kDatagrams = index_of(CryptoPurpose::kDatagram);
constexpr size_t kUserData = index_of(CryptoPurpose::kUserData);
constexpr size_t kMessages = index_of(CryptoPurpose::kMessage);

// The view borrows the salt's bytes, so it must not outlive them; an inserted key is copied into a
// std::string.
std::string_view key_of(std::span<const uint8_t> salt) {
  return std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size());
}

// What was sent and received on a connection: datagrams and messages.
void take_traffic(KeyReplay& into, const KeyReplay& from) {
  // The user-data window is left out, since each id's user data is its own.
  take_furthest(into.windows[kDatagrams], from.windows[kDatagrams]);
  take_furthest(into.windows[kMessages], from.windows[kMessages]);
}

}  // namespace

CryptoResult<size_t> open_payload(PeerCipher& cipher, std::span<const uint8_t> frame,
                                  size_t counter_offset, std::span<uint8_t> out,
                                  CryptoPurpose purpose, ReplayCheck check) {
  // Checked before advancing, so the cursor never starts past the frame.
  if (counter_offset > frame.size()) return varn::Fail(CryptoError::kInvalidFormat);
  varn::ValueCursor cursor(frame);
  cursor.advance(counter_offset);
  // The bound makes any counter above 2^32 - 1 a format error.
  auto counter = cursor.read_unsigned(std::numeric_limits<uint32_t>::max());
  if (!counter) return varn::Fail(CryptoError::kInvalidFormat);
  auto sealed = cursor.read_bin();
  // at_end() requires the bin to end the frame; a bin shorter than the tag is refused so the
  // subtraction below cannot underflow.
  if (!sealed || sealed->size() < kTagSize || !cursor.at_end()) {
    return varn::Fail(CryptoError::kInvalidFormat);
  }
  const size_t plaintext_size = sealed->size() - kTagSize;
  // Callers size `out` from the frame; claim() uses everything after counter_offset, which is
  // never smaller than the ciphertext.
  assert(out.size() >= plaintext_size);
  // Since the bin ends the frame, this is every byte before the ciphertext: for "hello", a 33-byte
  // frame and a 21-byte bin give 12 bytes of marker, array byte, counter and header, the same
  // range seal_payload authenticates.
  const auto aad = frame.first(frame.size() - sealed->size());
  const auto ciphertext = sealed->first(plaintext_size);
  const auto tag = std::span<const uint8_t, kTagSize>(sealed->data() + plaintext_size, kTagSize);
  // Nothing is lost in the cast, given the bound on the read.
  const auto counter32 = static_cast<uint32_t>(*counter);
  // Plaintext is written to `out` before any replay verdict, hence the wipe on refusal below.
  if (!cipher.aead->open(make_nonce(counter32, purpose), aad, ciphertext, tag,
                         out.first(plaintext_size))) {
    return varn::Fail(CryptoError::kAuthenticationFailed);
  }
  // With kNone, no window is read or recorded.
  if (check == ReplayCheck::kNone) return plaintext_size;
  KeyReplay& replay = *cipher.replay;
  ReplayWindow& window = replay.windows[index_of(purpose)];
  // Without flags a window's `next` is one past the last accepted counter.
  assert(check == ReplayCheck::kNew || window.flags.empty());
  // A re-sent last frame passes without asking the window: after counter 7, `next` is 8 and
  // counter 7 passes again while 6 goes to check_replay. `next > 1` keeps `next - 1` from wrapping
  // at 0 and from matching counter 0, which seal_payload never produces.
  const bool last_again =
      check == ReplayCheck::kNewOrLast && window.next > 1 && counter32 == window.next - 1;
  if (!last_again && check_replay(window, counter32) == ReplayVerdict::kReplayed) {
    // Wipes the plaintext already decrypted into `out`.
    OPENSSL_cleanse(out.data(), plaintext_size);
    return varn::Fail(CryptoError::kReplayed);
  }
  // Marks datagram and message progress for take_in(); user-data windows are never merged across
  // holders.
  if (purpose != CryptoPurpose::kUserData) replay.advanced = true;
  return plaintext_size;
}

// Only windows flagged since the last look are merged, and clearing the flag keeps each advance
// from being merged twice.
void KeyTable::take_in(HeldKey& key) {
  for (Holder& holder : key.holders) {
    if (!holder.windows->advanced) continue;
    take_traffic(key.accepted, *holder.windows);
    holder.windows->advanced = false;
  }
}

std::optional<KeyTable::Windows> KeyTable::windows_for(HeldKey& key, uint32_t peer, Judged judged) {
  const auto mine = std::find_if(key.holders.begin(), key.holders.end(),
                                 [peer](const Holder& h) { return h.peer == peer; });
  // An id that holds the key now keeps its own windows.
  if (mine != key.holders.end() && mine->holds_now) {
    return Windows{mine->windows, ReplayCheck::kNewOrLast, &*mine, false};
  }
  // Brings `accepted` up to date before anything copies from it.
  take_in(key);
  if (mine != key.holders.end()) {
    // An id the server made plain, or said left, comes back to its own
    // windows, which learn what the others accepted meanwhile.
    take_traffic(*mine->windows, key.accepted);
    return Windows{mine->windows, ReplayCheck::kNewOrLast, &*mine, false};
  }
  // Whether some other id holds the key now; this id is not among the holders.
  const bool held_now = std::any_of(key.holders.begin(), key.holders.end(),
                                    [](const Holder& h) { return h.holds_now; });
  ReplayCheck check = ReplayCheck::kNewOrLast;
  if (held_now) {
    // Held by another: shown alone, the key is refused; judged together, the copy is refused once
    // the key has kMaxKeyHolders ids.
    if (judged == Judged::kAlone || key.holders.size() >= kMaxKeyHolders) return std::nullopt;
  } else if (!key.holders.empty()) {
    // Its holders let go: a key one id held passes on with what the key
    // sealed since; a contested key's user data was each holder's own.
    if (key.holders.size() > 1) return std::nullopt;
    // Exactly one earlier holder let go: the new id must present a frame newer than everything the
    // key accepted, and it replaces that holder.
    check = ReplayCheck::kNew;
  }
  // A new copy starts from the record, which carries the key's earlier user-data window, plus all
  // datagram and message traffic accepted so far; `advanced` is cleared so the copy itself has
  // nothing to merge yet.
  auto replay = std::make_shared<KeyReplay>(*key.record);
  replay->advanced = false;
  take_traffic(*replay, key.accepted);
  return Windows{std::move(replay), check, nullptr, check == ReplayCheck::kNew};
}

CryptoResult<Claimed> KeyTable::claim(ReplayTable& table, const MasterKey& master,
                                      const OwnKey& own, uint32_t peer,
                                      std::span<const uint8_t> salt, std::span<const uint8_t> frame,
                                      size_t counter_offset, Judged judged) {
  // Callers must pass a master key; it is dereferenced when the cipher is derived.
  assert(master);
  // With no own id known (`own.peer` empty), every id that shows the own salt is refused.
  if (!own.salt.empty() && equal_bytes(salt, own.salt) && own.peer != peer) {
    return varn::Fail(CryptoError::kReplayed);  // the own frames, reflected
  }
  auto entry = keys_.find(key_of(salt));
  const bool added = entry == keys_.end();
  // `added` lets `refuse` remove an entry that this call created.
  if (added) entry = keys_.try_emplace(std::string(key_of(salt))).first;
  HeldKey& key = entry->second;
  // A key no id holds on the connection leaves no entry behind.
  const auto refuse = [&](CryptoError error) {
    // An entry that other ids hold stays, and so does its iterator.
    if (key.holders.empty()) keys_.erase(entry);
    return varn::Fail(error);
  };
  if (added) {
    // The key resumes the record the table kept for this salt, or starts a new one.
    key.record = table.find(salt);
    if (!key.record) key.record = new_key_replay();
    key.accepted = *key.record;
  }
  // A key the table let go of lives on only through the ids holding it.
  const bool holds_now =
      std::any_of(key.holders.begin(), key.holders.end(),
                  [peer](const Holder& h) { return h.peer == peer && h.holds_now; });
  // The table no longer maps this salt to the key's record and refuses it, so only an id already
  // holding the key may still use it.
  if (!holds_now && table.find(salt) != key.record && table.refused(salt)) {
    return refuse(CryptoError::kReplayed);
  }
  if (key.record->superseded) return refuse(CryptoError::kReplayed);
  auto windows = windows_for(key, peer, judged);
  if (!windows || windows->replay->superseded) return refuse(CryptoError::kReplayed);
  // The cipher is derived once per key and shared by all its holders; it is derived again only
  // when the master key changes.
  if (!key.aead || !same_master_key(key.master, master)) {
    // Holders under another password let go of the key at the change.
    key.master = master;
    key.aead = std::make_shared<AesGcm>(derive_peer_cipher(*master, salt));
  }
  PeerCipher cipher{key.aead, windows->replay};
  // std::min keeps the size from underflowing when the offset is past the frame; open_payload then
  // refuses it.
  std::vector<uint8_t> plaintext(frame.size() - std::min(counter_offset, frame.size()));
  auto size = open_payload(cipher, frame, counter_offset, plaintext, CryptoPurpose::kUserData,
                           windows->check);
  if (!size) return refuse(size.error());
  plaintext.resize(*size);
  // Holding again: a returning or current holder reuses its own entry.
  if (windows->holder) {
    windows->holder->holds_now = true;
  } else {
    if (windows->passes_on) key.holders.clear();  // it passes on whole
    key.holders.push_back(Holder{peer, cipher.replay, true});
  }
  // On every success the table learns the key's record for this salt.
  table.remember(salt, key.record);
  return Claimed{std::move(cipher), std::move(plaintext)};
}

void KeyTable::write_back(HeldKey& key, Holder& holder, bool moved_on) {
  // Cleared first, so the holder no longer counts as current while its windows are merged.
  holder.holds_now = false;
  if (moved_on) holder.windows->superseded = true;
  take_in(key);
  KeyReplay& record = *key.record;
  take_traffic(record, key.accepted);
  // The holder is still in the list, so a size of 1 means it held the key alone; only then does
  // its user-data window and supersession pass to the record.
  if (key.holders.size() == 1) {
    take_furthest(record.windows[kUserData], holder.windows->windows[kUserData]);
    record.superseded = record.superseded || holder.windows->superseded;
  }
}

void KeyTable::let_go(ReplayTable& table, uint32_t peer, std::span<const uint8_t> salt,
                      bool moved_on) {
  const auto found = keys_.find(key_of(salt));
  if (found == keys_.end()) return;
  HeldKey& key = found->second;
  const auto holder = std::find_if(key.holders.begin(), key.holders.end(),
                                   [peer](const Holder& h) { return h.peer == peer; });
  // An id that doesn't hold the key now has nothing to write back; its entry stays, so it may come
  // back.
  if (holder == key.holders.end() || !holder->holds_now) return;
  write_back(key, *holder, moved_on);
  table.remember(salt, key.record);
}

void KeyTable::end_connection(ReplayTable& table) {
  for (auto& [salt, key] : keys_) {
    for (Holder& holder : key.holders) {
      if (holder.holds_now) write_back(key, holder, false);
    }
    // Every key's record is handed to the table, including keys no id holds now, before the ids
    // are forgotten.
    table.remember({reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, key.record);
  }
  keys_.clear();
}

void KeyTable::find_holder(std::span<const uint8_t> salt,
                           varn::FunctionRef<bool(uint32_t peer)> visit) const {
  const auto found = keys_.find(key_of(salt));
  if (found == keys_.end()) return;
  for (const Holder& holder : found->second.holders) {
    // Holders that let go are skipped; a true from `visit` ends the walk.
    if (holder.holds_now && visit(holder.peer)) return;
  }
}

}  // namespace oru::crypto
