/*
 * Exposes TokenGenerator to Python as kavo_voice.KavoTokenGenerator, with two static constructors,
 * a sign method and three read-only properties. Both constructors go through
 * TokenGenerator::from_access_key, which parses the key text and wipes it if parsing fails. The
 * destructor wipes the stored text when the value goes. Parse errors reach Python as KavoError
 * through token_error_to_py. The class definition is built once, on the first call to
 * PyClass<TokenGenerator>::def.
 */
#include "python/token.h"

#include <openssl/crypto.h>

#include "python/bind.h"
#include "varn/common/src/token/token.h"

namespace kavo::py {
namespace {

// OPENSSL_cleanse overwrites the characters in a way the optimiser may not drop, and clear() then
// leaves the string empty.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// A parse failure becomes a pending KavoError that the binding layer raises; on success the
// generator is moved out of the result, since it cannot be copied.
PyResult<TokenGenerator> from_access_key(std::string access_key) {
  auto generator = TokenGenerator::from_access_key(std::move(access_key));
  if (!generator) return varn::Fail(token_error_to_py(generator.error()));
  return std::move(*generator);
}

// A fresh random key takes the same parse path as text from a caller, so generated keys are
// checked in exactly the same way.
PyResult<TokenGenerator> generate() {
  return from_access_key(varn::token::generate_access_key());
}

// The payload bytes are passed as a view of this string, which lives until the call returns, and
// they are signed as given.
std::string sign(const TokenGenerator& generator, std::string payload) {
  return varn::token::sign_token(
      generator.signing_key(), {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}

// Straight from our buffer to the str, with no native copy left behind.
Ref access_key_of(const TokenGenerator& generator) {
  // The text is read by reference, so no native copy of the secret is made before the Python str
  // is built.
  const std::string& text = generator.access_key();
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A signing key without a key id yields the empty string.
std::string key_id_of(const TokenGenerator& generator) {
  return generator.signing_key().key_id.value_or("");
}

std::string public_key_of(const TokenGenerator& generator) {
  // Every generator holds a key pair: both ways of making one parse a key.
  return varn::token::public_key_text(generator.signing_key().key_pair->public_key());
}

// Each spec names the Python class, the callable and the keyword names of its arguments.
constexpr ArgumentSpec kGenerate{"KavoTokenGenerator", "generate"};
constexpr ArgumentSpec kFromAccessKey{"KavoTokenGenerator", "from_access_key", {"access_key"}};
constexpr ArgumentSpec kSign{"KavoTokenGenerator", "sign", {"payload"}};

// Only access_key names its Python type, str, explicitly; its getter returns a Ref, while the
// other two getters return std::string.
const Member kTokenGeneratorMembers[] = {
    static_method<&from_access_key, kFromAccessKey>(
        "Create a token generator from an existing access key (44 characters of Base64).\n"
        "\n"
        "Raises KavoError \"invalid access key: ...\" when the text is not an access key."),
    static_method<&generate, kGenerate>(
        "Create a token generator with a freshly generated random access key.\n"
        "\n"
        "Store `access_key` securely to restore the generator later."),
    method<&sign, kSign>(
        "Sign a JWT payload (JSON text) and return the complete token.\n"
        "\n"
        "The payload is signed exactly as given: it is not parsed, and no claim is added\n"
        "or checked. The header is {\"alg\":\"EdDSA\",\"kid\":key_id}."),
    readonly<&access_key_of>("access_key", "The access key text (secret: keep it on the server)",
                             "str"),
    readonly<&key_id_of>("key_id", "The key id that names this key in token headers"),
    readonly<&public_key_of>("public_key",
                             "The Ed25519 public key that verifies the tokens, URL-safe Base64 "
                             "without padding"),
};

constexpr const char kTokenGeneratorDoc[] =
    "KAVO token generator for creating authentication tokens.\n"
    "\n"
    "Creates JWT tokens (EdDSA) for KAVO room authentication. A generator is created from\n"
    "an existing access key or generates a new one.\n"
    "\n"
    "Security: access keys are sensitive credentials. Never embed them in client code;\n"
    "generate tokens on a secure server and hand only the tokens to clients.\n"
    "\n"
    "```python\n"
    "generator = KavoTokenGenerator.from_access_key(\"<your access key>\")\n"
    "# or: generator = KavoTokenGenerator.generate()\n"
    "# For the gateway, which exchanges it for a room-server token:\n"
    "token = generator.sign('{\"uid\": \"alice\", \"rid\": \"my-room\", \"aud\": \"gateway\"}')\n"
    "# Straight to a room server: audience sfu and the server's address.\n"
    "token = generator.sign('{\"uid\": \"alice\", \"rid\": \"my-room\", \"aud\": \"sfu\",'\n"
    "                       ' \"adr\": \"sfu.example.com:4433\"}')\n"
    "```";

}  // namespace

// The key text arrives by value, so the caller's string has already been moved in. On a parse
// failure it is wiped here before returning, so rejected key text does not linger in freed memory.
// On success both the text and the parsed key are moved into the private constructor.
varn::Result<TokenGenerator, varn::token::TokenError> TokenGenerator::from_access_key(
    std::string access_key) {
  auto key = varn::token::parse_access_key(access_key);
  if (!key) {
    wipe(access_key);
    return varn::Fail(std::move(key).error());
  }
  return TokenGenerator(std::move(access_key), std::move(*key));
}

// Every generator wipes its access_key_ string when destroyed, including one that has been moved
// from.
TokenGenerator::~TokenGenerator() {
  wipe(access_key_);
}

// The display text of the TokenError follows a fixed "invalid access key: " prefix, which matches
// the documented KavoError message.
PendingError token_error_to_py(const varn::token::TokenError& error) {
  return PendingError::kavo("invalid access key: " + varn::token::to_string(error));
}

// The function-local static is initialised on the first call, a step C++ makes thread-safe, and
// the same ClassDef is reused afterwards.
const ClassDef& PyClass<TokenGenerator>::def() {
  static const ClassDef def = class_def<TokenGenerator>("kavo_voice.KavoTokenGenerator",
                                                        kTokenGeneratorDoc, kTokenGeneratorMembers);
  return def;
}

}  // namespace kavo::py
