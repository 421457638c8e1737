/*
 * Tests the borrow flag and thread tokens directly. It then uses a test-only thread-bound Probe
 * class to show two things: borrows refuse reentrant access from Python, and an instance refuses
 * calls from a foreign thread and is not destroyed there. Probe counts destructions only of values
 * marked counted, so a test can tell whether a payload was released.
 */
#include "python/instance.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "python/bind.h"
#include "python/testing/interpreter.h"

namespace kavo::py {

// A thread-bound class used only here; it counts its destructions.
struct Probe {
  int32_t value = 0;
  bool counted = false;
  static inline int destroyed = 0;
  Probe() = default;
  Probe(const Probe&) = default;
  Probe& operator=(const Probe&) = default;
  // The move hands the counted mark to the new object, so the moved-from shell's destruction is
  // never counted and only the last owner counts.
  Probe(Probe&& other) noexcept
      : value(other.value), counted(std::exchange(other.counted, false)) {}
  ~Probe() {
    if (counted) ++destroyed;
  }
};

template <>
struct PyClass<Probe> {
  // This text is the name that the foreign-thread panic and unraisable messages expected below
  // show.
  static constexpr const char* kThreadBoundName = "kavo_voice::testing::Probe";
  static const ClassDef& def();
};

namespace {

int32_t probe_value(const Probe& probe) {
  return probe.value;
}

constexpr ArgumentSpec kBump{"Probe", "bump", {"by"}};
int32_t bump(Probe& probe, int32_t by) {
  return probe.value += by;
}

constexpr ArgumentSpec kPeek{"Probe", "peek", {"callback"}};
PyResult<int32_t> peek(const Probe& probe, Object callback) {
  // The callback runs while peek's shared borrow is held, which lets a test reenter the same
  // object from Python.
  Ref result = Ref::steal(PyObject_CallNoArgs(callback.object.get()));
  if (!result) return varn::Fail(PendingError::fetch());
  return probe.value;
}

const Member kProbeMembers[] = {
    readonly<&probe_value>("value", nullptr),
    method<&bump, kBump>(nullptr),
    method<&peek, kPeek>(nullptr),
};

}  // namespace

const ClassDef& PyClass<Probe>::def() {
  static const ClassDef def = class_def<Probe>("kavo_voice.Probe", "", kProbeMembers);
  return def;
}

namespace {

TEST(BorrowFlagTest, SharedAndExclusiveExcludeEachOther) {
  BorrowFlag flag;
  EXPECT_TRUE(flag.try_shared());
  EXPECT_TRUE(flag.try_shared());
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  // One shared borrow is still held, so the count is 1 rather than 0 and the exclusive borrow
  // stays refused.
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  EXPECT_TRUE(flag.try_exclusive());
  EXPECT_FALSE(flag.try_shared());
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_exclusive();
  EXPECT_TRUE(flag.try_shared());
}

TEST(ThreadTokenTest, EveryThreadGetsAFreshToken) {
  std::set<uint64_t> tokens = {current_thread_token()};
  EXPECT_EQ(current_thread_token(), *tokens.begin());
  for (int i = 0; i < 8; ++i) {
    uint64_t token = 0;
    // Each new thread draws its own token; the set insert fails if any value repeats, the main
    // thread's included.
    std::thread([&] { token = current_thread_token(); }).join();
    EXPECT_TRUE(tokens.insert(token).second) << "token reused: " << token;
  }
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  static Ref make_probe(int32_t value) {
    Probe probe;
    probe.value = value;
    probe.counted = true;
    // The counted mark makes this value's eventual destruction show up in Probe::destroyed.
    return wrap(std::move(probe));
  }
  static std::string run_on(const Ref& object, const char* source) {
    Ref result = Ref::steal(testing::run(source, object.get()));
    if (!result) return testing::take_error();
    Ref text = Ref::steal(PyObject_Repr(result.get()));
    return PyUnicode_AsUTF8(text.get());
  }
};

TEST_F(ProbeTest, BorrowsRefuseReentrantAccess) {
  Ref probe = make_probe(1);
  EXPECT_EQ(run_on(probe, "result = obj.bump(2), obj.value"), "(3, 3)");
  // bump holds an exclusive borrow while its argument converts; the getter
  // called from __index__ is refused and the note names the argument.
  EXPECT_EQ(run_on(probe,
                   "class I:\n"
                   "    def __index__(self): return obj.value\n"
                   "try:\n"
                   "    obj.bump(I())\n"
                   "except RuntimeError as e:\n"
                   "    result = (str(e), e.__notes__)\n"),
            "('Already mutably borrowed', [\"while processing 'by'\"])");
  // peek holds a shared borrow: a nested bump is refused, a nested read is fine.
  EXPECT_EQ(run_on(probe,
                   "try:\n"
                   "    obj.peek(lambda: obj.bump(1))\n"
                   "except RuntimeError as e:\n"
                   "    result = str(e), obj.peek(lambda: obj.value)\n"),
            "('Already borrowed', 3)");
}

TEST_F(ProbeTest, ThreadBoundInstancesRefuseOtherThreads) {
  Ref probe = make_probe(5);
  Ref captured = Ref::steal(
      testing::run("import sys\n"
                   "result = []\n"
                   "sys.unraisablehook = lambda info: result.append(str(info.exc_value))\n"));
  ASSERT_TRUE(captured) << testing::take_error();
  int destroyed_before = Probe::destroyed;

  std::string call_error;
  bool is_exception = true;
  // The main thread releases the interpreter lock so the other thread can take it through
  // PyGILState_Ensure; joining while holding it would deadlock.
  PyThreadState* main_state = PyEval_SaveThread();
  std::thread other([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    Ref result = Ref::steal(PyObject_CallMethod(probe.get(), "bump", "i", 1));
    // This is read before take_error clears the exception; false shows the panic does not derive
    // from Exception.
    is_exception = PyErr_ExceptionMatches(PyExc_Exception);
    call_error = testing::take_error();
    // Dropping the last reference here runs deallocation on a thread that does not own the
    // instance, and that failure reaches the unraisable hook.
    probe.reset();  // the last reference goes on the foreign thread
    PyGILState_Release(gil);
  });
  other.join();
  PyEval_RestoreThread(main_state);

  EXPECT_EQ(call_error,
            "kavo_voice.PanicException: kavo_voice::testing::Probe is unsendable, but sent to "
            "another thread");
  EXPECT_FALSE(is_exception);
  EXPECT_EQ(Probe::destroyed, destroyed_before);  // leaked on purpose
  Ref messages = Ref::steal(PyObject_Repr(captured.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(messages.get()),
               "['kavo_voice::testing::Probe is unsendable, but is being dropped on another "
               "thread']");
  // Restores the default hook so unraisable errors from later tests are not appended to this
  // test's list.
  Ref restore =
      Ref::steal(testing::run("import sys\nsys.unraisablehook = sys.__unraisablehook__\n"));

  // On its own thread the payload is released.
  Ref local = make_probe(1);
  // The last reference goes on the owning thread, so the value is destroyed and counted once.
  local.reset();
  EXPECT_EQ(Probe::destroyed, destroyed_before + 1);
}

}  // namespace
}  // namespace kavo::py
