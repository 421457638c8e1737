/*
 * Provides test-only Python functions that place custom effects into the pipeline of a
 * KavoPipeline object. Each insert_* function parses its arguments, builds one effect and passes
 * it to insert. insert finds the pipeline by the object's type name and inserts the effect at the
 * given index. It returns the new effect id, or raises KavoError with the pipeline's error text.
 * Three small effects are defined here: one scales samples, one marks blocks silent and one
 * throws. The fourth function builds a voice isolation effect whose encoder has been broken.
 */
#include "tests/harness/effects.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/voice_isolation.h"
#include "python/instance.h"
#include "python/pipeline.h"
#include "voice_isolation/testing/enhancer_faults.h"

namespace kavo::testing {
namespace {

using oru::audio::BlockSlot;
using varn::json::JsonValue;

class Gain : public oru::audio::CustomEffect {
 public:
  explicit Gain(float gain) : gain_(gain) {}
  void process(BlockSlot& slot) override {
    // An empty slot carries no block, so it is left as it is.
    if (!slot) return;
    for (float& sample : slot->samples()) sample *= gain_;
  }
  JsonValue config() const override {
    return JsonValue::object({{"gain", JsonValue::number(gain_)}});
  }

 private:
  float gain_;
};

class Silencer : public oru::audio::CustomEffect {
 public:
  void process(BlockSlot& slot) override {
    // Only the silent flag is set; the sample values stay unchanged.
    if (slot) slot->set_silent(true);
  }
  JsonValue config() const override {
    return JsonValue::object({{"silencer", JsonValue::boolean(true)}});
  }
};

class Thrower : public oru::audio::CustomEffect {
 public:
  // Every call throws, and the header describes that throw as poisoning the pipeline.
  void process(BlockSlot&) override { throw std::runtime_error("effect failed"); }
  // A default JsonValue is the dump element, which the header documents as null.
  JsonValue config() const override { return {}; }
};

// The pipeline of a kavo_voice.KavoPipeline object. This module has its own
// copy of the class object, so the type is recognised by name.
std::shared_ptr<oru::audio::EffectPipeline> pipeline_of(PyObject* object) {
  // The class is matched by tp_name, not by type identity, because this module has its own copy of
  // the class object.
  if (std::strcmp(Py_TYPE(object)->tp_name, "kavo_voice.KavoPipeline") != 0) {
    PyErr_SetString(PyExc_TypeError, "expected a KavoPipeline");
    return nullptr;
  }
  // The pipeline is returned as a shared_ptr, so it stays alive while insert uses it even if the
  // Python object goes away.
  return kavo::py::Instance<kavo::py::Pipeline>::from(object)->value.pipeline;
}

PyObject* insert(PyObject* pipeline_object, unsigned long long index,
                 std::unique_ptr<oru::audio::Effect> effect) {
  auto pipeline = pipeline_of(pipeline_object);
  if (!pipeline) return nullptr;
  auto effect_id = pipeline->insert(index, std::move(effect));
  if (!effect_id) {
    // A failed insert is raised as this module's KavoError, carrying the pipeline error's text.
    PyErr_SetString(kavo::py::error_type_object(), to_string(effect_id.error()).c_str());
    return nullptr;
  }
  return PyLong_FromUnsignedLong(*effect_id);
}

PyObject* insert_gain(PyObject*, PyObject* args) {
  PyObject* pipeline;
  unsigned long long index;
  float gain;
  // "OKf" reads the pipeline object, an unsigned long long index and a float gain.
  if (!PyArg_ParseTuple(args, "OKf", &pipeline, &index, &gain)) return nullptr;
  return insert(pipeline, index, std::make_unique<Gain>(gain));
}

PyObject* insert_silencer(PyObject*, PyObject* args) {
  PyObject* pipeline;
  unsigned long long index;
  if (!PyArg_ParseTuple(args, "OK", &pipeline, &index)) return nullptr;
  return insert(pipeline, index, std::make_unique<Silencer>());
}

PyObject* insert_thrower(PyObject*, PyObject* args) {
  PyObject* pipeline;
  unsigned long long index;
  if (!PyArg_ParseTuple(args, "OK", &pipeline, &index)) return nullptr;
  return insert(pipeline, index, std::make_unique<Thrower>());
}

PyObject* insert_broken_vi(PyObject*, PyObject* args) {
  PyObject* pipeline;
  unsigned long long index;
  if (!PyArg_ParseTuple(args, "OK", &pipeline, &index)) return nullptr;
  // The shared model must be acquired first; if the slot fails, its error text is raised as
  // KavoError.
  auto model = kavo::vi::shared_model_slot().acquire();
  if (!model) {
    PyErr_SetString(kavo::py::error_type_object(), model.error().text().c_str());
    return nullptr;
  }
  auto enhancer = std::make_unique<kavo::vi::SpeechEnhancer>(std::move(*model));
  // The encoder is broken before the effect is inserted, so the first hop that runs it fails.
  kavo::vi::testing::EnhancerFaults::break_encoder(*enhancer);
  // The true and 100.0f arguments build the enabled effect with no attenuation limit that the
  // header describes.
  return insert(
      pipeline, index,
      std::make_unique<oru::audio::VoiceIsolationEffect>(std::move(enhancer), true, 100.0f));
}

// The nullptr entry ends the table, which PyModule_AddFunctions needs.
PyMethodDef methods[] = {
    {"insert_gain", insert_gain, METH_VARARGS, "Inserts a gain effect; returns its id."},
    {"insert_silencer", insert_silencer, METH_VARARGS,
     "Inserts an effect marking blocks silent; returns its id."},
    {"insert_thrower", insert_thrower, METH_VARARGS,
     "Inserts an effect that throws (poisons the pipeline); returns its id."},
    {"insert_broken_vi", insert_broken_vi, METH_VARARGS,
     "Inserts an enabled voice isolation effect whose networks fail; returns its id."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table itself, which stays valid for the life of the process.
PyMethodDef* effect_methods() {
  return methods;
}

}  // namespace kavo::testing
