#include "python/room.h"

#include <gtest/gtest.h>

#include "python/instance.h"
#include "python/testing/interpreter.h"

namespace kavo::py {
namespace {

// Releasing the room object closes the room. Whether the worker still
// reaches the event sink to report that close depends on who else holds
// the room at that moment (a connect attempt winding down, say); here the
// test holds it, so the close reaches the sink every time, and only the
// release mark the room object shares with its sink keeps it from the
// program: joined() names the release and a kept stream ends without a
// closed status.
TEST(RoomRelease, TheCloseOfAReleasedRoomReachesNoneOfItsWaitsWhileTheRoomIsHeld) {
  ASSERT_NE(testing::kavo_module(), nullptr);
  // Nothing listens on the discard port: the room is still connecting when
  // it is released.
  Ref made = Ref::steal(
      testing::run("import asyncio, json\n"
                   "claims = {'uid': 'u', 'rid': 'r', 'aud': 'sfu', 'adr': '127.0.0.1:9'}\n"
                   "token = kv.KavoTokenGenerator.generate().sign(json.dumps(claims))\n"
                   "pool = kv.KavoConnectionPool()\n"
                   "room = pool.join_room('gateway.invalid', token=token)\n"
                   "loop = asyncio.new_event_loop()\n"
                   "async def start_waiting():\n"
                   "    return room.joined()\n"
                   "joined = loop.run_until_complete(start_waiting())\n"
                   "del start_waiting  # its globals would keep the room\n"
                   "result = (room, (pool, room.rpcs(), loop, joined))\n"));
  ASSERT_TRUE(made) << testing::take_error();
  PyObject* room = PyTuple_GetItem(made.get(), 0);
  ASSERT_EQ(Py_REFCNT(room), 1);  // the tuple's: releasing it releases the room
  varn::client::RoomHandle held = Instance<Room>::from(room)->value.handle;
  Ref rest = Ref::borrow(PyTuple_GetItem(made.get(), 1));
  made = Ref();

  Ref seen =
      Ref::steal(testing::run("import asyncio\n"
                              "import kavo_voice as kv\n"
                              "pool, stream, loop, joined = obj\n"
                              "async def outcome():\n"
                              "    try:\n"
                              "        await asyncio.wait_for(joined, 10)\n"
                              "        error = None\n"
                              "    except kv.KavoError as raised:\n"
                              "        error = str(raised)\n"
                              "    statuses = set()\n"
                              "    while True:\n"
                              "        try:\n"
                              "            event = await asyncio.wait_for(stream.__anext__(), 10)\n"
                              "        except StopAsyncIteration:\n"
                              "            return error, 'closed' in statuses\n"
                              "        statuses.add(event['RoomStatusChanged']['status'])\n"
                              "try:\n"
                              "    result = repr(loop.run_until_complete(outcome()))\n"
                              "finally:\n"
                              "    pool.shutdown()\n"
                              "    loop.close()\n",
                              rest.get()));
  ASSERT_TRUE(seen) << testing::take_error();
  EXPECT_STREQ(PyUnicode_AsUTF8(seen.get()),
               "('room has been closed: the room object was released', False)");
}

}  // namespace
}  // namespace kavo::py
