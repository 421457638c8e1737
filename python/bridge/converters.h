// Result converters of the awaitable methods and the calls that start them.
// Every converter runs on a blocking worker with the interpreter lock held
// and returns a new reference, or null with the Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <variant>

#include "python/bridge/awaitable.h"
#include "python/bridge/bodies.h"
#include "python/error.h"
#include "python/ref.h"

namespace kavo::py::bridge {

// (own peer id, room id, customer) as a new 3-tuple, or the KavoError of the
// VoiceError ("failed to join room: {}", "room has been closed").
PyObject* joined_result_to_py(varn::Result<Joined, VoiceError> result);

// A stream item as the Python object `make_object(T&&)` builds (a new
// reference, or null with an exception set); "ended" raises
// StopAsyncIteration, which ends an `async for`. The item is moved, not
// copied, into the object.
template <class T, class MakeObject>
PyObject* stream_item_to_py(StreamItem<T> received, MakeObject&& make_object) {
  std::optional<T> item = received.take();
  if (!item) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  return make_object(std::move(*item));
}

// The awaitable of a stream's __anext__: the next item of `state` converted by
// `make_object` (see stream_item_to_py). Lock held; returns the future, or
// null with an exception set (RuntimeError without a running loop).
template <class T, class MakeObject>
PyObject* spawn_stream_anext(std::shared_ptr<StreamState<T>> state, MakeObject make_object) {
  return spawn_python_awaitable(receive_next(std::move(state)),
                                [make_object = std::move(make_object)](StreamItem<T> received) {
                                  return stream_item_to_py(std::move(received), make_object);
                                });
}

// The awaitable of KavoRoom.joined over the room's join-state watch.
PyObject* spawn_joined(varn::runtime::WatchReceiver<JoinState> watch);

// The awaitable of KavoConnectionPool.__aenter__: resolves to `pool` itself.
PyObject* spawn_pool_aenter(PyObject* pool);

// The awaitable of KavoConnectionPool.__aexit__: resolves to False. The pool
// is shut down by the caller before.
PyObject* spawn_pool_aexit();

}  // namespace kavo::py::bridge
