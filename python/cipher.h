// KavoCipher: a room password, bound to the one room it is joined with.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "oru/src/crypto/keys.h"
#include "oru/src/crypto/room_binding.h"
#include "python/class.h"
#include "python/error.h"

namespace kavo::py {

// Lock order: `mutex`, then the binding's mutex.
struct CipherInner {
  std::mutex mutex;
  oru::crypto::MasterKey master_key;   // null without a password
  oru::crypto::SharedBinding binding;  // set by the first join; never cleared
};

struct Cipher {
  std::shared_ptr<CipherInner> inner;
};

struct BoundCipher {
  uint64_t binding_id = 0;
  oru::crypto::SharedBinding binding;
};

// Binds the cipher to a new room. Errors: "cipher is already bound to
// another room", or the cipher error of a key that cannot be made.
PyResult<BoundCipher> bind_cipher_to_room(CipherInner& cipher);

template <>
struct PyClass<Cipher> {
  static const ClassDef& def();
};

}  // namespace kavo::py
