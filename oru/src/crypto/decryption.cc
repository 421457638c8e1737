#include "oru/src/crypto/decryption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>

#include "varn/common/src/datagram/value_cursor.h"

namespace oru::crypto {
namespace {

// The array header that follows the marker of a sealed frame: its element
// count and where its content starts. A frame of the bare marker, or one
// whose header is no array header or is cut short, is kInvalidFormat.
struct FrameHead {
  uint32_t count;
  size_t content_offset;
};

CryptoResult<FrameHead> read_frame_head(std::span<const uint8_t> frame) {
  varn::ValueCursor cursor(frame);
  cursor.advance(kCipherMarker.size());
  auto count = cursor.read_array_header();
  if (!count) return varn::Fail(CryptoError::kInvalidFormat);
  return FrameHead{*count, cursor.position()};
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Opens a user-data frame into a new vector.
CryptoResult<std::vector<uint8_t>> open_user_data_payload(PeerCipher& cipher,
                                                          std::span<const uint8_t> frame,
                                                          size_t counter_offset,
                                                          ReplayCheck check) {
  std::vector<uint8_t> plaintext(frame.size() - counter_offset);
  auto size =
      open_payload(cipher, frame, counter_offset, plaintext, CryptoPurpose::kUserData, check);
  if (!size) return varn::Fail(size.error());
  plaintext.resize(*size);
  return plaintext;
}

// Before a Keyed peer's entry changes or goes: an uncontested key takes
// back what the peer accepted under it, and stays in the table as recently
// used.
void keep_replay_of(Decryptor& decryptor, const PeerCryptoState& state) {
  const auto* keyed = std::get_if<PeerKeyed>(&state);
  if (!keyed) return;
  KeyReplay& key = *keyed->cipher.key;
  if (!key.contested) {
    key.windows = keyed->cipher.replay->windows;
    key.superseded = keyed->cipher.replay->superseded;
  }
  decryptor.replay.remember(keyed->last.salt, keyed->cipher.key);
}

// Makes `state` Mismatch, keeping `last` while the budget of stored frames
// has room for it (what the state held before is given back first).
void become_mismatch(Decryptor& decryptor, PeerCryptoState& state, StoredFrame last) {
  keep_replay_of(decryptor, state);
  state = PeerPlain{};
  auto charge = decryptor.stored_frames.charge(last.frame->size() + last.salt.size());
  if (!charge) {
    state = PeerMismatch{};
    return;
  }
  state = PeerMismatch{std::move(last), std::move(charge)};
}

// The key of `salt` as `peer` may use it on this connection: its cipher
// under the master key, the windows the peer's frames are checked against
// and the check the frame must pass; none when no frame of it may open for
// `peer`.
struct KeyClaim {
  PeerCipher cipher;
  ReplayCheck check;
  bool new_hold;  // the peer has not held the key on this connection
  bool contests;  // another id holds it now
};

bool holds_now(const Decryptor& decryptor, const KeyHold& hold) {
  const auto entry = decryptor.peers.find(hold.peer);
  if (entry == decryptor.peers.end()) return false;
  const auto* keyed = std::get_if<PeerKeyed>(&entry->second);
  return keyed && keyed->cipher.replay == hold.windows;
}

std::optional<KeyClaim> claim_key(Decryptor& decryptor, uint32_t peer,
                                  std::span<const uint8_t> salt, Shown shown) {
  if (!decryptor.own_salt.empty() && equal_bytes(salt, decryptor.own_salt) &&
      decryptor.own_peer_id != peer) {
    return std::nullopt;  // the own frames, reflected
  }
  auto key = decryptor.replay.find(salt);
  if (!key) {
    if (decryptor.replay.refused(salt)) return std::nullopt;
    key = new_key_replay();
  }
  if (key->superseded) return std::nullopt;
  if (key->claims_connection != decryptor.connection) {
    key->claims_connection = decryptor.connection;
    key->holds.clear();
    key->contested = false;
  }
  const auto& holds = key->holds;
  const auto mine =
      std::find_if(holds.begin(), holds.end(), [peer](const KeyHold& h) { return h.peer == peer; });
  const bool held_by_another = std::any_of(holds.begin(), holds.end(), [&](const KeyHold& h) {
    return h.peer != peer && holds_now(decryptor, h);
  });
  ReplayCheck check = ReplayCheck::kNewOrLast;
  std::shared_ptr<KeyReplay> windows;
  if (mine != holds.end()) {
    windows = mine->windows;  // an id the server made plain, or said left, comes back
  } else if (held_by_another) {
    // Its frame, whatever its counter, may be a member's sealed under
    // another's salt: it takes nothing from the holder. Listed together,
    // either may be the owner, so each gets the key.
    if (shown != Shown::kInListing || holds.size() == kMaxKeyHolders) return std::nullopt;
    windows = windows_of(*key);
  } else {
    if (!holds.empty()) {
      // Once its holders let go of it, only what the key sealed since its
      // last accepted frame passes it on; a contested key's windows were
      // its holders' own, so nothing says what it accepted.
      if (key->contested) return std::nullopt;
      check = ReplayCheck::kNew;
    }
    windows = windows_of(*key);
  }
  if (windows->superseded) return std::nullopt;
  return KeyClaim{
      PeerCipher{derive_peer_cipher(*decryptor.master_key, salt), std::move(windows), key}, check,
      mine == holds.end(), held_by_another};
}

// After `peer`'s frame under `salt` opened with the claimed key: the peer
// holds it on this connection, and it is recently used.
void hold_key(Decryptor& decryptor, uint32_t peer, std::span<const uint8_t> salt,
              const KeyClaim& claim) {
  KeyReplay& key = *claim.cipher.key;
  if (claim.new_hold) {
    if (claim.contests) {
      key.contested = true;
    } else {
      key.holds.clear();  // whoever held it let go: it passes on whole
    }
    key.holds.push_back(KeyHold{peer, claim.cipher.replay});
  }
  decryptor.replay.remember(salt, claim.cipher.key);
}

// Ids listed with one captured frame share its bytes: a server can list a
// member's frame under many made-up ids, and each would otherwise keep a
// copy of up to the room stream's limit.
void share_frame_of_holders(const Decryptor& decryptor, const KeyReplay& key, StoredFrame& last) {
  for (const KeyHold& hold : key.holds) {
    const auto entry = decryptor.peers.find(hold.peer);
    if (entry == decryptor.peers.end()) continue;
    const auto* keyed = std::get_if<PeerKeyed>(&entry->second);
    if (keyed && keyed->last.frame && *keyed->last.frame == *last.frame) {
      last.frame = keyed->last.frame;
      return;
    }
  }
}

}  // namespace

Decryptor new_decryptor(MasterKey master_key) {
  return Decryptor{{}, std::move(master_key), ReplayTable(), {}, std::nullopt, 1, ByteBudget()};
}

void set_own_salt(Decryptor& decryptor, std::span<const uint8_t> salt) {
  if (!decryptor.own_salt.empty() && !equal_bytes(decryptor.own_salt, salt)) {
    // Nothing sealed under it is news now, under the own id neither.
    if (auto replay = decryptor.replay.find(decryptor.own_salt)) replay->superseded = true;
    decryptor.replay.close(decryptor.own_salt);
  }
  decryptor.own_salt.assign(salt.begin(), salt.end());
}

void set_own_peer_id(Decryptor& decryptor, uint32_t peer) {
  decryptor.own_peer_id = peer;
}

CryptoResult<size_t> open_payload(PeerCipher& cipher, std::span<const uint8_t> frame,
                                  size_t counter_offset, std::span<uint8_t> out,
                                  CryptoPurpose purpose, ReplayCheck check) {
  if (counter_offset > frame.size()) return varn::Fail(CryptoError::kInvalidFormat);
  varn::ValueCursor cursor(frame);
  cursor.advance(counter_offset);
  auto counter = cursor.read_unsigned(std::numeric_limits<uint32_t>::max());
  if (!counter) return varn::Fail(CryptoError::kInvalidFormat);
  auto sealed = cursor.read_bin();
  if (!sealed || sealed->size() < kTagSize || !cursor.at_end()) {
    return varn::Fail(CryptoError::kInvalidFormat);
  }
  const size_t plaintext_size = sealed->size() - kTagSize;
  assert(out.size() >= plaintext_size);
  const auto aad = frame.first(frame.size() - sealed->size());
  const auto ciphertext = sealed->first(plaintext_size);
  const auto tag = std::span<const uint8_t, kTagSize>(sealed->data() + plaintext_size, kTagSize);
  const auto counter32 = static_cast<uint32_t>(*counter);
  if (!cipher.aead.open(make_nonce(counter32, purpose), aad, ciphertext, tag,
                        out.first(plaintext_size))) {
    return varn::Fail(CryptoError::kAuthenticationFailed);
  }
  if (check == ReplayCheck::kNone) return plaintext_size;
  ReplayWindow& window = cipher.replay->windows[index_of(purpose)];
  // Without flags a window's `next` is one past the last accepted counter.
  assert(check == ReplayCheck::kNew || window.flags.empty());
  const bool last_again =
      check == ReplayCheck::kNewOrLast && window.next > 1 && counter32 == window.next - 1;
  if (!last_again && check_replay(window, counter32) == ReplayVerdict::kReplayed) {
    OPENSSL_cleanse(out.data(), plaintext_size);
    return varn::Fail(CryptoError::kReplayed);
  }
  return plaintext_size;
}

CryptoResult<std::vector<uint8_t>> open_message(Decryptor& decryptor, uint32_t sender,
                                                std::span<const uint8_t> frame) {
  // Peer id 0 is the room server itself, which never encrypts.
  if (sender == 0) return copy_of(frame);
  const bool marked = is_marked(frame);
  std::optional<FrameHead> head;
  if (marked) {
    auto read = read_frame_head(frame);
    if (!read || read->count != 2) return varn::Fail(CryptoError::kInvalidFormat);
    head = *read;
  }
  const auto entry = decryptor.peers.find(sender);
  if (entry == decryptor.peers.end()) return varn::Fail(CryptoError::kMissingPeerKey);
  if (!marked) {
    if (!std::holds_alternative<PeerPlain>(entry->second)) {
      return varn::Fail(CryptoError::kMissingPeerKey);
    }
    // The server decides who looks plain (any PeerJoined without user data
    // does it), so in a room with a password clear text is no peer's word.
    if (decryptor.master_key) return varn::Fail(CryptoError::kUnencryptedInEncryptedRoom);
    return copy_of(frame);
  }
  auto* keyed = std::get_if<PeerKeyed>(&entry->second);
  if (!keyed) return varn::Fail(CryptoError::kMissingPeerKey);
  std::vector<uint8_t> plaintext(frame.size());
  auto size = open_payload(keyed->cipher, frame, head->content_offset, plaintext,
                           CryptoPurpose::kMessage, ReplayCheck::kNew);
  if (!size) return varn::Fail(size.error());
  plaintext.resize(*size);
  return plaintext;
}

CryptoResult<std::vector<uint8_t>> open_peer_user_data(Decryptor& decryptor, uint32_t peer,
                                                       std::span<const uint8_t> frame,
                                                       Shown shown) {
  const auto [entry, added] = decryptor.peers.try_emplace(peer, PeerPlain{});
  PeerCryptoState& state = entry->second;
  if (!is_marked(frame)) {
    keep_replay_of(decryptor, state);
    state = PeerPlain{};
    if (decryptor.master_key) return varn::Fail(CryptoError::kUnencryptedInEncryptedRoom);
    return copy_of(frame);
  }

  auto head = read_frame_head(frame);
  if (!head || head->count != 3) return varn::Fail(CryptoError::kInvalidFormat);
  varn::ValueCursor cursor(frame);
  cursor.advance(head->content_offset);
  auto salt = cursor.read_bin();
  if (!salt) {
    return varn::Fail(salt.error().kind == varn::DatagramReadError::Kind::kIo
                          ? CryptoError::kUnexpectedEnd
                          : CryptoError::kInvalidFormat);
  }
  const size_t counter_offset = cursor.position();
  StoredFrame last{std::make_shared<const std::vector<uint8_t>>(copy_of(frame)), copy_of(*salt),
                   counter_offset};
  if (!decryptor.master_key) {
    become_mismatch(decryptor, state, std::move(last));
    return varn::Fail(CryptoError::kEncryptedInUnencryptedRoom);
  }

  auto* keyed = std::get_if<PeerKeyed>(&state);
  // A peer that keeps its salt keeps its key and its windows.
  const bool same_key = keyed && equal_bytes(keyed->last.salt, *salt);
  std::optional<KeyClaim> claim;
  if (!same_key) claim = claim_key(decryptor, peer, *salt, shown);
  CryptoResult<std::vector<uint8_t>> plaintext = varn::Fail(CryptoError::kReplayed);
  if (same_key || claim) {
    plaintext =
        same_key
            ? open_user_data_payload(keyed->cipher, frame, counter_offset, ReplayCheck::kNewOrLast)
            : open_user_data_payload(claim->cipher, frame, counter_offset, claim->check);
  }
  if (!plaintext && plaintext.error() == CryptoError::kReplayed) {
    // Old news, or not this peer's key: nothing about the peer. Its state
    // stays, and a peer that was not in the table is not put in by it.
    if (added) decryptor.peers.erase(entry);
    return varn::Fail(CryptoError::kReplayed);
  }
  if (!plaintext) {
    become_mismatch(decryptor, state, std::move(last));
    return varn::Fail(plaintext.error());
  }
  if (same_key) {
    decryptor.replay.remember(*salt, keyed->cipher.key);
    keyed->last = std::move(last);
    return plaintext;
  }
  if (keyed) {
    // The peer moved to a new key: what its old key sealed is the past.
    keyed->cipher.replay->superseded = true;
    keep_replay_of(decryptor, state);
  }
  if (claim->contests) share_frame_of_holders(decryptor, *claim->cipher.key, last);
  hold_key(decryptor, peer, *salt, *claim);
  state = PeerKeyed{std::move(claim->cipher), std::move(last)};
  return plaintext;
}

void forget_peer(Decryptor& decryptor, uint32_t peer) {
  const auto found = decryptor.peers.find(peer);
  if (found == decryptor.peers.end()) return;
  keep_replay_of(decryptor, found->second);
  decryptor.peers.erase(found);
}

void forget_peers(Decryptor& decryptor) {
  for (const auto& [peer, state] : decryptor.peers) keep_replay_of(decryptor, state);
  decryptor.peers.clear();
  decryptor.own_peer_id.reset();
  ++decryptor.connection;
}

void rekey_peers(Decryptor& decryptor, MasterKey master_key, PublishUserData publish) {
  if (same_master_key(decryptor.master_key, master_key)) return;
  decryptor.master_key = std::move(master_key);
  // Collected first: the entries made Mismatch here are not tried again.
  std::vector<uint32_t> mismatched;
  for (auto& [peer, state] : decryptor.peers) {
    if (auto* keyed = std::get_if<PeerKeyed>(&state)) {
      // Its key came from the old password; its next user data decides.
      StoredFrame last = std::move(keyed->last);
      become_mismatch(decryptor, state, std::move(last));
    } else if (std::holds_alternative<PeerMismatch>(state)) {
      mismatched.push_back(peer);
    }
  }
  if (!decryptor.master_key) return;
  for (const uint32_t peer : mismatched) {
    PeerCryptoState& state = decryptor.peers.at(peer);
    auto* mismatch = std::get_if<PeerMismatch>(&state);
    if (!mismatch->last.frame) continue;
    const StoredFrame& last = mismatch->last;
    auto claim = claim_key(decryptor, peer, last.salt, Shown::kLater);
    if (!claim) continue;
    auto plaintext =
        open_user_data_payload(claim->cipher, *last.frame, last.counter_offset, claim->check);
    if (!plaintext) continue;
    hold_key(decryptor, peer, last.salt, *claim);
    state = PeerKeyed{std::move(claim->cipher), std::move(mismatch->last)};
    publish(peer, *plaintext);
  }
}

}  // namespace oru::crypto
