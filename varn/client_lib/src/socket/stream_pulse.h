// What an incoming socket stream's reader shows of the stream to the rules
// that judge streams while the connection's slots run short: when it last
// brought bytes, whether it holds part of a message, and whether it waits
// at the room's unread budget. A stream that waits there while the program
// leaves messages unread is held back by the program, not idle: its sender
// may be sending. Waiting behind the senders' own half messages is no such
// excuse, or a member could park streams there by sending them.
//
// Written by the reader, read by its socket's rules; pool thread only.
#pragma once

#include <chrono>

namespace varn::client {

class StreamPulse {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StreamPulse(Clock::time_point arrived) : last_brought_(arrived) {}

  // --- the reader ---
  void brought(Clock::time_point now) { last_brought_ = now; }
  void set_in_message(bool in_message) { in_message_ = in_message; }
  void set_at_budget(bool at_budget) { at_budget_ = at_budget; }

  // --- the rules ---
  bool in_message() const { return in_message_; }
  // When the stream was last heard from: `now` while it waits at the
  // budget and `program_leaves_unread`.
  Clock::time_point last_heard(Clock::time_point now, bool program_leaves_unread) const {
    return at_budget_ && program_leaves_unread ? now : last_brought_;
  }

 private:
  Clock::time_point last_brought_;
  bool in_message_ = false;
  bool at_budget_ = false;
};

}  // namespace varn::client
