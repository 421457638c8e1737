// Result converters of the awaitable methods and the calls that start them
// (the streams' __anext__ is in stream.h).
// Every converter runs on a blocking worker with the interpreter lock held
// and returns a new reference, or null with the Python exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <variant>

#include "python/bridge/awaitable.h"
#include "python/bridge/bodies.h"
#include "python/error.h"
#include "python/ref.h"

namespace kavo::py::bridge {

// (own peer id, room id, customer) as a new 3-tuple, or the KavoError of the
// VoiceError ("failed to join room: {}", "room has been closed").
PyObject* joined_result_to_py(varn::Result<Joined, VoiceError> result);

// The awaitable of KavoRoom.joined over the room's join-state watch
// (wait_joined).
PyObject* spawn_joined(varn::runtime::WatchReceiver<JoinState> watch, RoomReleased released,
                       bool closing);

// The awaitable of KavoConnectionPool.__aenter__: resolves to `pool` itself.
PyObject* spawn_pool_aenter(PyObject* pool);

// The awaitable of KavoConnectionPool.__aexit__: resolves to False. The pool
// is shut down by the caller before.
PyObject* spawn_pool_aexit();

}  // namespace kavo::py::bridge
