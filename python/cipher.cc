/*
 * Implements the KavoCipher Python class. A password argument becomes a master key outside any
 * lock and is kept in a shared CipherInner. bind_cipher_to_room later attaches that key to one
 * room's crypto binding. Once bound, set_password pushes the new key into the binding, and
 * peer_status reads its decryptor. Both take the inner mutex and then the binding's mutex. Before
 * binding, set_password only replaces the stored key that the binding is later made from.
 */
#include "python/cipher.h"

#include <optional>
#include <vector>

#include "oru/src/crypto/binding_registry.h"
#include "python/bind.h"
#include "python/crypto_peer_status.h"
#include "varn/common/src/wipe_on_exit.h"

namespace kavo::py {
namespace {

using oru::crypto::MasterKey;

// What the stubs say a password argument takes; the body checks it.
constexpr char kPasswordStub[] = "str | bytes | bytearray | typing.Sequence[int]";
// Annotation texts that CheckedObject carries into the stubs; master_key_of does the actual type
// check.
constexpr char kPasswordOrNoneStub[] = "str | bytes | bytearray | typing.Sequence[int] | None";
using Password = CheckedObject<kPasswordStub>;
using PasswordOrNone = CheckedObject<kPasswordOrNoneStub>;

// The master key of a password argument: None (no password, a null key), a
// str (its UTF-8 bytes) or bytes-like. The derivation is deliberately slow;
// it runs before any lock is taken.
PyResult<MasterKey> master_key_of(PyObject* password) {
  // None gives a default MasterKey, the null key of a cipher without a password.
  if (password == Py_None) return MasterKey();
  std::vector<uint8_t> bytes;
  // A sequence that fails to convert partway leaves a partial copy too.
  varn::WipeOnExit wipe(bytes);
  if (PyUnicode_Check(password)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(password, &size);
    // UTF-8 encoding can fail, e.g. on a lone surrogate; Python's pending error is passed on
    // unchanged.
    if (text == nullptr) return varn::Fail(PendingError::fetch());
    bytes.assign(text, text + size);
  } else if (!Converter<std::vector<uint8_t>>::from_py(password, bytes)) {
    // The converter's own exception is cleared so that only the TypeError reaches the caller.
    PyErr_Clear();
    return varn::Fail(PendingError::type_error("password must be str or bytes"));
  }
  return oru::crypto::derive_master_key(bytes);
}

PyResult<Cipher> new_cipher(std::optional<Password> password) {
  // An omitted password is treated exactly like None.
  auto key = master_key_of(password ? password->object.get() : Py_None);
  if (!key) return varn::Fail(std::move(key).error());
  auto inner = std::make_shared<CipherInner>();
  inner->master_key = std::move(*key);
  return Cipher{std::move(inner)};
}

PyResult<void> set_password(const Cipher& self, PasswordOrNone password) {
  // The slow derivation runs before the mutex is taken, so other calls are not blocked during it.
  auto key = master_key_of(password.object.get());
  if (!key) return varn::Fail(std::move(key).error());
  std::lock_guard lock(self.inner->mutex);
  // When bound, the binding must accept the key first; if it refuses, the error is raised and
  // master_key keeps the old key.
  if (self.inner->binding) {
    std::lock_guard bound(self.inner->binding->mutex);
    auto changed = oru::crypto::set_password_bound(self.inner->binding->binding, *key);
    if (!changed) {
      return varn::Fail(kavo_error(VoiceError::crypto(std::string(to_string(changed.error())))));
    }
  }
  self.inner->master_key = std::move(*key);
  return {};
}

CryptoPeerStatus peer_status(const Cipher& self, uint32_t peer_id) {
  std::lock_guard lock(self.inner->mutex);
  // An unbound cipher has no decryptor, so every peer reports kUnknown.
  if (!self.inner->binding) return CryptoPeerStatus::kUnknown;
  std::lock_guard bound(self.inner->binding->mutex);
  // The binding's status is cast directly, relying on CryptoPeerStatus using the same numbering.
  return static_cast<CryptoPeerStatus>(
      oru::crypto::peer_crypto_status(self.inner->binding->binding.decryptor, peer_id));
}

// Python argument names, in the order of the native parameters after self.
constexpr ArgumentSpec kNew{"KavoCipher", "__new__", {"password"}};
constexpr ArgumentSpec kSetPassword{"KavoCipher", "set_password", {"password"}};
constexpr ArgumentSpec kPeerStatus{"KavoCipher", "peer_status", {"peer_id"}};

const Member kCipherMembers[] = {
    method<&set_password, kSetPassword>(
        "Change the encryption password.\n"
        "\n"
        "Takes effect immediately for all subsequent data. When the cipher is already in a room, "
        "the\nown user data is re-encrypted and re-sent so peers can pick up the new key.\n"
        "\n"
        "Args:\n"
        "    password: New password as string or bytes, or None to disable encryption"),
    method<&peer_status, kPeerStatus>(
        "Get the encryption status of a peer.\n"
        "\n"
        "Args:\n"
        "    peer_id: The peer's ID\n"
        "\n"
        "Returns:\n"
        "    KavoCryptoPeerStatus indicating the peer's encryption state"),
};

constexpr const char kCipherDoc[] =
    "End-to-end encryption cipher for KAVO rooms.\n"
    "\n"
    "Provides password-based encryption for voice datagrams, messages and peer user data. All "
    "peers\nmust use the same password to communicate securely.\n"
    "\n"
    "A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second "
    "room\nraises an error.";

}  // namespace

PyResult<BoundCipher> bind_cipher_to_room(CipherInner& cipher) {
  // The binding is never cleared, so a cipher can bind at most once; a second join fails here.
  if (cipher.binding) return varn::Fail(voice_error_to_py(VoiceError::cipher_already_bound()));
  // Each binding gets a fresh id, which is returned to the caller along with the shared binding.
  const uint64_t id = oru::crypto::next_binding_id();
  auto made =
      oru::crypto::make_crypto_binding(cipher.master_key, id, oru::crypto::registry_hooks());
  if (!made) {
    return varn::Fail(voice_error_to_py(VoiceError::crypto(std::string(to_string(made.error())))));
  }
  // Stored on the cipher so that set_password and peer_status reach the same object that
  // BoundCipher shares.
  cipher.binding = std::make_shared<oru::crypto::LockedBinding>(std::move(*made));
  return BoundCipher{id, cipher.binding};
}

const ClassDef& PyClass<Cipher>::def() {
  static const ClassDef def = class_def<Cipher>("kavo_voice.KavoCipher", kCipherDoc, kCipherMembers,
                                                constructor<&new_cipher, kNew>());
  return def;
}

}  // namespace kavo::py
