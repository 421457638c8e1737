// Server events as Python objects, read straight from the MessagePack value
// the room delivers: no tree and no JSON text between the bytes and the
// objects, so that reading an event costs its bytes and the objects the
// program gets, whatever its shape.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "python/error.h"
#include "python/ref.h"

namespace kavo::py {

// One MessagePack value as the Python objects its JSON text
// (write_value_json) would become: nil -> None, booleans, integers -> int,
// a float -> the
// float its shortest text of its own width reads as (NaN and infinities ->
// None), a UTF-8 str -> str, a str that is not UTF-8 and a binary -> a list
// of byte numbers, an extension -> [type, [bytes...]], arrays -> list, maps
// -> dict with keys in ascending order (a repeated key keeps its last
// value; booleans, integers and finite floats as keys become their text).
// Errors: "invalid rpc format: {}" for bytes that are no such value (a key
// without a JSON form, nesting past 1024 levels, bytes missing or left
// over), "failed to pythonize rpc: {}" when the objects cannot be made.
PyResult<Ref> server_event_to_py(std::span<const uint8_t> event);

}  // namespace kavo::py
