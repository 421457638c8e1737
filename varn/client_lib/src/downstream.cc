/*
 * Calls the handler outside the lock on a copy taken under it; release moves the handler into a
 * local destroyed only after the lock is dropped.
 */
#include "varn/client_lib/src/downstream.h"

namespace varn::client {

void Downstream::deliver(RoomEvent event) {
  std::shared_ptr<RoomEventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler->handle(std::move(event));
}

void Downstream::release() {
  std::shared_ptr<RoomEventHandler> released;
  std::lock_guard lock(mutex_);
  released = std::move(handler_);
}

}  // namespace varn::client
