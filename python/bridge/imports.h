// Python functions the bridge calls, looked up once and kept for the life of
// the process (like the modules they come from).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo::py::bridge {

// Sets *cache to module.name unless it is set already. Lock held. Returns
// false with the import's exception set.
bool import_once(const char* module_name, const char* name, PyObject** cache);

// asyncio.get_running_loop(): a new reference to this thread's running loop,
// or null with RuntimeError "no running event loop" set. Lock held.
PyObject* running_loop();

}  // namespace kavo::py::bridge
