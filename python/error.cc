/*
 * Implements the KavoError type, the capture and raising of pending errors, and the display texts
 * of VoiceError. A PendingError either names a creator and a message, or holds a fetched
 * exception. In the first case, raising calls the creator and sets a str built from the message;
 * in the second, the fetched exception is restored unchanged.
 */
#include "python/error.h"

#include "python/fatal.h"

namespace kavo::py {
namespace {

PyObject* error_type = nullptr;  // process lifetime, guarded by the interpreter lock

PyObject* create_error_type() {
  // The documentation is given and empty, so `KavoError.__doc__ == ""`.
  PyObject* made =
      PyErr_NewExceptionWithDoc("kavo_voice.PyKavoError", "", PyExc_Exception, nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    fatal("Failed to initialize new exception type.");
  }
  return made;
}

}  // namespace

PyObject* error_type_object() {
  // If error_type is already set once this call has created its own type, the new type is released
  // and the first one kept, so only one type object is stored.
  if (error_type == nullptr) {
    PyObject* made = create_error_type();
    if (error_type != nullptr) {
      Py_DECREF(made);
    } else {
      error_type = made;
    }
  }
  return error_type;
}

PyObject* PendingError::kavo_error_type() {
  return error_type_object();
}

PendingError PendingError::fetch() {
  PendingError error;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns the fetched triple into an exception instance, so describe() can pass value_
  // to str().
  PyErr_NormalizeException(&type, &value, &traceback);
  error.type_ = Ref::steal(type);
  error.value_ = Ref::steal(value);
  error.traceback_ = Ref::steal(traceback);
  // With nothing set, fetch still yields a raisable SystemError rather than an empty error.
  if (!error.type_) {
    error.type_ = Ref::borrow(PyExc_SystemError);
    error.value_ =
        Ref::steal(PyUnicode_FromString("attempted to fetch exception but none was set"));
  }
  return error;
}

std::string PendingError::describe() const {
  if (creator_ != nullptr) return message_;
  // For a fetched exception, str(value) is tried first; if that fails, its error is cleared and
  // the type's name is returned instead.
  Ref text = Ref::steal(value_ ? PyObject_Str(value_.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return type_ ? reinterpret_cast<PyTypeObject*>(type_.get())->tp_name : "";
  }
  return utf8;
}

void PendingError::raise() && {
  if (creator_ == nullptr) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  PyObject* type = creator_();
  // Invalid UTF-8 in the message is replaced rather than failing the decode.
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  std::string().swap(message_);          // the message buffer goes with the conversion
  // If the creator or the decode failed, its own interpreter exception stays set in place of the
  // intended one.
  if (type == nullptr || !text) return;  // the interpreter's error is set
  PyErr_SetObject(type, text.get());
}

std::string to_string(const VoiceError& error) {
  using Kind = VoiceError::Kind;
  switch (error.kind()) {
    case Kind::kCrypto:
      return error.detail();
    case Kind::kInvalidGatewayUrl:
      return "invalid gateway URL: " + error.detail();
    case Kind::kInvalidAuthorization:
      return "invalid authorization: " + error.detail();
    case Kind::kChannelOutOfRange:
      return "invalid channel; must be in range 0..=63";
    case Kind::kCipherAlreadyBound:
      return "cipher is already bound to another room";
    case Kind::kPoolStart:
      return "failed to start connection pool: " + error.detail();
    case Kind::kPoolShutDown:
      return "connection pool has been shut down";
    case Kind::kRoomClosed:
      return error.detail().empty() ? "room has been closed"
                                    : "room has been closed: " + error.detail();
    case Kind::kJoinFailed:
      return "failed to join room: " + error.detail();
    case Kind::kInvalidRpcFormat:
      return "invalid rpc format: " + error.detail();
    case Kind::kRpcConversion:
      return "failed to pythonize rpc: " + error.detail();
  }
  // Reached only for a kind outside the enumeration, since every listed kind returns.
  fatal("invalid VoiceError kind");
}

PendingError sender_mismatch_error(uint32_t claimed, uint32_t own) {
  return PendingError::kavo("datagram claims sender " + std::to_string(claimed) +
                            ", but own peer id is " + std::to_string(own));
}

}  // namespace kavo::py
