// Streams fed from a native thread while asyncio programs in the embedded
// interpreter read them, cancel reads and share them between loops; under
// the sanitizers (ThreadSanitizer too) these are where the threads meet.
#include "python/bridge/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "python/ref.h"
#include "python/testing/interpreter.h"

namespace kavo::py::bridge {
namespace {

// The Python sources below write 3000 themselves, so change both together.
constexpr int kItems = 3000;

// A METH_NOARGS function bound with a null self reaches the fixture's stream only through this;
// SetUp sets it and TearDown clears it.
std::shared_ptr<StreamState<std::string>>* current_stream = nullptr;

PyObject* anext(PyObject*, PyObject*) {
  // Each call queues one read on the shared stream and returns its future; each item becomes a
  // Python str.
  return spawn_stream_anext(*current_stream, [](std::string item) {
    return PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
  });
}

PyMethodDef anext_def = {"anext", anext, METH_NOARGS, nullptr};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testing::kavo_module(), nullptr);
    auto [tx, rx] = varn::runtime::make_channel<std::string>();
    stream_ = std::make_shared<StreamState<std::string>>(std::move(rx));
    sender_.emplace(std::move(tx));
    current_stream = &stream_;
  }

  void TearDown() override {
    if (feeder_.joinable()) {
      // The interpreter lock is released for the blocking join, as for any wait in native code.
      Py_BEGIN_ALLOW_THREADS;
      feeder_.join();
      Py_END_ALLOW_THREADS;
    }
    current_stream = nullptr;
  }

  // Sends "0".."kItems-1" from a native thread, a few microseconds apart,
  // then ends the stream.
  void feed() {
    // The thread owns the only sender, so when it finishes the channel ends and readers get
    // StopAsyncIteration.
    feeder_ = std::thread([sender = std::move(*sender_)]() mutable {
      for (int i = 0; i < kItems; ++i) {
        // Pausing before every fourth item makes readers sometimes find items queued and sometimes
        // find the channel empty and arm its notification.
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        sender.send(std::to_string(i));
      }
    });
    // Clears the moved-from optional so the fixture holds no sender.
    sender_.reset();
  }

  // Runs `source` with `anext` bound; returns repr(result) or the error.
  std::string run(const std::string& source) {
    Ref function = Ref::steal(PyCFunction_New(&anext_def, nullptr));
    Ref result = Ref::steal(testing::run(source, function.get()));
    if (!result) return "error: " + testing::take_error();
    Ref text = Ref::steal(PyObject_Repr(result.get()));
    return PyUnicode_AsUTF8(text.get());
  }

  std::shared_ptr<StreamState<std::string>> stream_;
  std::optional<varn::runtime::Sender<std::string>> sender_;
  std::thread feeder_;
};

// Every third read is cancelled after one loop turn. A read cancelled before its delivery must
// take no item, so the uncancelled reads still get all 3000 items in order; 30000 reads leave room
// for the cancelled ones.
TEST_F(StreamTest, CancelledReadsBetweenDeliveriesFromAnotherThreadTakeNothing) {
  feed();
  EXPECT_EQ(run(R"(
import asyncio
anext = obj
async def main():
    got = []
    for i in range(10 * 3000):
        future = anext()
        if i % 3 == 0:
            await asyncio.sleep(0)
            future.cancel()
        if future.cancelled():
            continue
        try:
            got.append(await future)
        except StopAsyncIteration:
            break
    return got == [str(i) for i in range(3000)] or got
result = asyncio.run(asyncio.wait_for(main(), 60))
)"),
            "True");
}

// Three threads each run their own loop on one stream. Together they must get each item exactly
// once, and each thread's own items must come in increasing order, since callers are served in
// channel order.
TEST_F(StreamTest, LoopsOnSeveralThreadsShareTheItemsOneEach) {
  feed();
  EXPECT_EQ(run(R"(
import asyncio, threading
anext = obj
def consume(out):
    async def main():
        while True:
            try:
                out.append(int(await anext()))
            except StopAsyncIteration:
                return
    asyncio.run(asyncio.wait_for(main(), 60))
outs = [[] for _ in range(3)]
threads = [threading.Thread(target=consume, args=(out,)) for out in outs]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
result = (sorted(sum(outs, [])) == list(range(3000)),
          all(out == sorted(out) for out in outs))
)"),
            "(True, True)");
}

}  // namespace
}  // namespace kavo::py::bridge
