#include "python/bridge/bodies.h"

namespace kavo::py::bridge {

asio::awaitable<varn::Result<Joined, VoiceError>> wait_joined(
    varn::runtime::WatchReceiver<JoinState> watch, RoomReleased released, bool closing) {
  for (;;) {
    JoinState state = watch.get_and_update();
    if (auto* joined = std::get_if<Joined>(&state); joined && !closing) {
      co_return std::move(*joined);
    }
    if (auto* failed = std::get_if<JoinFailed>(&state)) {
      // "failed to join room" alone would read as a refused join to a
      // program that awaits joined() after closing a joined room.
      if (failed->had_joined) failed->text += "; the room had been joined before it closed";
      co_return varn::Fail(VoiceError::join_failed(std::move(failed->text)));
    }
    bool changed = co_await watch.async_changed(asio::use_awaitable);
    if (!changed) {
      if (released && released->load()) {
        co_return varn::Fail(VoiceError::room_closed("the room object was released"));
      }
      co_return varn::Fail(VoiceError::room_closed());
    }
  }
}

asio::awaitable<std::monostate> ready_now() {
  co_return std::monostate{};
}

asio::awaitable<bool> pool_aexit() {
  co_return false;
}

}  // namespace kavo::py::bridge
