/*
 * Provides test-only Python functions that run the voice isolation networks directly. nn_stream
 * runs one named network frame by frame on caller-supplied input bytes and returns each output as
 * bytes. nn_hop_times chains the encoder, the ERB decoder and the deep-filter decoder for each
 * frame and returns each frame's time. Networks come from the shared embedded model or, for
 * nn_stream, from a model archive given as bytes. Inputs are read through the buffer protocol and
 * checked by read_inputs against the input shapes. They stay held until after the native loop,
 * which runs without the interpreter lock.
 */
#define PY_SSIZE_T_CLEAN
#include "tests/harness/networks.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "voice_isolation/shared_model.h"

namespace kavo::testing {
namespace {

using kavo::nnef::element_count;
using kavo::nnef::Network;

// Bytes of every input, checked against the network's frame sizes.
bool read_inputs(const Network& net, PyObject* inputs, Py_ssize_t frames,
                 std::vector<Py_buffer>& views) {
  // PySequence_Fast yields a list or tuple view; any other object raises TypeError with this
  // message.
  PyObject* seq = PySequence_Fast(inputs, "inputs must be a sequence of bytes");
  if (seq == nullptr) return false;
  bool ok = true;
  if (static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)) != net.plan->input_count()) {
    PyErr_Format(PyExc_ValueError, "%s takes %zu inputs", net.plan->name().c_str(),
                 net.plan->input_count());
    ok = false;
  }
  // Each acquired view is pushed before its size is checked, so the caller must release views
  // after both success and failure.
  for (size_t i = 0; ok && i < net.plan->input_count(); ++i) {
    Py_buffer view;
    if (PyObject_GetBuffer(PySequence_Fast_GET_ITEM(seq, i), &view, PyBUF_SIMPLE) < 0) {
      ok = false;
      break;
    }
    views.push_back(view);
    // Worked example: if element_count gives 96 for an input's shape, then 10 frames need 96 × 4 ×
    // 10 = 3840 bytes.
    size_t want = element_count(net.plan->input_shape(i)) * sizeof(float) * frames;
    if (static_cast<size_t>(view.len) != want) {
      PyErr_Format(PyExc_ValueError, "input %zu needs %zu bytes", i, want);
      ok = false;
    }
  }
  Py_DECREF(seq);
  return ok;
}

void release(std::vector<Py_buffer>& views) {
  for (auto& v : views) PyBuffer_Release(&v);
}

std::shared_ptr<const vi::SpeechModel> shared_model() {
  auto model = vi::shared_model_slot().acquire();
  if (!model) {
    // A failure to acquire the shared model becomes RuntimeError carrying the slot error's text,
    // and a null pointer is returned.
    PyErr_SetString(PyExc_RuntimeError, model.error().text().c_str());
    return nullptr;
  }
  return *model;
}

// The network `name` of the embedded model, or of the archive given.
std::optional<Network> network_named(const std::string& name, PyObject* archive) {
  // None selects the embedded model, and the matching network is returned by value.
  if (archive == Py_None) {
    auto model = shared_model();
    if (!model) return std::nullopt;
    if (name == "enc") return model->encoder;
    if (name == "erb_dec") return model->erb_decoder;
    if (name == "df_dec") return model->df_decoder;
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(archive, &view, PyBUF_SIMPLE) < 0) return std::nullopt;
    auto unpacked =
        vi::unpack_model_archive(std::span(static_cast<const uint8_t*>(view.buf), view.len));
    PyBuffer_Release(&view);
    if (!unpacked) {
      PyErr_SetString(PyExc_RuntimeError, unpacked.error().text().c_str());
      return std::nullopt;
    }
    // The name selects the archive member; an unknown name, from an archive or from the embedded
    // model, falls through to the ValueError below.
    const std::vector<uint8_t>* member = name == "enc"       ? &unpacked->encoder
                                         : name == "erb_dec" ? &unpacked->erb_decoder
                                         : name == "df_dec"  ? &unpacked->df_decoder
                                                             : nullptr;
    if (member != nullptr) {
      auto plan = vi::load_compiled_model(*member, "test", name);
      if (!plan) {
        PyErr_SetString(PyExc_RuntimeError,
                        (plan.error().text() + " " + plan.error().cause).c_str());
        return std::nullopt;
      }
      return Network(std::move(*plan));
    }
  }
  PyErr_SetString(PyExc_ValueError, "unknown network");
  return std::nullopt;
}

PyObject* nn_stream(PyObject*, PyObject* args) {
  const char* name;
  PyObject* inputs;
  Py_ssize_t frames;
  PyObject* archive = Py_None;
  // "sOn|O" reads the name, the input sequence, the frame count as Py_ssize_t and an optional
  // archive.
  if (!PyArg_ParseTuple(args, "sOn|O", &name, &inputs, &frames, &archive)) return nullptr;
  if (frames < 0) {
    PyErr_SetString(PyExc_ValueError, "negative frame count");
    return nullptr;
  }
  auto found = network_named(name, archive);
  if (!found) return nullptr;
  Network net = std::move(*found);
  std::vector<Py_buffer> views;
  if (!read_inputs(net, inputs, frames, views)) {
    release(views);
    return nullptr;
  }
  std::vector<std::vector<float>> outputs(net.plan->output_count());
  // Each output buffer holds frames × that output's per-frame element count floats.
  for (size_t o = 0; o < outputs.size(); ++o) outputs[o].resize(net.output(o).size() * frames);
  std::string failure;
  // Only native buffers are used inside the loop. The Py_buffer views stay valid without the lock
  // because they are released only afterwards.
  Py_BEGIN_ALLOW_THREADS;
  // The loop stops after the first frame whose run fails, but that frame's outputs are still
  // copied.
  for (Py_ssize_t f = 0; f < frames && failure.empty(); ++f) {
    for (size_t i = 0; i < views.size(); ++i) {
      auto in = net.input(i);
      // Frame f of an input starts at f times that input's per-frame byte size.
      std::memcpy(in.data(), static_cast<const char*>(views[i].buf) + f * in.size_bytes(),
                  in.size_bytes());
    }
    if (auto ran = net.run(); !ran) failure = ran.error().message;
    for (size_t o = 0; o < outputs.size(); ++o) {
      auto out = net.output(o);
      std::memcpy(outputs[o].data() + f * out.size(), out.data(), out.size_bytes());
    }
  }
  Py_END_ALLOW_THREADS;
  release(views);
  if (!failure.empty()) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  // PyList_SET_ITEM steals each bytes object. On a later failure, releasing the list frees the
  // items already placed.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(outputs.size()));
  if (list == nullptr) return nullptr;
  for (size_t o = 0; o < outputs.size(); ++o) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(outputs[o].data()),
                                                outputs[o].size() * sizeof(float));
    if (bytes == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, o, bytes);
  }
  return list;
}

void copy_output(const Network& from, size_t output, Network& to, size_t input) {
  auto src = from.output(output);
  auto dst = to.input(input);
  // The copy length is the smaller of the two sizes, so a larger source is cut short and a smaller
  // one leaves the tail of the input unchanged.
  std::memcpy(dst.data(), src.data(), std::min(src.size_bytes(), dst.size_bytes()));
}

PyObject* nn_hop_times(PyObject*, PyObject* args) {
  PyObject* feat_erb;
  PyObject* feat_spec;
  Py_ssize_t frames;
  if (!PyArg_ParseTuple(args, "OOn", &feat_erb, &feat_spec, &frames)) return nullptr;
  auto model = shared_model();
  if (!model) return nullptr;
  Network enc = model->encoder;
  Network erb = model->erb_decoder;
  Network df = model->df_decoder;
  // The two feature objects become the encoder's two inputs, so read_inputs checks them against
  // the encoder's input count and shapes.
  PyObject* pair = PyTuple_Pack(2, feat_erb, feat_spec);
  if (pair == nullptr) return nullptr;
  std::vector<Py_buffer> views;
  // A negative frame count short-circuits before read_inputs, so no exception is set yet; the
  // branch below sets ValueError in that case.
  bool ok = frames >= 0 && read_inputs(enc, pair, frames, views);
  Py_DECREF(pair);
  if (!ok) {
    release(views);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "negative frame count");
    return nullptr;
  }
  std::vector<double> seconds(frames);
  bool failed = false;
  Py_BEGIN_ALLOW_THREADS;
  for (Py_ssize_t f = 0; f < frames; ++f) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 2; ++i) {
      auto in = enc.input(i);
      std::memcpy(in.data(), static_cast<const char*>(views[i].buf) + f * in.size_bytes(),
                  in.size_bytes());
    }
    // Failures are accumulated and the loop does not stop, so every frame is timed even after a
    // network fails.
    failed |= !enc.run();
    // Encoder outputs e0, e1, e2, e3, emb, c0; ERB decoder inputs emb, e3,
    // e2, e1, e0; deep-filter decoder inputs emb, c0.
    for (size_t i = 0; i < 5; ++i) copy_output(enc, i == 0 ? 4 : 4 - i, erb, i);
    copy_output(enc, 4, df, 0);
    copy_output(enc, 5, df, 1);
    failed |= !erb.run();
    failed |= !df.run();
    // Each time covers copying the inputs, the three runs and the copies between the networks.
    seconds[f] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Py_END_ALLOW_THREADS;
  release(views);
  if (failed) {
    PyErr_SetString(PyExc_RuntimeError, "a network failed to run");
    return nullptr;
  }
  // The result is frames doubles in native byte order, packed into one bytes object.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(seconds.data()),
                                   seconds.size() * sizeof(double));
}

PyMethodDef methods[] = {
    {"nn_stream", nn_stream, METH_VARARGS, "Runs one network of the embedded model per frame."},
    {"nn_hop_times", nn_hop_times, METH_VARARGS, "Times the three networks per hop."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* network_methods() {
  // Returns the static table itself, which stays valid for the life of the process.
  return methods;
}

}  // namespace kavo::testing
