#include "oru/src/crypto/decryption.h"

#include <openssl/crypto.h>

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

// The key of `salt` under the decryptor's master key, with the replay state
// the table keeps for it (fresh windows for a key never accepted).
PeerCipher peer_cipher_for(Decryptor& decryptor, std::span<const uint8_t> salt) {
  auto replay = decryptor.replay.find(salt);
  return PeerCipher{derive_peer_cipher(*decryptor.master_key, salt),
                    replay ? std::move(replay) : new_key_replay()};
}

// Before a Keyed peer's entry changes or goes: its key's replay state stays
// in the table as recently used.
void keep_replay_of(Decryptor& decryptor, const PeerCryptoState& state) {
  if (const auto* keyed = std::get_if<PeerKeyed>(&state)) {
    decryptor.replay.remember(keyed->last.salt, keyed->cipher.replay);
  }
}

}  // namespace

Decryptor new_decryptor(MasterKey master_key) {
  return Decryptor{{}, std::move(master_key), ReplayTable()};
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
                                                       std::span<const uint8_t> frame) {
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
    keep_replay_of(decryptor, state);
    state = PeerMismatch{std::move(last)};
    return varn::Fail(CryptoError::kEncryptedInUnencryptedRoom);
  }

  auto* keyed = std::get_if<PeerKeyed>(&state);
  // A peer that keeps its salt keeps its key.
  const bool same_key = keyed && equal_bytes(keyed->last.salt, *salt);
  std::optional<PeerCipher> fresh;
  if (!same_key) fresh.emplace(peer_cipher_for(decryptor, *salt));
  PeerCipher& cipher = same_key ? keyed->cipher : *fresh;
  CryptoResult<std::vector<uint8_t>> plaintext = varn::Fail(CryptoError::kReplayed);
  if (!cipher.replay->superseded) {
    plaintext = open_user_data_payload(cipher, frame, counter_offset, ReplayCheck::kNewOrLast);
  }
  if (!plaintext && plaintext.error() == CryptoError::kReplayed) {
    // Old news, nothing about the peer: its state stays, and a peer that
    // was not in the table is not put in by it.
    if (added) decryptor.peers.erase(entry);
    return varn::Fail(CryptoError::kReplayed);
  }
  if (!plaintext) {
    keep_replay_of(decryptor, state);
    state = PeerMismatch{std::move(last)};
    return varn::Fail(plaintext.error());
  }
  if (keyed && !same_key) {
    // The peer moved to a new key: what its old key sealed is the past.
    keyed->cipher.replay->superseded = true;
    keep_replay_of(decryptor, state);
  }
  decryptor.replay.remember(*salt, cipher.replay);
  if (same_key) {
    keyed->last = std::move(last);
  } else {
    state = PeerKeyed{std::move(*fresh), std::move(last)};
  }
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
}

void rekey_peers(Decryptor& decryptor, MasterKey master_key, PublishUserData publish) {
  if (same_master_key(decryptor.master_key, master_key)) return;
  decryptor.master_key = std::move(master_key);
  for (auto& [peer, state] : decryptor.peers) {
    if (auto* keyed = std::get_if<PeerKeyed>(&state)) {
      // Its key came from the old password; its next user data decides.
      keep_replay_of(decryptor, state);
      state = PeerMismatch{std::move(keyed->last)};
      continue;
    }
    auto* mismatch = std::get_if<PeerMismatch>(&state);
    if (!mismatch || !decryptor.master_key) continue;
    const StoredFrame& last = mismatch->last;
    PeerCipher cipher = peer_cipher_for(decryptor, last.salt);
    if (cipher.replay->superseded) continue;
    auto plaintext =
        open_user_data_payload(cipher, *last.frame, last.counter_offset, ReplayCheck::kNewOrLast);
    if (!plaintext) continue;
    decryptor.replay.remember(last.salt, cipher.replay);
    state = PeerKeyed{std::move(cipher), std::move(mismatch->last)};
    publish(peer, *plaintext);
  }
}

}  // namespace oru::crypto
