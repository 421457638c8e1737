#include "python/streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "python/room_event_sink.h"
#include "python/testing/interpreter.h"
#include "varn/common/src/runtime/channel.h"

namespace kavo::py {
namespace {

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  // Every stream object and every finished call lets go of the state: the
  // caller's share is the last. Finished coroutine frames may keep streams in
  // cycles, so this collects cycles until then (two seconds at most).
  template <class T>
  static void expect_only_owner(const std::shared_ptr<T>& state) {
    for (int i = 0; i < 200 && state.use_count() > 1; ++i) {
      PyGC_Collect();
      Py_BEGIN_ALLOW_THREADS;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Py_END_ALLOW_THREADS;
    }
    EXPECT_EQ(state.use_count(), 1);
  }

  // Runs `source` (which sets `result`) with `obj`; the repr of the result or the error.
  static std::string run_on(PyObject* object, const char* source) {
    Ref result = Ref::steal(testing::run(source, object));
    if (!result) return testing::take_error();
    Ref text = Ref::steal(PyObject_Repr(result.get()));
    return PyUnicode_AsUTF8(text.get());
  }
};

// Drains the stream with `async for`, then asks once more.
constexpr const char kDrain[] =
    "import asyncio\n"
    "async def drain(stream):\n"
    "    items = [item async for item in stream]\n"
    "    try:\n"
    "        await stream.__anext__()\n"
    "    except StopAsyncIteration:\n"
    "        items.append('ended again')\n"
    "    return items\n"
    "result = asyncio.run(drain(obj))\n";

TEST_F(StreamsTest, DatagramStreamDeliversQueuedDatagramsThenEnds) {
  auto [sender, receiver] = varn::runtime::make_channel<Datagram>();
  auto state = std::make_shared<bridge::StreamState<Datagram>>(std::move(receiver));
  sender.send(Datagram{{1, 2, 3}, 3, 1, 5, 9});
  sender.send(Datagram{{}, 0, 1, 6, 0});
  { auto closing = std::move(sender); }
  Ref stream = wrap(DatagramStream{state});
  EXPECT_EQ(run_on(stream.get(), kDrain),
            "[KavoDatagram(peer_id=5, ssrc_id=9, channel_mask=0x3, len=3), "
            "KavoDatagram(peer_id=6, ssrc_id=0, channel_mask=0x0, len=0), 'ended again']");
  // A second stream object of the same room ends too.
  EXPECT_EQ(run_on(wrap(DatagramStream{state}).get(), kDrain), "['ended again']");
  stream.reset();
  expect_only_owner(state);
}

// The room's own events and server events, MessagePack values alike, become
// dicts; bytes that are no event raise; an event taken off the stream no
// longer counts as unread.
TEST_F(StreamsTest, RpcStreamTurnsEventsIntoDictsAndReportsBadOnes) {
  using varn::client::QueuedEvent;
  auto [sender, receiver] = varn::runtime::make_channel<QueuedEvent>();
  auto state = std::make_shared<bridge::StreamState<QueuedEvent>>(std::move(receiver));
  auto unread =
      std::make_shared<varn::client::UnreadBytes>(1000, std::weak_ptr<varn::client::PoolRuntime>());
  // {"PeerJoined": {"peer_id": 7}}
  sender.send(
      QueuedEvent{std::vector<uint8_t>{0x81, 0xAA, 'P',  'e', 'e', 'r', 'J', 'o', 'i', 'n', 'e',
                                       'd',  0x81, 0xA7, 'p', 'e', 'e', 'r', '_', 'i', 'd', 0x07},
                  unread->add(100)});
  sender.send(QueuedEvent{std::vector<uint8_t>{0x81, 0xA8, 'P', 'e', 'e', 'r'}, unread->add(100)});
  sender.send(QueuedEvent{std::vector<uint8_t>{0x81, 0xA1, 'X', 0x81, 0xC0, 0x01}});
  sender.send(QueuedEvent{room_status_event({varn::client::RoomStatus::kClosed, "bye"})});
  { auto closing = std::move(sender); }
  EXPECT_EQ(unread->count(), 200u);
  Ref stream = wrap(RpcStream{state});
  EXPECT_EQ(run_on(stream.get(),
                   "import asyncio\n"
                   "async def main(stream):\n"
                   "    out = [await stream.__anext__()]\n"
                   "    for _ in range(2):\n"
                   "        try:\n"
                   "            await stream.__anext__()\n"
                   "        except kv.KavoError as error:\n"
                   "            out.append(str(error))\n"
                   "    out += [item async for item in stream]\n"
                   "    return out\n"
                   "result = asyncio.run(main(obj))\n"),
            "[{'PeerJoined': {'peer_id': 7}}, 'invalid rpc format: bytes missing', 'invalid rpc "
            "format: key must be a string', {'RoomStatusChanged': "
            "{'message': 'bye', 'status': 'closed'}}]");
  EXPECT_EQ(unread->count(), 0u);
  stream.reset();
  expect_only_owner(state);
}

TEST_F(StreamsTest, AiterIsTheStreamItselfAndAnextNeedsARunningLoop) {
  auto [sender, receiver] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto state =
      std::make_shared<bridge::StreamState<varn::client::QueuedEvent>>(std::move(receiver));
  Ref stream = wrap(RpcStream{state});
  EXPECT_EQ(run_on(stream.get(), "result = obj.__aiter__() is obj"), "True");
  EXPECT_EQ(run_on(stream.get(), "result = obj.__anext__()"),
            "RuntimeError: no running event loop");
  stream.reset();
  expect_only_owner(state);
}

}  // namespace
}  // namespace kavo::py
