/*
 * Builds the kavo_voice extension module through multi-phase initialisation. module_def names a
 * single exec slot, and module_exec_slot fills each new module object with the KavoError exception
 * type, then every class of kRegistry in table order, then __version__. Each attribute goes
 * through add_attribute, which appends the name to __all__ before setting it, so __all__ follows
 * the same order. registered_classes exposes the same fixed table to other code.
 */
#include "python/module.h"

#include <string>

#include "python/cipher.h"
#include "python/class.h"
#include "python/codec_config.h"
#include "python/connection_pool.h"
#include "python/convert.h"
#include "python/crypto_peer_status.h"
#include "python/decoder.h"
#include "python/effect_config.h"
#include "python/encoder.h"
#include "python/error.h"
#include "python/fatal.h"
#include "python/pipeline.h"
#include "python/records.h"
#include "python/room.h"
#include "python/socket.h"
#include "python/streams.h"
#include "python/token.h"

namespace kavo::py {
namespace {

constexpr const char kVersion[] = "2.0.0";

constexpr const char kModuleDoc[] =
    "KAVO Python module.\n"
    "\n"
    "Python bindings for the KAVO voice chat system: room connections and networking, audio\n"
    "encoding and decoding with Opus, the audio processing pipeline (VAD, APM, VI and custom\n"
    "effects) and token generation for authentication.\n"
    "\n"
    "Example:\n"
    "\n"
    "```python\n"
    "import asyncio\n"
    "from kavo_voice import (KavoConnectionPool, KavoEncoder, KavoDecoder,\n"
    "                        KavoAudioEncoderConfig, KavoAudioDecoderConfig, KavoTokenGenerator)\n"
    "\n"
    "async def main():\n"
    "    # Server side only: access keys never belong in client code.\n"
    "    generator = KavoTokenGenerator.generate()\n"
    "    token = generator.sign('{\"rid\": \"my-room\", \"uid\": \"alice\", \"aud\": "
    "\"gateway\"}')\n"
    "\n"
    "    async with KavoConnectionPool() as pool:\n"
    "        room = pool.join_room(\"gateway.example.com\", token)\n"
    "        own_peer_id, room_id, customer = await room.joined()\n"
    "        encoder = KavoEncoder(KavoAudioEncoderConfig())\n"
    "        decoders = {}\n"
    "        async for rpc in room.rpcs():\n"
    "            match rpc:\n"
    "                case {\"PeerJoined\": {\"peer_id\": peer_id}}:\n"
    "                    decoders[peer_id] = KavoDecoder(KavoAudioDecoderConfig())\n"
    "                case {\"PeerLeft\": {\"peer_id\": peer_id}}:\n"
    "                    decoders.pop(peer_id, None)\n"
    "\n"
    "asyncio.run(main())\n"
    "```";

// Enum types keep their class definition in their PyEnum table. This adapter gives them the same
// `const ClassDef& ()` shape as PyClass<T>::def, so both kinds fit one registry entry.
template <HasPyEnum E>
const ClassDef& enum_def() {
  return PyEnum<E>::table().def();
}

// The entries fix the order of the module's attributes and of __all__, which both start after
// KavoError. Each entry pairs the exposed name with the function that yields the type object and
// with its class definition.
const RegisteredClass kRegistry[] = {
    {"KavoConnectionPool", &class_type<Pool>, &PyClass<Pool>::def},
    {"KavoRoom", &class_type<Room>, &PyClass<Room>::def},
    {"KavoConnectionStats", &class_type<ConnectionStats>, &PyClass<ConnectionStats>::def},
    {"KavoDatagram", &class_type<Datagram>, &PyClass<Datagram>::def},
    {"KavoDatagramStream", &class_type<DatagramStream>, &PyClass<DatagramStream>::def},
    {"KavoRpcStream", &class_type<RpcStream>, &PyClass<RpcStream>::def},
    {"KavoSocket", &class_type<Socket>, &PyClass<Socket>::def},
    {"KavoSocketInfo", &class_type<SocketInfo>, &PyClass<SocketInfo>::def},
    {"KavoSocketMessage", &class_type<SocketMessage>, &PyClass<SocketMessage>::def},
    {"KavoSocketStream", &class_type<SocketStream>, &PyClass<SocketStream>::def},
    {"KavoSocketType", &enum_type<SocketType>, &enum_def<SocketType>},
    {"KavoEncoder", &class_type<Encoder>, &PyClass<Encoder>::def},
    {"KavoDecoder", &class_type<Decoder>, &PyClass<Decoder>::def},
    {"KavoAudioEncoderConfig", &class_type<AudioEncoderConfig>, &PyClass<AudioEncoderConfig>::def},
    {"KavoAudioDecoderConfig", &class_type<AudioDecoderConfig>, &PyClass<AudioDecoderConfig>::def},
    {"KavoPosition", &class_type<Position>, &PyClass<Position>::def},
    {"KavoPipeline", &class_type<Pipeline>, &PyClass<Pipeline>::def},
    {"KavoVadConfig", &class_type<VadConfig>, &PyClass<VadConfig>::def},
    {"KavoVadSensitivity", &class_type<VadSensitivity>, &PyClass<VadSensitivity>::def},
    {"KavoApmConfig", &class_type<ApmConfig>, &PyClass<ApmConfig>::def},
    {"KavoNoiseSuppressionLevel", &enum_type<NoiseSuppressionLevel>,
     &enum_def<NoiseSuppressionLevel>},
    {"KavoGainControllerVersion", &enum_type<GainControllerVersion>,
     &enum_def<GainControllerVersion>},
    {"KavoViConfig", &class_type<ViConfig>, &PyClass<ViConfig>::def},
    {"KavoEffectType", &enum_type<EffectType>, &enum_def<EffectType>},
    {"KavoTokenGenerator", &class_type<TokenGenerator>, &PyClass<TokenGenerator>::def},
    {"KavoCipher", &class_type<Cipher>, &PyClass<Cipher>::def},
    {"KavoCryptoPeerStatus", &enum_type<CryptoPeerStatus>, &enum_def<CryptoPeerStatus>},
};

// Appends `name` to the module's __all__ (creating the list on first use),
// then sets the attribute. Takes over `value`.
bool add_attribute(PyObject* module, const char* name, Ref value) {
  // A null value means that creating it already failed with the exception set, so the failure is
  // passed straight up.
  if (!value) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is expected, and only on first use. Any other lookup error is
    // returned with its exception left in place.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // A module whose __all__ is not a list is reported through raise_not_instance and is never
  // appended to.
  if (!PyList_Check(all.get())) return raise_not_instance(all.get(), "list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  // Once __all__ exists, a failed name creation or append does not return. The pending exception
  // is cleared and the process ends through fatal.
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    fatal("could not append __name__ to __all__");
  }
  // The attribute is set only after its name is in __all__. The Ref releases `value` on every
  // path.
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

bool module_body(PyObject* module) {
  // KavoError comes first. It is borrowed because the exception type is created once per process
  // and shared by every module object.
  if (!add_attribute(module, "KavoError", Ref::borrow(error_type_object()))) return false;
  for (const RegisteredClass& entry : registered_classes()) {
    PyTypeObject* type = entry.type();
    // A null type means creating the class failed. The pending exception is reported as a runtime
    // error whose text names the class, for example "An error occurred while initializing class
    // KavoPipeline".
    if (type == nullptr) {
      raise_runtime_error_from_current(std::string("An error occurred while initializing class ") +
                                       entry.name);
      return false;
    }
    if (!add_attribute(module, entry.name, Ref::borrow(reinterpret_cast<PyObject*>(type)))) {
      return false;
    }
  }
  // __version__ is added last, so it is the final entry of __all__.
  return add_attribute(module, "__version__", Ref::steal(PyUnicode_FromString(kVersion)));
}

// call_guard runs the body with -1 as its failure value. The interpreter reads -1 from an exec
// slot as a failed import, with an exception set.
int module_exec_slot(PyObject* module) noexcept {
  return call_guard<int>(-1, [&]() -> int {
    // A null module still keeps the rule that -1 comes with an exception: a SystemError is set
    // when nothing is pending.
    if (module == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      return -1;
    }
    if (!PyModule_Check(module)) return raise_not_instance(module, "PyModule") ? 0 : -1;
    // The exception type and the classes are created once per process and
    // shared by every module object; another interpreter cannot share them.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "kavo_voice cannot be imported in a sub-interpreter: its classes are shared "
                      "by the whole process");
      return -1;
    }
    // Returning 0 marks the module object as initialised.
    return module_body(module) ? 0 : -1;
  });
}

// The slot list ends with the {0, nullptr} entry that the interpreter needs to find its end.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec_slot)},
    {0, nullptr},
};

// The module has no functions of its own. Everything it exposes comes from the exec slot.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kavo_voice",
    .m_doc = kModuleDoc,
    .m_size = 0,  // a module object counts as initialised once its slot has run
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyModuleDef* module_definition() {
  return &module_def;
}

// The span views the static array, so it stays valid for the whole process.
std::span<const RegisteredClass> registered_classes() {
  return kRegistry;
}

}  // namespace kavo::py
