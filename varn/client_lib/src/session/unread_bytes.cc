#include "varn/client_lib/src/session/unread_bytes.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <utility>

#include "varn/client_lib/src/ground/pool_runtime.h"

namespace varn::client {

UnreadBytes::Assembly::Assembly(std::shared_ptr<UnreadBytes> owner, uint32_t peer_id)
    : owner_(std::move(owner)), peer_id_(peer_id) {
  std::lock_guard lock(owner_->mutex_);
  ++owner_->peers_[peer_id_].readers;
}

UnreadBytes::Assembly::~Assembly() {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->assembling_ -= bytes_;
    set_bytes_locked(0);
    if (--owner_->readers_of_locked(peer_id_).readers == 0) owner_->peers_.erase(peer_id_);
    std::erase_if(owner_->waiters_, [&](const Waiter& waiter) { return waiter.reader == this; });
    woken = owner_->take_ready_locked();
  }
  owner_->wake(std::move(woken));
}

void UnreadBytes::Assembly::grow(uint64_t bytes) {
  std::lock_guard lock(owner_->mutex_);
  owner_->assembling_ += bytes;
  set_bytes_locked(bytes_ + bytes);
}

void UnreadBytes::Assembly::set_bytes_locked(uint64_t bytes) {
  const bool had_part = bytes_ > 0;
  bytes_ = bytes;
  if (had_part == (bytes > 0)) return;
  PeerReaders& readers = owner_->readers_of_locked(peer_id_);
  if (bytes > 0) {
    ++readers.with_part;
    return;
  }
  --readers.with_part;
  if (readers.leader == this) readers.leader = nullptr;
}

std::shared_ptr<UnreadBytes::Share> UnreadBytes::Assembly::take() {
  uint64_t charged = 0;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->assembling_ -= bytes_;
    charged = bytes_ + kUnreadMessageOverheadBytes;
    owner_->unread_ += charged;
    // Something waits for the program now: nobody else can lead yet.
    set_bytes_locked(0);
  }
  return std::make_shared<Share>(owner_, charged);
}

void UnreadBytes::Assembly::stop() {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(owner_->mutex_);
    if (stopped_) return;
    stopped_ = true;
    owner_->assembling_ -= bytes_;
    set_bytes_locked(0);
    // Its own waits end, and what its bytes and lead held back may go.
    woken = owner_->take_ready_locked();
  }
  owner_->wake(std::move(woken));
}

bool UnreadBytes::Assembly::stopped() const {
  std::lock_guard lock(owner_->mutex_);
  return stopped_;
}

std::shared_ptr<UnreadBytes::Share> UnreadBytes::add(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    unread_ += bytes;
  }
  return std::make_shared<Share>(shared_from_this(), bytes);
}

uint64_t UnreadBytes::count() const {
  std::lock_guard lock(mutex_);
  return unread_ + assembling_;
}

bool UnreadBytes::has_room(uint64_t bytes) const {
  std::lock_guard lock(mutex_);
  uint64_t waiting = unread_ + assembling_;
  return waiting == 0 || waiting + bytes < limit_;
}

bool UnreadBytes::may_deliver() const {
  std::lock_guard lock(mutex_);
  return unread_ + assembling_ < limit_ || unread_ == 0;
}

bool UnreadBytes::program_leaves_unread() const {
  std::lock_guard lock(mutex_);
  return unread_ != 0;
}

bool UnreadBytes::behind() const {
  std::lock_guard lock(mutex_);
  return delivery_waited_ || (unread_ + assembling_ >= limit_ && unread_ != 0);
}

UnreadBytes::PeerReaders& UnreadBytes::readers_of_locked(uint32_t peer_id) {
  auto found = peers_.find(peer_id);
  assert(found != peers_.end());  // kept while the peer has an assembly
  return found->second;
}

bool UnreadBytes::may_go_locked(const Assembly* reader, bool delivering) {
  if (reader != nullptr && reader->stopped_) return true;
  if (unread_ + assembling_ < limit_) return true;
  if (unread_ != 0) return false;
  if (delivering) return true;  // delivering makes something unread
  PeerReaders& readers = readers_of_locked(reader->peer_id_);
  // One with nothing of a message goes on only for a peer none of whose
  // messages is half read: else it would start a new one before those
  // complete, or (its stream idle between messages) wait on the network
  // while they hang.
  if (reader->bytes_ == 0) return readers.with_part == 0;
  // The first of the peer's waiting readers with part of a message leads
  // until the message is whole.
  if (readers.leader == nullptr) readers.leader = reader;
  return readers.leader == reader;
}

asio::awaitable<bool> UnreadBytes::wait_for_room(Assembly& reader) {
  assert(reader.owner_.get() == this);
  return wait(&reader, false);
}

asio::awaitable<bool> UnreadBytes::wait_to_deliver() {
  return wait(nullptr, true);
}

asio::awaitable<bool> UnreadBytes::wait_to_deliver(Assembly& reader) {
  assert(reader.owner_.get() == this);
  return wait(&reader, true);
}

asio::awaitable<bool> UnreadBytes::wait(const Assembly* reader, bool delivering) {
  auto executor = co_await asio::this_coro::executor;
  for (bool held_back = false;;) {
    auto wake =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (may_go_locked(reader, delivering)) co_return held_back;
      held_back = held_back || unread_ != 0;
      if (delivering) delivery_waited_ = true;
      waiters_.push_back(Waiter{wake, reader, delivering});
    }
    // Cancelled when the waiter may go: look again.
    std::error_code cancelled;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

void UnreadBytes::release(uint64_t bytes) {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    assert(unread_ >= bytes);
    unread_ -= bytes;
    if (unread_ + assembling_ == 0) delivery_waited_ = false;
    woken = take_ready_locked();
  }
  wake(std::move(woken));
}

std::vector<std::weak_ptr<asio::steady_timer>> UnreadBytes::take_ready_locked() {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  std::erase_if(waiters_, [&](const Waiter& waiter) {
    if (!may_go_locked(waiter.reader, waiter.delivering)) return false;
    woken.push_back(waiter.wake);
    return true;
  });
  return woken;
}

void UnreadBytes::wake(std::vector<std::weak_ptr<asio::steady_timer>> woken) {
  if (woken.empty()) return;
  // A runtime that is gone has dropped its waiting readers already.
  if (auto runtime = runtime_.lock()) {
    runtime->post([woken = std::move(woken)] {
      for (const auto& wake : woken) {
        if (auto timer = wake.lock()) timer->cancel();
      }
    });
  }
}

}  // namespace varn::client
