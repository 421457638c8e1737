/*
 * Turns the native results of the awaitable methods into Python objects and starts them through
 * spawn_python_awaitable, pairing each body with its converter.
 */
#include "python/bridge/converters.h"

namespace kavo::py::bridge {

PyObject* joined_result_to_py(varn::Result<Joined, VoiceError> result) {
  if (!result) {
    // The VoiceError is raised as a Python exception and null is returned, so the future gets it
    // through set_exception.
    voice_error_to_py(std::move(result).error()).raise();
    return nullptr;
  }
  Ref peer = Ref::steal(PyLong_FromUnsignedLong(result->own_peer_id));
  Ref room = Ref::steal(PyUnicode_FromStringAndSize(
      result->room_id.data(), static_cast<Py_ssize_t>(result->room_id.size())));
  Ref customer = Ref::steal(PyUnicode_FromStringAndSize(
      result->customer.data(), static_cast<Py_ssize_t>(result->customer.size())));
  // A failed allocation leaves its exception set; the Refs release whichever parts were made.
  if (!peer || !room || !customer) return nullptr;
  return PyTuple_Pack(3, peer.get(), room.get(), customer.get());
}

PyObject* spawn_joined(varn::runtime::WatchReceiver<JoinState> watch, RoomReleased released,
                       bool closing) {
  return spawn_python_awaitable(wait_joined(std::move(watch), std::move(released), closing),
                                joined_result_to_py);
}

PyObject* spawn_pool_aenter(PyObject* pool) {
  // The converter captures the pool and returns a new reference to it, so awaiting __aenter__
  // gives the pool object.
  return spawn_python_awaitable(
      ready_now(), [pool = Ref::borrow(pool)](std::monostate) { return pool.new_reference(); });
}

PyObject* spawn_pool_aexit() {
  return spawn_python_awaitable(pool_aexit(), [](bool value) { return PyBool_FromLong(value); });
}

}  // namespace kavo::py::bridge
