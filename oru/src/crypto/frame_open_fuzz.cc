// Fuzzes the opening of untrusted cipher frames: a peer's user data, its
// messages and its datagrams, against a decryptor that holds a master key
// and knows peer 1's key (so inputs get past the key lookup).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "oru/src/crypto/binding.h"

namespace {

using oru::crypto::CryptoBinding;

CryptoBinding& binding() {
  static CryptoBinding* const state = [] {
    // Any fixed bytes serve as a master key here; deriving one from a
    // password would only slow the start.
    auto master = std::make_shared<oru::crypto::SecretKey>();
    for (size_t i = 0; i < master->bytes().size(); ++i) master->bytes()[i] = uint8_t(i * 7);
    auto* bound = new CryptoBinding(std::move(*oru::crypto::make_crypto_binding(master, 1, {})));
    // Peer 1 is another member of the room: the own key speaks for no peer.
    auto peer = oru::crypto::make_crypto_binding(master, 2, {});
    auto user_data = oru::crypto::seal_own_user_data(*peer, {});
    if (!oru::crypto::open_peer_user_data(bound->decryptor, 1, *user_data,
                                          oru::crypto::Shown::kLater))
      std::abort();
    return bound;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> frame(data + 1, size - 1);
  CryptoBinding& state = binding();
  switch (data[0] % 3) {
    case 0:
      // Peer 2's entry takes every state the input leads to.
      (void)oru::crypto::open_peer_user_data(state.decryptor, 2, frame, oru::crypto::Shown::kLater);
      break;
    case 1:
      (void)oru::crypto::open_message(state.decryptor, 1, frame);
      break;
    default:
      (void)oru::crypto::decrypt_datagram(state, 1, frame);
      break;
  }
  return 0;
}
