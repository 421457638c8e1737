// One waiting item per input, taken in a fair order: the merge point of a
// session's room stream, datagrams and accepted streams.
//
// Each input's reader puts at most one item (or its end) into its slot and
// reads nothing more until the item is taken; the next unread item stays
// queued where it came from (the QUIC connection keeps datagrams, the stream
// keeps its bytes). The consumer takes from the first filled slot at a start
// it draws at random, going round cyclically, so a busy input cannot starve
// the others and an item that lost a round is still there for the next one:
// nothing is read and then thrown away.
//
// Plain data: the owner serialises access (one executor).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

namespace varn::webtransport {

// The sequence is over: an input ended (or failed) and its end was taken.
struct SlotsEnded {
  friend bool operator==(const SlotsEnded&, const SlotsEnded&) = default;
};
// No input has anything yet.
struct SlotsEmpty {
  friend bool operator==(const SlotsEmpty&, const SlotsEmpty&) = default;
};

template <class Item, size_t N>
class FairSlots {
 public:
  using Taken = std::variant<Item, SlotsEmpty, SlotsEnded>;

  // Whether input `input` may put an item: its slot is empty and it has not
  // ended, and the sequence is not over.
  bool can_put(size_t input) const {
    assert(input < N);
    return !ended_ && !slots_[input].has_value() && !input_ended_[input];
  }

  // Puts an item into an empty slot (can_put must hold).
  void put(size_t input, Item item) {
    assert(can_put(input));
    slots_[input].emplace(std::move(item));
  }

  // Input `input` has no more items. When its turn comes the sequence ends.
  void end(size_t input) {
    assert(input < N);
    input_ended_[input] = true;
  }

  // Something can be taken: an item or an end.
  bool ready() const {
    if (ended_) return true;
    for (size_t i = 0; i < N; ++i) {
      if (slots_[i].has_value() || input_ended_[i]) return true;
    }
    return false;
  }

  // Looks at the inputs from `start` (below N) round in cyclic order and
  // takes the first item or end found. Taking an end ends the sequence for
  // good; every later take returns SlotsEnded, items still waiting are
  // dropped with it.
  Taken take(size_t start) {
    assert(start < N);
    if (ended_) return SlotsEnded{};
    for (size_t step = 0; step < N; ++step) {
      size_t i = (start + step) % N;
      if (slots_[i].has_value()) {
        Item item = std::move(*slots_[i]);
        slots_[i].reset();
        return item;
      }
      if (input_ended_[i]) {
        ended_ = true;
        slots_ = {};
        return SlotsEnded{};
      }
    }
    return SlotsEmpty{};
  }

  // Ends the sequence now, dropping whatever waits (the consumer refused an
  // item that makes the whole sequence invalid).
  void close() {
    ended_ = true;
    slots_ = {};
  }

  bool ended() const { return ended_; }

 private:
  std::array<std::optional<Item>, N> slots_{};
  std::array<bool, N> input_ended_{};
  bool ended_ = false;
};

}  // namespace varn::webtransport
