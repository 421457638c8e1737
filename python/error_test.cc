/*
 * Tests the error layer against a live interpreter. It checks the display text of each VoiceError,
 * the type and message of raised pending errors, and that fetched exceptions pass through
 * unchanged. It also checks that kavo_error picks up a to_string found by argument-dependent
 * lookup. Finally, it checks that call_guard turns a fatal, an allocation failure or any other
 * throw into a Python exception.
 */
#include "python/error.h"

#include <gtest/gtest.h>

#include "python/fatal.h"
#include "python/testing/interpreter.h"

namespace kavo::py {
namespace {

class ErrorTest : public ::testing::Test {
 protected:
  // Every fixture test needs the extension module loaded; the plain DisplayTexts test only formats
  // strings and runs without it.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }
};

TEST(VoiceErrorTest, DisplayTexts) {
  const std::pair<VoiceError, const char*> cases[] = {
      {VoiceError::crypto("data authentication failed"), "data authentication failed"},
      {VoiceError::invalid_gateway_url("invalid port number"),
       "invalid gateway URL: invalid port number"},
      {VoiceError::invalid_authorization("missing field `token`"),
       "invalid authorization: missing field `token`"},
      {VoiceError::channel_out_of_range(), "invalid channel; must be in range 0..=63"},
      {VoiceError::cipher_already_bound(), "cipher is already bound to another room"},
      {VoiceError::pool_start("connection pool thread died during startup"),
       "failed to start connection pool: connection pool thread died during startup"},
      {VoiceError::pool_shut_down(), "connection pool has been shut down"},
      {VoiceError::room_closed(), "room has been closed"},
      {VoiceError::room_closed("the room object was released"),
       "room has been closed: the room object was released"},
      {VoiceError::join_failed("room closed"), "failed to join room: room closed"},
      {VoiceError::invalid_rpc_format("expected value at line 1 column 1"),
       "invalid rpc format: expected value at line 1 column 1"},
      {VoiceError::rpc_conversion("unsupported number"),
       "failed to pythonize rpc: unsupported number"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST_F(ErrorTest, PendingErrorsRaiseTheirTypeWithTheMessage) {
  // raise() is rvalue-qualified, so it is called directly on the temporary here and through
  // std::move on named errors below.
  voice_error_to_py(VoiceError::channel_out_of_range()).raise();
  ASSERT_TRUE(PyErr_ExceptionMatches(error_type_object()));
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The exception is built from the message alone, so its args is the one-element tuple of that
  // text.
  Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
  Ref expected = Ref::steal(Py_BuildValue("(s)", "invalid channel; must be in range 0..=63"));
  EXPECT_EQ(PyObject_RichCompareBool(args.get(), expected.get(), Py_EQ), 1);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);

  sender_mismatch_error(7, 3).raise();
  EXPECT_EQ(testing::take_error(),
            "kavo_voice.PyKavoError: datagram claims sender 7, but own peer id is 3");
  message_to_py_error("no socket ports left on this room").raise();
  EXPECT_EQ(testing::take_error(), "kavo_voice.PyKavoError: no socket ports left on this room");
  PendingError::type_error("password must be str or bytes").raise();
  EXPECT_EQ(testing::take_error(), "TypeError: password must be str or bytes");
}

TEST_F(ErrorTest, FetchedErrorsAreRaisedUnchanged) {
  PyErr_SetString(PyExc_ValueError, "bad value");
  PendingError fetched = PendingError::fetch();
  // fetch takes the exception off the interpreter, so nothing is left set until it is raised
  // again.
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_FALSE(fetched.is_kavo_error());
  EXPECT_EQ(fetched.describe(), "bad value");
  std::move(fetched).raise();
  EXPECT_EQ(testing::take_error(), "ValueError: bad value");

  // Fetching with nothing set must still raise something.
  PendingError::fetch().raise();
  EXPECT_EQ(testing::take_error(), "SystemError: attempted to fetch exception but none was set");
}

struct DisplayError {
  const char* text;
};
// Declared in the same namespace as DisplayError, so the unqualified to_string inside kavo_error
// finds it by argument-dependent lookup.
std::string to_string(const DisplayError& error) {
  return error.text;
}

TEST_F(ErrorTest, LibraryErrorsBecomeKavoErrorsWithTheirDisplayText) {
  PendingError error = kavo_error(DisplayError{"socket closed"});
  EXPECT_TRUE(error.is_kavo_error());
  EXPECT_EQ(error.message(), "socket closed");
  std::move(error).raise();
  EXPECT_EQ(testing::take_error(), "kavo_voice.PyKavoError: socket closed");
}

TEST_F(ErrorTest, CallGuardTurnsFailuresIntoExceptions) {
  EXPECT_EQ(call_guard<int>(-1, []() -> int { fatal("lock poisoned"); }), -1);
  ASSERT_TRUE(PyErr_Occurred());
  // The panic type derives from BaseException but not from Exception, so an ordinary except
  // Exception in Python does not catch it.
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_EQ(testing::take_error(), "kavo_voice.PanicException: lock poisoned");

  // An allocation failure maps to MemoryError with an empty message; any other thrown value gets
  // the generic panic message.
  EXPECT_EQ(call_guard<int>(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(testing::take_error(), "MemoryError: ");
  EXPECT_EQ(call_guard<int>(-1, []() -> int { throw 42; }), -1);
  EXPECT_EQ(testing::take_error(),
            "kavo_voice.PanicException: " + std::string(kGenericPanicMessage));
  // A normal return passes its value through and leaves no exception set.
  EXPECT_EQ(call_guard<int>(-1, [] { return 5; }), 5);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace kavo::py
