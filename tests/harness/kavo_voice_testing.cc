// kavo_voice_testing: a test-only extension module that drives the awaitable
// bridge without rooms or a network. Built only with KAVO_TEST_HARNESS=ON and
// never part of the public kavo_voice module.
//
//   Stream(convert=None) a stream state with its feeder: send(str), close(),
//                        feed_from_thread(items, interval_us),
//                        feed_clock_from_thread(count, interval_us), queued();
//                        async-iterable like a room's streams; items come
//                        out as str, or as convert(str) (run while the item
//                        is being delivered) when a callable is given.
//   JoinWatch()          a join-state watch: set_joined(peer, room, customer),
//                        set_failed(text), set_pending(), drop(); joined().
//   pool_aenter(obj), pool_aexit(), panic_in_body(text),
//   panic_in_converter(text), panic_type(), runtime_built().
//   KavoError            the error type (this module's copy of it).
//   nn_stream(), nn_hop_times()  the voice isolation networks (networks.h).
//   insert_gain(), insert_silencer(), insert_thrower()  custom effects in a
//                        KavoPipeline, insert_broken_vi() a failing voice
//                        isolation effect (effects.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "python/bridge/awaitable.h"
#include "python/bridge/bodies.h"
#include "python/bridge/converters.h"
#include "python/bridge/stream.h"
#include "python/error.h"
#include "python/ref.h"
#include "tests/harness/effects.h"
#include "tests/harness/networks.h"

namespace {

using kavo::py::bridge::Joined;
using kavo::py::bridge::JoinFailed;
using kavo::py::bridge::JoinPending;
using kavo::py::bridge::JoinState;
using kavo::py::bridge::spawn_python_awaitable;
using kavo::py::bridge::StreamState;
using varn::runtime::Sender;
using varn::runtime::WatchReceiver;
using varn::runtime::WatchSender;

// ---- Stream ---------------------------------------------------------------

struct StreamNative {
  // Holds the receiving end of the channel. It is shared with every pending __anext__ awaitable,
  // so it can outlive the Stream object.
  std::shared_ptr<StreamState<std::string>> state;
  // Holds the sending end of the channel. close() empties it, after which send returns False and
  // the feed_* methods raise RuntimeError.
  std::optional<Sender<std::string>> feeder;
  // The optional Python converter; shared with the calls that use it, which
  // are released with the lock held.
  std::shared_ptr<kavo::py::Ref> convert;
};

struct StreamObject {
  // Allocated in stream_new and deleted in stream_dealloc.
  PyObject_HEAD StreamNative* native;
};

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"convert", nullptr};
  PyObject* convert = Py_None;
  // convert is optional and defaults to None; None is stored as a null pointer, so items are then
  // delivered as plain str.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Stream", const_cast<char**>(keywords),
                                   &convert)) {
    return nullptr;
  }
  // tp_alloc zero-fills the object, so native stays null until the StreamNative is assigned below.
  auto* self = reinterpret_cast<StreamObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // The receiver goes into the shared state and the sender becomes the feeder.
  auto [tx, rx] = varn::runtime::make_channel<std::string>();
  self->native = new StreamNative{
      std::make_shared<StreamState<std::string>>(std::move(rx)), std::move(tx),
      convert == Py_None ? nullptr
                         : std::make_shared<kavo::py::Ref>(kavo::py::Ref::borrow(convert))};
  return reinterpret_cast<PyObject*>(self);
}

void stream_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<StreamObject*>(object);
  // The type is read before tp_free, because the object must not be touched afterwards. The
  // reference each heap-type instance holds on its type is dropped last.
  PyTypeObject* type = Py_TYPE(object);
  // Deleting the native part drops the feeder and this object's share of the state and converter.
  // Awaitables still pending keep their own shares.
  delete self->native;
  type->tp_free(object);
  Py_DECREF(type);
}

StreamNative& native(PyObject* self) {
  return *reinterpret_cast<StreamObject*>(self)->native;
}

PyObject* stream_send(PyObject* self, PyObject* item) {
  Py_ssize_t size = 0;
  // A non-str item makes this return NULL with TypeError set. The explicit size also keeps
  // embedded NUL characters.
  const char* text = PyUnicode_AsUTF8AndSize(item, &size);
  if (text == nullptr) return nullptr;
  auto& feeder = native(self).feeder;
  // False when the feeder is closed; otherwise the result of the channel's own send is passed
  // through.
  return PyBool_FromLong(feeder && feeder->send(std::string(text, size)));
}

PyObject* stream_close(PyObject* self, PyObject*) {
  // Only this object's sender is dropped. Copies held by feeder threads keep the channel open
  // until those threads finish.
  native(self).feeder.reset();
  Py_RETURN_NONE;
}

PyObject* stream_queued(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(native(self).state->queued());
}

// Sends `items` from a native thread, one every `interval_us`, without the
// interpreter lock; the thread keeps its own sender, so the stream ends only
// when it is done and close() was called.
PyObject* stream_feed_from_thread(PyObject* self, PyObject* args) {
  PyObject* list;
  int interval_us;
  // "O!" accepts only a list, or a subclass of list, as the items argument.
  if (!PyArg_ParseTuple(args, "O!i:feed_from_thread", &PyList_Type, &list, &interval_us)) {
    return nullptr;
  }
  auto& feeder = native(self).feeder;
  if (!feeder) {
    PyErr_SetString(PyExc_RuntimeError, "the stream's feeder is closed");
    return nullptr;
  }
  // Items are copied into std::string while the lock is still held, because the thread cannot
  // touch Python objects. A non-str item raises before anything is sent.
  std::vector<std::string> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
    if (text == nullptr) return nullptr;
    items.emplace_back(text, size);
  }
  // The thread owns its copy of the sender and is detached. The sleep comes before each send, so 3
  // items at 1000 us arrive at about 1, 2 and 3 ms.
  std::thread([sender = *feeder, items = std::move(items), interval_us]() mutable {
    for (auto& item : items) {
      if (interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
      sender.send(std::move(item));
    }
  }).detach();
  Py_RETURN_NONE;
}

// Sends `count` items from a native thread, one every `interval_us`, each the
// CLOCK_MONOTONIC time of its send in nanoseconds (time.monotonic_ns() reads
// the same clock), for latency measurements.
PyObject* stream_feed_clock_from_thread(PyObject* self, PyObject* args) {
  int count;
  int interval_us;
  if (!PyArg_ParseTuple(args, "ii:feed_clock_from_thread", &count, &interval_us)) return nullptr;
  auto& feeder = native(self).feeder;
  if (!feeder) {
    PyErr_SetString(PyExc_RuntimeError, "the stream's feeder is closed");
    return nullptr;
  }
  // Uses the same detached pattern with a copied sender, so the stream stays open until the last
  // of the count items is sent.
  std::thread([sender = *feeder, count, interval_us]() mutable {
    for (int i = 0; i < count; ++i) {
      if (interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The time is packed into 64 bits as seconds times 1e9 plus nanoseconds; for example, 2 s
      // and 5 ns become "2000000005".
      sender.send(std::to_string(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec));
    }
  }).detach();
  Py_RETURN_NONE;
}

PyObject* stream_aiter(PyObject* self) {
  // A stream is its own async iterator, so __aiter__ returns a new reference to self.
  return Py_NewRef(self);
}

PyObject* stream_anext(PyObject* self) {
  // Each __anext__ spawns an awaitable on the shared state. The converter is captured by
  // shared_ptr, so it is still alive when the item is delivered.
  return kavo::py::bridge::spawn_stream_anext(
      native(self).state, [convert = native(self).convert](std::string item) -> PyObject* {
        PyObject* text =
            PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
        // Without a converter, the str is returned as it is; if building the str failed, NULL is
        // returned with the exception set.
        if (!convert || text == nullptr) return text;
        PyObject* converted = PyObject_CallOneArg(convert->get(), text);
        // The converter's result, or NULL with its exception, becomes the delivered value; the
        // temporary str is released either way.
        Py_DECREF(text);
        return converted;
      });
}

PyMethodDef stream_methods[] = {
    {"send", stream_send, METH_O, "Queues one str; False once the stream is closed."},
    {"close", stream_close, METH_NOARGS, "Drops the feeder: the stream ends once drained."},
    {"queued", stream_queued, METH_NOARGS, "Number of items waiting in the channel."},
    {"feed_from_thread", stream_feed_from_thread, METH_VARARGS,
     "Sends the items from a native thread, one per interval."},
    {"feed_clock_from_thread", stream_feed_clock_from_thread, METH_VARARGS,
     "Sends count monotonic send times (ns) from a native thread, one per interval."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE is set, so Python code cannot subclass Stream.
PyType_Spec stream_spec = {"kavo_voice_testing.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};

// ---- JoinWatch --------------------------------------------------------------

struct JoinNative {
  // drop() empties this sender; the receiver stays, so joined() can still observe the watch after
  // it closes.
  std::optional<WatchSender<JoinState>> sender;
  WatchReceiver<JoinState> receiver;
};

struct JoinObject {
  PyObject_HEAD JoinNative* native;
};

JoinNative& join(PyObject* self) {
  return *reinterpret_cast<JoinObject*>(self)->native;
}

PyObject* join_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The format ":JoinWatch" accepts no positional arguments.
  if (!PyArg_ParseTuple(args, ":JoinWatch")) return nullptr;
  auto* self = reinterpret_cast<JoinObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // Every watch starts out Pending.
  auto [tx, rx] = varn::runtime::make_watch<JoinState>(JoinPending{});
  self->native = new JoinNative{std::move(tx), std::move(rx)};
  return reinterpret_cast<PyObject*>(self);
}

void join_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<JoinObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  delete self->native;
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* publish(PyObject* self, JoinState state) {
  auto& sender = join(self).sender;
  // After drop(), each set_* call raises RuntimeError instead of publishing.
  if (!sender) {
    PyErr_SetString(PyExc_RuntimeError, "the join state's sender is gone");
    return nullptr;
  }
  sender->send(std::move(state));
  Py_RETURN_NONE;
}

PyObject* join_set_joined(PyObject* self, PyObject* args) {
  unsigned int peer;
  const char* room;
  const char* customer;
  // "Iss" reads an unsigned int peer and two str values for room and customer.
  if (!PyArg_ParseTuple(args, "Iss:set_joined", &peer, &room, &customer)) return nullptr;
  return publish(self, Joined{peer, room, customer});
}

PyObject* join_set_failed(PyObject* self, PyObject* args) {
  const char* text;
  if (!PyArg_ParseTuple(args, "s:set_failed", &text)) return nullptr;
  return publish(self, JoinFailed{text});
}

PyObject* join_set_pending(PyObject* self, PyObject*) {
  return publish(self, JoinPending{});
}

PyObject* join_drop(PyObject* self, PyObject*) {
  // Dropping the only sender closes the watch, which lets the tests cover the closed-watch path of
  // joined().
  join(self).sender.reset();
  Py_RETURN_NONE;
}

PyObject* join_joined(PyObject* self, PyObject*) {
  // Each call spawns a fresh awaitable that reads the shared receiver.
  return kavo::py::bridge::spawn_joined(join(self).receiver, nullptr, false);
}

PyMethodDef join_methods[] = {
    {"set_joined", join_set_joined, METH_VARARGS, "Publishes Joined(peer, room, customer)."},
    {"set_failed", join_set_failed, METH_VARARGS, "Publishes Failed(text)."},
    {"set_pending", join_set_pending, METH_NOARGS, "Publishes Pending."},
    {"drop", join_drop, METH_NOARGS, "Drops the sender: the watch closes."},
    {"joined", join_joined, METH_NOARGS, "Awaitable of (peer, room, customer)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot join_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(join_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(join_dealloc)},
    {Py_tp_methods, join_methods},
    {0, nullptr},
};

PyType_Spec join_spec = {"kavo_voice_testing.JoinWatch", sizeof(JoinObject), 0, Py_TPFLAGS_DEFAULT,
                         join_slots};

// ---- Functions --------------------------------------------------------------

PyObject* pool_aenter(PyObject*, PyObject* pool) {
  // Per the method table, the returned awaitable resolves to the object passed in.
  return kavo::py::bridge::spawn_pool_aenter(pool);
}

PyObject* pool_aexit(PyObject*, PyObject*) {
  return kavo::py::bridge::spawn_pool_aexit();
}

asio::awaitable<int> failing_body(std::string text) {
  // co_return makes this function a coroutine. The throw therefore happens only once the bridge
  // runs the body, not when failing_body is called.
  throw std::runtime_error(text);
  co_return 0;
}

PyObject* panic_in_body(PyObject*, PyObject* arg) {
  // The UTF-8 buffer belongs to arg; failing_body takes a std::string, so the coroutine keeps its
  // own copy.
  const char* text = PyUnicode_AsUTF8(arg);
  if (text == nullptr) return nullptr;
  return spawn_python_awaitable(failing_body(text), [](int) { return PyLong_FromLong(0); });
}

PyObject* panic_in_converter(PyObject*, PyObject* arg) {
  const char* text = PyUnicode_AsUTF8(arg);
  if (text == nullptr) return nullptr;
  // ready_now completes at once, so the failure comes only from the converter, which throws
  // logic_error. The text is copied because the lambda outlives this call.
  return spawn_python_awaitable(
      kavo::py::bridge::ready_now(),
      [text = std::string(text)](std::monostate) -> PyObject* { throw std::logic_error(text); });
}

PyObject* panic_type(PyObject*, PyObject*) {
  // Returns a new reference to the bridge's panic type.
  return Py_XNewRef(kavo::py::bridge::awaitable_panic_type());
}

PyObject* runtime_built(PyObject*, PyObject*) {
  // Checks with get_if_built, so calling runtime_built never builds the runtime itself.
  return PyBool_FromLong(kavo::py::bridge::Runtime::get_if_built() != nullptr);
}

PyMethodDef module_methods[] = {
    {"pool_aenter", pool_aenter, METH_O, "Awaitable resolving to the given object."},
    {"pool_aexit", pool_aexit, METH_NOARGS, "Awaitable resolving to False."},
    {"panic_in_body", panic_in_body, METH_O, "Awaitable whose native body fails fatally."},
    {"panic_in_converter", panic_in_converter, METH_O,
     "Awaitable whose result conversion fails fatally."},
    {"panic_type", panic_type, METH_NOARGS, "The bridge's panic exception type."},
    {"runtime_built", runtime_built, METH_NOARGS, "Whether the awaitable runtime exists."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once per module object. It adds KavoError, the network and effect functions, and then the
// two heap types bound to this module.
int module_exec(PyObject* module) {
  if (PyModule_AddObjectRef(module, "KavoError", kavo::py::error_type_object()) < 0) return -1;
  if (PyModule_AddFunctions(module, kavo::testing::network_methods()) < 0) return -1;
  if (PyModule_AddFunctions(module, kavo::testing::effect_methods()) < 0) return -1;
  for (PyType_Spec* spec : {&stream_spec, &join_spec}) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (type == nullptr) return -1;
    // Strips the module prefix from the type name; sizeof counts the NUL, hence the minus one. For
    // example, "kavo_voice_testing.Stream" becomes "Stream".
    const char* name = spec->name + sizeof("kavo_voice_testing.") - 1;
    int added = PyModule_AddObjectRef(module, name, type);
    // PyModule_AddObjectRef takes its own reference, so the local reference is released whether or
    // not the add succeeded.
    Py_DECREF(type);
    if (added < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// m_size is 0, so the module has no per-module state; all setup happens in module_exec.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kavo_voice_testing",
    "Test harness of the awaitable bridge.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kavo_voice_testing() {
  // PyModuleDef_Init returns the definition for multi-phase initialisation, and the interpreter
  // then creates the module and runs module_exec.
  return PyModuleDef_Init(&module_def);
}
