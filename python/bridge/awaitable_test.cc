// The bridge under the sanitizers: asyncio programs in the embedded
// interpreter await native bodies, cancel them and race them with sends.
#include "python/bridge/awaitable.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "python/bridge/bodies.h"
#include "python/bridge/converters.h"
#include "python/bridge/stream.h"
#include "python/fatal.h"
#include "python/ref.h"
#include "python/testing/interpreter.h"

namespace kavo::py::bridge {
namespace {

using varn::runtime::Sender;
using varn::runtime::WatchReceiver;
using varn::runtime::WatchSender;

// Native state the Python functions below act on; reset by each test.
struct World {
  // The stream state reads from the channel whose sending end is feeder.
  std::shared_ptr<StreamState<std::string>> stream;
  std::optional<Sender<std::string>> feeder;
  std::optional<WatchSender<JoinState>> join_sender;
  std::optional<WatchReceiver<JoinState>> join_receiver;
};
// Points at the running test's world, so the plain C functions below can reach it; cleared in
// TearDown.
World* world = nullptr;

PyObject* anext(PyObject*, PyObject*) {
  // Each call starts one await on the stream's next item and converts the string to str.
  return spawn_stream_anext(world->stream, [](std::string item) {
    return PyUnicode_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
  });
}

PyObject* send(PyObject*, PyObject* item) {
  const char* text = PyUnicode_AsUTF8(item);
  if (text == nullptr) return nullptr;
  // After close() the feeder is empty, so send returns False instead of failing.
  return PyBool_FromLong(world->feeder && world->feeder->send(text));
}

PyObject* close_feeder(PyObject*, PyObject*) {
  world->feeder.reset();
  Py_RETURN_NONE;
}

PyObject* joined(PyObject*, PyObject*) {
  // Passes no release flag and closing false, so a dropped sender fails with the plain "room has
  // been closed".
  return spawn_joined(*world->join_receiver, nullptr, false);
}

PyObject* drop_join_sender(PyObject*, PyObject*) {
  world->join_sender.reset();
  Py_RETURN_NONE;
}

PyObject* fatal_converter(PyObject*, PyObject*) {
  // The expected test result shows that fatal reaches DeliverJob::run as a C++ exception, and its
  // text ends up in the panic exception.
  return spawn_python_awaitable(ready_now(),
                                [](std::monostate) -> PyObject* { fatal("poisoned lock"); });
}

PyMethodDef functions[] = {
    {"anext", anext, METH_NOARGS, nullptr},
    {"send", send, METH_O, nullptr},
    {"close", close_feeder, METH_NOARGS, nullptr},
    {"joined", joined, METH_NOARGS, nullptr},
    {"drop_join_sender", drop_join_sender, METH_NOARGS, nullptr},
    {"fatal_converter", fatal_converter, METH_NOARGS, nullptr},
};

class AwaitableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails the test early if the module that registers the panic type cannot be loaded.
    ASSERT_NE(testing::kavo_module(), nullptr);
    auto [tx, rx] = varn::runtime::make_channel<std::string>();
    // The watch starts out pending, so joined() waits until a test sends a state.
    auto [join_tx, join_rx] = varn::runtime::make_watch<JoinState>(JoinPending{});
    world_.stream = std::make_shared<StreamState<std::string>>(std::move(rx));
    world_.feeder.emplace(std::move(tx));
    world_.join_sender.emplace(std::move(join_tx));
    world_.join_receiver.emplace(std::move(join_rx));
    world = &world_;
    functions_ = Ref::steal(PyDict_New());
    for (auto& def : functions) {
      Ref function = Ref::steal(PyCFunction_New(&def, nullptr));
      // Each function is keyed by its method name, so the scripts call f["send"] and the like.
      PyDict_SetItemString(functions_.get(), def.ml_name, function.get());
    }
  }
  void TearDown() override { world = nullptr; }

  // Runs `main` (an async def) with the functions as `f`; returns repr(result).
  std::string run_main(const std::string& main) {
    // wait_for bounds each program at 20 seconds, so a future left pending turns into an error
    // instead of a hung test.
    Ref result = Ref::steal(testing::run("import asyncio\nf = obj\n" + main +
                                             "result = repr(asyncio.run("
                                             "asyncio.wait_for(main(), 20)))\n",
                                         functions_.get()));
    // A failed script returns its Python error text, so the mismatch shows in the assertion.
    if (!result) return "error: " + testing::take_error();
    return PyUnicode_AsUTF8(result.get());
  }

  World world_;
  Ref functions_;
};

TEST_F(AwaitableTest, StreamDeliversThroughCancellationsAndEnds) {
  // Odd rounds yield once before cancelling, so the wait has really started; even rounds cancel
  // first. Each item sent after a cancel must still reach the next anext, in order. After close,
  // two more anext calls must each raise StopAsyncIteration. The result is True, or the list
  // itself when it differs.
  EXPECT_EQ(run_main(R"(
async def main():
    out = []
    f["send"]("a")
    out.append(await f["anext"]())
    for i in range(40):
        pending = f["anext"]()
        if i % 2:
            await asyncio.sleep(0)
        pending.cancel()
        f["send"](str(i))  # may reach the cancelled wait: it must come back
        out.append(await f["anext"]())
    f["close"]()
    for _ in range(2):
        try:
            await f["anext"]()
        except StopAsyncIteration:
            out.append("end")
    return out == ["a"] + [str(i) for i in range(40)] + ["end", "end"] or out
)"),
            "True");
}

TEST_F(AwaitableTest, JoinedFollowsTheWatch) {
  // Joined is sent before the await, so wait_joined resolves at its first read.
  world_.join_sender->send(Joined{9, "room", "acme"});
  EXPECT_EQ(run_main(R"(
async def main():
    return await f["joined"]()
)"),
            "(9, 'room', 'acme')");

  // Back to pending, so the next joined() waits; dropping the sender then makes async_changed
  // report no change, and wait_joined fails with room_closed.
  world_.join_sender->send(JoinPending{});
  world_.join_receiver->get_and_update();
  EXPECT_EQ(run_main(R"(
async def main():
    waiter = f["joined"]()
    await asyncio.sleep(0.01)
    f["drop_join_sender"]()
    try:
        await waiter
    except Exception as e:
        return type(e).__name__, str(e)
)"),
            "('PyKavoError', 'room has been closed')");
}

TEST_F(AwaitableTest, FatalErrorInConverterReachesTheFuture) {
  EXPECT_EQ(run_main(R"(
async def main():
    try:
        await f["fatal_converter"]()
    except Exception as e:
        return type(e).__name__, str(e)
)"),
            "('NativeTaskPanic', 'native task failed: poisoned lock')");
}

}  // namespace
}  // namespace kavo::py::bridge
