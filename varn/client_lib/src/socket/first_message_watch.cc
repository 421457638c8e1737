#include "varn/client_lib/src/socket/first_message_watch.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace varn::client {

void FirstMessageWatch::end() {
  if (ended_) return;  // the reader ends it at each whole message
  ended_ = true;
  timer_.cancel();
}

asio::awaitable<bool> FirstMessageWatch::next_look() {
  if (ended_) co_return false;
  timer_.expires_after(kFirstMessageLook);
  std::error_code cancelled;  // by end()
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  co_return !ended_;
}

bool FirstMessageWatch::stalled(bool crowded, bool program_leaves_unread) {
  const bool held_back = held_back_ || (at_budget_ && program_leaves_unread);
  const bool stalled = crowded && !held_back && read_ < kFirstMessageLeastBytes;
  read_ = 0;
  held_back_ = false;
  return stalled;
}

}  // namespace varn::client
