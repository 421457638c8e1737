#include "python/bridge/loop_waker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "python/bridge/imports.h"
#include "python/ref.h"

namespace kavo::py::bridge {
namespace {

constexpr char kWakerCapsule[] = "kavo_voice.loop_waker";

using WakerHandle = std::shared_ptr<LoopWaker>;

void delete_waker_handle(PyObject* capsule) {
  delete static_cast<WakerHandle*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
}

// A capsule owning a share of `waker`, to bind as the self of a callback.
Ref waker_capsule(const WakerHandle& waker) {
  auto* handle = new WakerHandle(waker);
  Ref capsule = Ref::steal(PyCapsule_New(handle, kWakerCapsule, delete_waker_handle));
  if (!capsule) delete handle;
  return capsule;
}

WakerHandle& waker_of(PyObject* capsule) {
  return *static_cast<WakerHandle*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
}

}  // namespace

// The waker of each live loop, keyed by the loop object. Entries go when the
// loop object does (a weak reference's callback). Guarded by the interpreter
// lock; never destroyed, since detached threads may post until the process
// ends.
struct LoopWaker::Registry {
  struct Entry {
    WakerHandle waker;
    // A weak reference to the loop whose callback removes the entry; for a
    // loop that takes no weak references, a strong one that keeps it alive.
    Ref watch;
  };

  static Registry& get() {
    static auto* registry = new Registry();
    return *registry;
  }

  std::unordered_map<PyObject*, Entry> entries;
};

PyMethodDef LoopWaker::on_readable_def_ = {"_kavo_loop_wake", LoopWaker::on_readable, METH_NOARGS,
                                           "Runs the native tasks posted to this loop."};
PyMethodDef LoopWaker::on_loop_gone_def_ = {"_kavo_loop_gone", LoopWaker::on_loop_gone, METH_O,
                                            "Forgets the waker of a loop that is gone."};

std::shared_ptr<LoopWaker> LoopWaker::of_running_loop() {
  Ref loop = Ref::steal(running_loop());
  if (!loop) return nullptr;
  Registry& registry = Registry::get();
  auto found = registry.entries.find(loop.get());
  if (found != registry.entries.end()) return found->second.waker;

  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  WakerHandle waker(new LoopWaker(loop.get(), fd));
  Ref capsule = waker_capsule(waker);
  Ref on_gone = capsule ? Ref::steal(PyCFunction_New(&on_loop_gone_def_, capsule.get())) : Ref();
  if (!on_gone) return nullptr;
  Ref watch = Ref::steal(PyWeakref_NewRef(loop.get(), on_gone.get()));
  if (!watch && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    watch = Ref::borrow(loop.get());
  }
  if (!watch) return nullptr;
  Ref on_wake = Ref::steal(PyCFunction_New(&on_readable_def_, capsule.get()));
  Ref added =
      on_wake ? Ref::steal(PyObject_CallMethod(loop.get(), "add_reader", "iO", fd, on_wake.get()))
              : Ref();
  if (!added) return nullptr;
  registry.entries.emplace(loop.get(), Registry::Entry{waker, std::move(watch)});
  return waker;
}

LoopWaker::~LoopWaker() {
  close(fd_);
}

bool LoopWaker::closed() const {
  if (loop_ == nullptr) return true;
  Ref answer = Ref::steal(PyObject_CallMethod(loop_, "is_closed", nullptr));
  int is_closed = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (is_closed < 0) PyErr_WriteUnraisable(loop_);
  return is_closed != 0;
}

void LoopWaker::post(std::weak_ptr<LoopTask> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (std::exchange(signalled_, true)) return;
  lock.unlock();
  uint64_t one = 1;
  // Fails only when the counter is full, which a single pending wake-up
  // cannot reach; the loop drains it on every wake-up.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

void LoopWaker::run_tasks() {
  uint64_t count;
  [[maybe_unused]] ssize_t read_bytes = read(fd_, &count, sizeof count);
  std::vector<std::weak_ptr<LoopTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    signalled_ = false;
  }
  auto self = shared_from_this();
  for (auto& weak : tasks) {
    if (auto task = weak.lock()) task->run_on(self);
  }
}

PyObject* LoopWaker::on_readable(PyObject* capsule, PyObject*) {
  waker_of(capsule)->run_tasks();
  Py_RETURN_NONE;
}

PyObject* LoopWaker::on_loop_gone(PyObject* capsule, PyObject*) {
  WakerHandle& waker = waker_of(capsule);
  PyObject* loop = std::exchange(waker->loop_, nullptr);
  // Releasing the entry's weak reference inside its own callback is safe:
  // CPython holds what it still needs (as for WeakValueDictionary).
  Registry::get().entries.erase(loop);
  Py_RETURN_NONE;
}

}  // namespace kavo::py::bridge
