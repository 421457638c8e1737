// The error type shown to Python and the pending-error mechanism.
//
// Bodies of Python-visible members never raise: they return PyResult<T>,
// whose error is a PendingError. The entry point (python/bind.h) raises it
// after the body has returned and its borrows are released. A PendingError
// holds only the message text and the creator of its exception; the Python
// exception object is built when it is raised.
//
// Converting a library error: every library error type has a display text
// (`to_string(error)`, found by argument-dependent lookup). Such an error
// becomes a KavoError with that text through kavo_error(error); converters
// that add a phrase (token_error_to_py: "invalid access key: {}") format
// their message and call PendingError::kavo(message).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "python/ref.h"
#include "varn/base/src/result.h"

namespace kavo::py {

class PendingError {
 public:
  // A KavoError (type name "kavo_voice.PyKavoError") with `message`.
  static PendingError kavo(std::string message) {
    return PendingError(&kavo_error_type, std::move(message));
  }
  // Exceptions of the interpreter's own types, for argument checks done in bodies.
  static PendingError type_error(std::string message) {
    return PendingError(&builtin_type_error, std::move(message));
  }
  static PendingError runtime_error(std::string message) {
    return PendingError(&builtin_runtime_error, std::move(message));
  }
  static PendingError overflow_error(std::string message) {
    return PendingError(&builtin_overflow_error, std::move(message));
  }
  // Takes the exception currently set on the interpreter (a failed C-API call).
  static PendingError fetch();

  // Sets the exception as the current Python exception.
  void raise() &&;

  // The message of a not-yet-raised error (empty for fetched ones).
  const std::string& message() const { return message_; }
  // The message, or for a fetched exception its str() (interpreter lock held).
  std::string describe() const;
  // Whether raising it produces a KavoError.
  bool is_kavo_error() const { return creator_ == &kavo_error_type; }

 private:
  // Returns the exception type (borrowed), or NULL with an exception set.
  using Creator = PyObject* (*)();
  static PyObject* kavo_error_type();
  static PyObject* builtin_type_error() { return PyExc_TypeError; }
  static PyObject* builtin_runtime_error() { return PyExc_RuntimeError; }
  static PyObject* builtin_overflow_error() { return PyExc_OverflowError; }

  PendingError(Creator creator, std::string message)
      : creator_(creator), message_(std::move(message)) {}
  PendingError() = default;

  Creator creator_ = nullptr;  // null: a fetched exception in the Refs below
  std::string message_;
  Ref type_, value_, traceback_;
};

template <class T>
using PyResult = varn::Result<T, PendingError>;

// The KavoError type object, created on first request ("kavo_voice.PyKavoError",
// documentation "", base Exception) and kept for the process. Borrowed
// reference. Creation failure is fatal: "Failed to initialize new exception type.".
PyObject* error_type_object();

// Any library error with a display text becomes a KavoError with that text.
template <class E>
PendingError kavo_error(const E& error) {
  return PendingError::kavo(std::string(to_string(error)));
}

// A new reference returned by a C-API call, or the exception it left set
// when it returned null.
inline PyResult<Ref> take_result(PyObject* result) {
  if (result == nullptr) return varn::Fail(PendingError::fetch());
  return Ref::steal(result);
}

// The binding module's own errors: room, pool and channel operations.
class VoiceError {
 public:
  enum class Kind {
    kCrypto,                // the CryptoError's text alone
    kInvalidGatewayUrl,     // "invalid gateway URL: {}"
    kInvalidAuthorization,  // "invalid authorization: {}"
    kChannelOutOfRange,     // "invalid channel; must be in range 0..=63"
    kCipherAlreadyBound,    // "cipher is already bound to another room"
    kPoolStart,             // "failed to start connection pool: {}"
    kPoolShutDown,          // "connection pool has been shut down"
    kRoomClosed,            // "room has been closed", then ": {}" when the cause is known
    kJoinFailed,            // "failed to join room: {}"
    kInvalidRpcFormat,      // "invalid rpc format: {}"
    kRpcConversion,         // "failed to pythonize rpc: {}"
  };

  // Variants that hold a value take its display text as `detail`.
  static VoiceError crypto(std::string detail) { return {Kind::kCrypto, std::move(detail)}; }
  static VoiceError invalid_gateway_url(std::string detail) {
    return {Kind::kInvalidGatewayUrl, std::move(detail)};
  }
  static VoiceError invalid_authorization(std::string detail) {
    return {Kind::kInvalidAuthorization, std::move(detail)};
  }
  static VoiceError channel_out_of_range() { return {Kind::kChannelOutOfRange, {}}; }
  static VoiceError cipher_already_bound() { return {Kind::kCipherAlreadyBound, {}}; }
  static VoiceError pool_start(std::string detail) { return {Kind::kPoolStart, std::move(detail)}; }
  static VoiceError pool_shut_down() { return {Kind::kPoolShutDown, {}}; }
  static VoiceError room_closed() { return {Kind::kRoomClosed, {}}; }
  // Closed for a cause the room object knows, such as its own release.
  static VoiceError room_closed(std::string cause) { return {Kind::kRoomClosed, std::move(cause)}; }
  static VoiceError join_failed(std::string reason) {
    return {Kind::kJoinFailed, std::move(reason)};
  }
  static VoiceError invalid_rpc_format(std::string detail) {
    return {Kind::kInvalidRpcFormat, std::move(detail)};
  }
  static VoiceError rpc_conversion(std::string detail) {
    return {Kind::kRpcConversion, std::move(detail)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  VoiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The display text of a VoiceError, which is also its KavoError message.
std::string to_string(const VoiceError& error);

// The pending KavoError of a VoiceError.
inline PendingError voice_error_to_py(VoiceError error) {
  return kavo_error(error);
}

// A KavoError with a fixed text ("no socket ports left on this room", ...).
inline PendingError message_to_py_error(std::string_view message) {
  return PendingError::kavo(std::string(message));
}

// "datagram claims sender {claimed}, but own peer id is {own}".
PendingError sender_mismatch_error(uint32_t claimed, uint32_t own);

}  // namespace kavo::py
