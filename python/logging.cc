#include "python/logging.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "python/bridge/hand_over_gate.h"
#include "python/ref.h"
#include "varn/base/src/log.h"

namespace kavo::py {
namespace {

using varn::log::Level;
using varn::log::Record;

// Python's logging has no trace level; this sits below DEBUG (10).
constexpr int kTraceLevel = 5;

// How long the exit waits for the records logged before it: a handler that
// never returns must not hold the exit up for long.
constexpr auto kExitFlush = std::chrono::seconds(2);

constexpr Level kLevelsMostVerboseFirst[] = {Level::kTrace, Level::kDebug, Level::kInfo,
                                             Level::kWarn, Level::kError};

int python_level(Level level) {
  switch (level) {
    case Level::kError:
      return 40;
    case Level::kWarn:
      return 30;
    case Level::kInfo:
      return 20;
    case Level::kDebug:
      return 10;
    case Level::kTrace:
      return kTraceLevel;
  }
  return 40;
}

// Lines on stderr once Python can no longer take records.
void write_stderr_lines(const std::vector<Record>& batch) {
  for (const Record& record : batch) {
    std::string line = varn::log::format(record) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
  }
  fflush(stderr);
}

class PythonWriter final : public varn::log::Writer {
 public:
  // Takes over the references; they live as long as the process.
  PythonWriter(PyObject* logging, PyObject* logger) : logging_(logging), logger_(logger) {}

  void write(std::vector<Record> batch) override {
    if (!gate_.enter()) {
      write_stderr_lines(batch);
      return;
    }
    // A thread asking for the lock while the interpreter finalizes is ended
    // inside the request; the atexit hook keeps that from happening, and
    // this check covers an exit that skipped the hooks.
    if (_Py_IsFinalizing()) {
      write_stderr_lines(batch);
    } else {
      PyGILState_STATE gil = PyGILState_Ensure();
      refresh_level();
      for (const Record& record : batch) deliver(record);
      PyGILState_Release(gil);
    }
    gate_.leave();
  }

  // Sets the native level from the logger's effective level. Interpreter lock held.
  void refresh_level() {
    for (Level level : kLevelsMostVerboseFirst) {
      if (is_enabled_for(python_level(level))) {
        varn::log::set_default_level(level);
        return;
      }
    }
    varn::log::set_default_level(Level::kError);
  }

  // Hands over what was logged so far, then stops the hand-over and waits
  // for one in progress. Interpreter lock held, released while waiting (the
  // writer thread needs it to hand over).
  void stop() {
    Py_BEGIN_ALLOW_THREADS;
    varn::log::flush(kExitFlush);
    Py_END_ALLOW_THREADS;
    gate_.close();
  }

 private:
  bool is_enabled_for(int level) {
    Ref enabled = Ref::steal(PyObject_CallMethod(logger_, "isEnabledFor", "i", level));
    if (!enabled) {
      PyErr_WriteUnraisable(logger_);
      return false;
    }
    return enabled.get() == Py_True;
  }

  // Hands one record to the logger (or to lastResort when nothing handles
  // the logger's records). Interpreter lock held.
  void deliver(const Record& record) {
    const int level = python_level(record.level);
    if (!is_enabled_for(level)) return;
    Ref has_handlers = Ref::steal(PyObject_CallMethod(logger_, "hasHandlers", nullptr));
    if (!has_handlers) {
      PyErr_WriteUnraisable(logger_);
      return;
    }
    Ref handler;
    std::string message;
    if (has_handlers.get() == Py_True) {
      handler = Ref::borrow(logger_);
      message = varn::log::format_event(record);
    } else {
      handler = Ref::steal(PyObject_GetAttrString(logging_, "lastResort"));
      if (!handler || handler.get() == Py_None) {
        PyErr_Clear();
        return;
      }
      message = varn::log::format(record);
    }
    Ref made = make_record(record, level, message);
    Ref handled =
        made ? Ref::steal(PyObject_CallMethod(handler.get(), "handle", "O", made.get())) : Ref();
    if (!handled) PyErr_WriteUnraisable(logger_);
  }

  // logger.makeRecord(...) with the event and fields as `extra`.
  Ref make_record(const Record& record, int level, const std::string& message) {
    Ref fields = Ref::steal(PyDict_New());
    if (!fields) return {};
    for (const auto& [key, value] : record.fields) {
      Ref text = Ref::steal(
          PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
      if (!text || PyDict_SetItemString(fields.get(), key.c_str(), text.get()) < 0) return {};
    }
    Ref extra = Ref::steal(Py_BuildValue("{s:s#,s:O}", "kavo_event", record.event.data(),
                                         static_cast<Py_ssize_t>(record.event.size()),
                                         "kavo_fields", fields.get()));
    if (!extra) return {};
    Ref name = Ref::steal(PyObject_GetAttrString(logger_, "name"));
    if (!name) return {};
    return Ref::steal(PyObject_CallMethod(
        logger_, "makeRecord", "OisiNOOOO", name.get(), level, "<native>", 0,
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"),
        empty_tuple(), Py_None, Py_None, extra.get()));
  }

  static PyObject* empty_tuple() {
    static PyObject* tuple = PyTuple_New(0);  // process lifetime
    return tuple;
  }

  PyObject* logging_;  // the logging module, process lifetime
  PyObject* logger_;   // logging.getLogger("kavo_voice"), process lifetime
  bridge::HandOverGate gate_;
};

PythonWriter* installed = nullptr;  // guarded by the interpreter lock; never freed

PyObject* exit_hook(PyObject*, PyObject*) {
  if (installed != nullptr) installed->stop();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_kavo_logging_exit", exit_hook, METH_NOARGS,
                             "Hands the native log records to Python, then stops, at exit."};

bool register_exit_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = atexit ? Ref::steal(PyCFunction_New(&exit_hook_def, nullptr)) : Ref();
  Ref done =
      hook ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : Ref();
  return static_cast<bool>(done);
}

// Names level 5 "TRACE" unless something named it already.
bool name_trace_level(PyObject* logging) {
  Ref name = Ref::steal(PyObject_CallMethod(logging, "getLevelName", "i", kTraceLevel));
  if (!name) return false;
  if (!PyUnicode_Check(name.get()) ||
      PyUnicode_CompareWithASCIIString(name.get(), "Level 5") != 0) {
    return true;
  }
  Ref done = Ref::steal(PyObject_CallMethod(logging, "addLevelName", "is", kTraceLevel, "TRACE"));
  return static_cast<bool>(done);
}

PythonWriter* install() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return nullptr;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "kavo_voice"));
  if (!logger || !name_trace_level(logging.get()) || !register_exit_hook()) return nullptr;
  auto* writer = new PythonWriter(logging.release(), logger.release());
  // The writer lives as long as the process: the writer thread and the
  // atexit hook hold it without owning it.
  varn::log::set_writer(std::shared_ptr<varn::log::Writer>(writer, [](varn::log::Writer*) {}));
  return writer;
}

}  // namespace

void follow_python_logging() {
  if (installed == nullptr) {
    installed = install();
    if (installed == nullptr) {
      PyErr_Clear();
      return;
    }
  }
  installed->refresh_level();
}

}  // namespace kavo::py
