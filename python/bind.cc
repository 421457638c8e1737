#include "python/bind.h"

namespace kavo::py {

void add_processing_note(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
    Ref added = note ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : Ref();
    // A note that cannot be added leaves the conversion error as it is.
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

void raise_sent_to_other_thread(const char* thread_bound_name) {
  raise_panic(std::string(thread_bound_name) + " is unsendable, but sent to another thread");
}

}  // namespace kavo::py
