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

// Before a Keyed peer's entry changes or goes: the peer lets go of its key.
void let_go_of_key(Decryptor& decryptor, uint32_t peer, const PeerCryptoState& state,
                   bool moved_on) {
  if (const auto* keyed = std::get_if<PeerKeyed>(&state)) {
    decryptor.keys.let_go(decryptor.replay, peer, keyed->last.salt, moved_on);
  }
}

// Makes `state` Mismatch, keeping `last` while the budget of stored frames
// has room for it (what the state held before is given back first).
void become_mismatch(Decryptor& decryptor, uint32_t peer, PeerCryptoState& state,
                     StoredFrame last) {
  let_go_of_key(decryptor, peer, state, false);
  state = PeerPlain{};
  auto charge = decryptor.stored_frames.charge(last.frame->size() + last.salt.size());
  if (!charge) {
    state = PeerMismatch{};
    return;
  }
  state = PeerMismatch{std::move(last), std::move(charge)};
}

// `peer` presents `last`: the key table's claim, the one way in to a key.
CryptoResult<Claimed> claim_key(Decryptor& decryptor, uint32_t peer, const StoredFrame& last,
                                Judged judged) {
  return decryptor.keys.claim(decryptor.replay, decryptor.master_key,
                              OwnKey{decryptor.own_salt, decryptor.own_peer_id}, peer, last.salt,
                              *last.frame, last.counter_offset, judged);
}

// Ids that hold one key with one captured frame share its bytes: a server
// can list a member's frame under many made-up ids, and each would
// otherwise keep a copy of up to the room stream's limit.
void share_frame_of_holders(const Decryptor& decryptor, StoredFrame& last) {
  decryptor.keys.find_holder(last.salt, [&](uint32_t holder) {
    const auto entry = decryptor.peers.find(holder);
    if (entry == decryptor.peers.end()) return false;
    const auto* keyed = std::get_if<PeerKeyed>(&entry->second);
    if (!keyed || !keyed->last.frame || *keyed->last.frame != *last.frame) return false;
    last.frame = keyed->last.frame;
    return true;
  });
}

// `peer`, in `state`, now holds the key its claim opened `last` with.
void hold_claimed(Decryptor& decryptor, uint32_t peer, PeerCryptoState& state, StoredFrame last,
                  PeerCipher cipher) {
  auto* keyed = std::get_if<PeerKeyed>(&state);
  if (keyed && !equal_bytes(keyed->last.salt, last.salt)) {
    // The peer moved to a new key: what its old key sealed is the past.
    let_go_of_key(decryptor, peer, state, true);
  }
  share_frame_of_holders(decryptor, last);
  state = PeerKeyed{std::move(cipher), std::move(last)};
}

}  // namespace

Decryptor new_decryptor(MasterKey master_key) {
  return Decryptor{{}, std::move(master_key), ReplayTable(), KeyTable(),
                   {}, std::nullopt,          ByteBudget()};
}

void set_own_salt(Decryptor& decryptor, std::span<const uint8_t> salt) {
  if (!decryptor.own_salt.empty() && !equal_bytes(decryptor.own_salt, salt)) {
    // Nothing sealed under it is news now, under the own id neither: an own
    // id that holds it (the server showed the own user data) lets go.
    if (decryptor.own_peer_id) {
      const auto own = decryptor.peers.find(*decryptor.own_peer_id);
      const auto* keyed =
          own == decryptor.peers.end() ? nullptr : std::get_if<PeerKeyed>(&own->second);
      if (keyed && equal_bytes(keyed->last.salt, decryptor.own_salt)) {
        StoredFrame last = keyed->last;
        become_mismatch(decryptor, own->first, own->second, std::move(last));
      }
    }
    if (auto replay = decryptor.replay.find(decryptor.own_salt)) replay->superseded = true;
    decryptor.replay.close_own(decryptor.own_salt);
  }
  decryptor.own_salt.assign(salt.begin(), salt.end());
}

void set_own_peer_id(Decryptor& decryptor, uint32_t peer) {
  decryptor.own_peer_id = peer;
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
    let_go_of_key(decryptor, peer, state, false);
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
  StoredFrame last{std::make_shared<const std::vector<uint8_t>>(copy_of(frame)), copy_of(*salt),
                   cursor.position()};
  if (!decryptor.master_key) {
    become_mismatch(decryptor, peer, state, std::move(last));
    return varn::Fail(CryptoError::kEncryptedInUnencryptedRoom);
  }
  auto claimed = claim_key(decryptor, peer, last,
                           shown == Shown::kInListing ? Judged::kTogether : Judged::kAlone);
  if (!claimed && claimed.error() == CryptoError::kReplayed) {
    // Old news, or not this peer's key: nothing about the peer. Its state
    // stays, and a peer that was not in the table is not put in by it.
    if (added) decryptor.peers.erase(entry);
    return varn::Fail(CryptoError::kReplayed);
  }
  if (!claimed) {
    become_mismatch(decryptor, peer, state, std::move(last));
    return varn::Fail(claimed.error());
  }
  hold_claimed(decryptor, peer, state, std::move(last), std::move(claimed->cipher));
  return std::move(claimed->plaintext);
}

void forget_peer(Decryptor& decryptor, uint32_t peer) {
  const auto found = decryptor.peers.find(peer);
  if (found == decryptor.peers.end()) return;
  let_go_of_key(decryptor, peer, found->second, false);
  decryptor.peers.erase(found);
}

void forget_peers(Decryptor& decryptor) {
  decryptor.keys.end_connection(decryptor.replay);
  decryptor.peers.clear();
  decryptor.own_peer_id.reset();
}

void rekey_peers(Decryptor& decryptor, MasterKey master_key, PublishUserData publish) {
  if (same_master_key(decryptor.master_key, master_key)) return;
  decryptor.master_key = std::move(master_key);
  // Collected first: the entries made Mismatch here are not tried again.
  std::vector<uint32_t> mismatched;
  for (auto& [peer, state] : decryptor.peers) {
    if (auto* keyed = std::get_if<PeerKeyed>(&state)) {
      // Its key came from the old password; its next user data decides.
      // (A copy: the state lets go of its key, by its salt, before it
      // becomes Mismatch.)
      StoredFrame last = keyed->last;
      become_mismatch(decryptor, peer, state, std::move(last));
    } else if (std::holds_alternative<PeerMismatch>(state)) {
      mismatched.push_back(peer);
    }
  }
  if (!decryptor.master_key) return;
  for (const uint32_t peer : mismatched) {
    PeerCryptoState& state = decryptor.peers.at(peer);
    auto* mismatch = std::get_if<PeerMismatch>(&state);
    if (!mismatch->last.frame) continue;
    auto claimed = claim_key(decryptor, peer, mismatch->last, Judged::kTogether);
    if (!claimed) continue;
    StoredFrame last = std::move(mismatch->last);
    hold_claimed(decryptor, peer, state, std::move(last), std::move(claimed->cipher));
    publish(peer, claimed->plaintext);
  }
}

}  // namespace oru::crypto
