/*
 * Drives KavoConnectionPool through the embedded interpreter and checks what join_room builds,
 * without any network traffic. JoinRoomTest::joined_hello runs a script that creates a pool, joins
 * with the given argument text and reads the room's dump, then shuts the pool down in a finally
 * clause. It returns either the repr of the gateway and hello or the error text. Each case
 * compares only a prefix of that string, so error cases can name just the exception type.
 */
#include "python/connection_pool.h"

#include <gtest/gtest.h>

#include "python/testing/interpreter.h"
#include "varn/common/src/room/platform_identifier.h"

namespace kavo::py {
namespace {

class JoinRoomTest : public ::testing::Test {
 protected:
  // Every test runs scripts against the module as kv, so a missing module stops the test here.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  // Joins with `arguments` on a fresh pool and returns repr((gateway, hello))
  // of the room's dump, or the error. No network traffic is needed: the
  // dump shows what the hello will carry.
  static std::string joined_hello(const std::string& arguments) {
    // The finally clause shuts the pool down even when join_room or dump raises.
    Ref result =
        Ref::steal(testing::run("pool = kv.KavoConnectionPool()\n"
                                "try:\n"
                                "    room = pool.join_room(" +
                                arguments +
                                ")\n"
                                "    dump = room.dump()\n"
                                "    result = (dump['gateway'], dump['hello'])\n"
                                "finally:\n"
                                "    pool.shutdown()\n"));
    // On a Python exception the error text is returned in place of a repr, so the cases expect
    // both through the same string comparison.
    if (!result) return testing::take_error();
    Ref text = Ref::steal(PyObject_Repr(result.get()));
    return PyUnicode_AsUTF8(text.get());
  }
};

TEST_F(JoinRoomTest, BuildsTheHelloAndGatewayFromTheArguments) {
  // The two identifiers join_room appends, in that order, as repr shows them inside the list.
  const std::string platform = "'duru-2.0.0', '" + varn::room_platform_identifier() + "'";
  struct Case {
    const char* arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"'gw.example:8443', token='t'", "('https://gw.example:8443/', {'platform_identifiers': [" +
                                           platform + "], 'token': '<redacted>'})"},
      {"'http://gw.example/rpc', token='t', room_name='r', user_data=None",
       "('http://gw.example/rpc', {'platform_identifiers': [" + platform +
           "], 'room_id': 'r', 'token': '<redacted>'})"},
      // Masks for single peers are dropped as soon as the room starts
      // connecting, so only the default shows for certain.
      {"'gw', token='t', user_data={}, channel_masks={0: 2**64 - 1}",
       "('https://gw/', {'channel_masks': [[0, 18446744073709551615]], "
       "'platform_identifiers': [" +
           platform + "], 'token': '<redacted>', 'user_data': [128]})"},
      {"'gw', token='t', channel_masks={}, parameters={'b': 1, 'a': {'y': 2, 'x': None}}",
       "('https://gw/', {'parameters': {'a': {'x': None, 'y': 2}, 'b': 1}, "
       "'platform_identifiers': [" +
           platform + "], 'token': '<redacted>'})"},
      // The authorization alone decides when both are given.
      {"'gw', token='ignored', room_name='ignored', "
       "authorization={'token': 'a', 'room_id': 'r2', 'platform_identifiers': ['x']}",
       "('https://gw/', {'platform_identifiers': ['x', " + platform +
           "], 'room_id': 'r2', 'token': '<redacted>'})"},
      {"'gw', authorization='not json at all'",
       "('https://gw/', {'platform_identifiers': [" + platform + "], 'token': '<redacted>'})"},
      {"'gw', authorization='{\"token\": \"a\",  \"room_id\": \"r3\"}'",
       "('https://gw/', {'platform_identifiers': [" + platform +
           "], 'room_id': 'r3', 'token': '<redacted>'})"},
      // "://" in the middle still counts as a scheme.
      {"'gw/p?u=https://x', token='t'", "kavo_voice.PyKavoError: invalid gateway URL: "},
      // The refused text is quoted, its credentials left out.
      {"'not a host name!', token='t'",
       "kavo_voice.PyKavoError: invalid gateway URL: invalid URL: host contains characters "
       "outside unreserved ASCII (gateway 'not a host name!')"},
      {"'https://user:secret@gw', token='t'",
       "kavo_voice.PyKavoError: invalid gateway URL: invalid URL: credentials in URL are not "
       "supported (gateway 'https://***@gw')"},
      {"'gw'", "TypeError: join_room() needs either `token` or `authorization`"},
      {"'gw', token='t', channel_masks={-1: 1}",
       "OverflowError: out of range integral type conversion attempted"},
      {"'gw', token='t', channel_masks={2**32: 1}",
       "OverflowError: out of range integral type conversion attempted"},
      {"'gw', token='t', channel_masks={0: 2**64}", "OverflowError"},
      {"'gw', token='t', channel_masks={'0': 1}", "TypeError"},
      {"'gw', token='t', user_data=object()", "TypeError: unsupported type for JSON: 'object'"},
      {"'gw', token='t', parameters=[1]", "TypeError"},
      {"'gw', token='t', cipher=object()", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string got = joined_hello(c.arguments);
    // The prefix comparison lets the 2**64 case expect only 'OverflowError', whatever text its
    // message continues with.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
}

TEST_F(JoinRoomTest, RefusedOnceThePoolIsShutDown) {
  // Calling shutdown twice checks that the second call on an empty slot passes quietly.
  // join_room('gw') with no token then shows that the shut-down check comes before the argument
  // check.
  Ref result =
      Ref::steal(testing::run("pool = kv.KavoConnectionPool()\n"
                              "pool.shutdown()\n"
                              "pool.shutdown()\n"
                              "try:\n"
                              "    pool.join_room('gw')\n"
                              "except kv.KavoError as error:\n"
                              "    result = str(error)\n"));
  ASSERT_TRUE(result) << testing::take_error();
  EXPECT_STREQ(PyUnicode_AsUTF8(result.get()), "connection pool has been shut down");
}

}  // namespace
}  // namespace kavo::py
