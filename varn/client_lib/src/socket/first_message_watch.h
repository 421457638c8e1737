// Watches an incoming socket stream until its first message is whole.
//
// A socket shows itself to the program only with its first message, so a
// stream that brings its hello and then nothing, or half a message, leaves
// the program nothing to read, close or let go of, while it holds one of
// the connection's stream slots; a few members could hold them all that
// way. So every kFirstMessageLook (the time a stream's head may take) the
// watch looks at what the stream brought since the last look: while the
// connection's socket streams are crowded (MemberLedger::streams_crowded),
// a stream that brought fewer than kFirstMessageLeastBytes of its first
// message has stalled, and its caller stops it. A stream whose reader the
// program held back meanwhile (it waited at the room's unread budget while
// messages the program had not taken were waiting) is not judged at that
// look, nor is any stream while the streams are not crowded; a sender that
// keeps sending, however large its first message, is never cut. A wait
// behind the senders' own half messages holds nothing back: a member who
// fills the budget with halves would park her streams unjudged.
//
//   auto watch = std::make_shared<FirstMessageWatch>(executor);
//   // the reader:
//   watch->read(n);                  // n bytes towards its first message
//   watch->budget_wait_begins();
//   watch->budget_wait_ends(co_await unread->wait_for_room(assembly));
//   watch->end();                    // the first message is whole, or the reader ends
//   // the watcher:
//   while (co_await watch->next_look()) {
//     if (watch->stalled(crowded, unread->program_leaves_unread())) ...stop...
//   }
//
// Pool thread only: one timer per stream, armed once a look.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace varn::client {

inline constexpr std::chrono::seconds kFirstMessageLook{10};
// A byte a second: a stream that stalls, or trickles, falls below it; any
// sender that sends falls far above it.
inline constexpr uint64_t kFirstMessageLeastBytes = 10;

class FirstMessageWatch {
 public:
  explicit FirstMessageWatch(const asio::any_io_executor& executor) : timer_(executor) {}
  FirstMessageWatch(const FirstMessageWatch&) = delete;
  FirstMessageWatch& operator=(const FirstMessageWatch&) = delete;

  // --- the reader ---
  void read(uint64_t bytes) { read_ += bytes; }
  // Around each wait at the room's unread budget: begins before it, ends
  // with what the wait returned (whether the program held it back).
  void budget_wait_begins() { at_budget_ = true; }
  void budget_wait_ends(bool waited) {
    at_budget_ = false;
    held_back_ = held_back_ || waited;
  }
  // The first message is whole, or the reader ends: the watch ends at once.
  void end();
  bool ended() const { return ended_; }

  // --- the watcher ---
  // Waits kFirstMessageLook; false (at once) once the watch has ended.
  asio::awaitable<bool> next_look();
  // At a look: whether the stream stalled since the previous one, while
  // the socket streams are `crowded`; a reader waiting at the budget now is
  // held back while the `program_leaves_unread`. Starts the next.
  bool stalled(bool crowded, bool program_leaves_unread);

 private:
  asio::steady_timer timer_;
  uint64_t read_ = 0;       // since the last look
  bool held_back_ = false;  // since the last look
  bool at_budget_ = false;
  bool ended_ = false;
};

}  // namespace varn::client
