// The work list behind the writers that turn a value tree into text without
// recursion, so that no depth of nesting a peer sends can overflow the stack.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace varn::text {

// What is still to write of a tree: nodes, whose text the caller writes, and
// literal texts (brackets, separators) between them. The caller's loop takes
// the next node, writes its text and, for a container, writes the opening
// bracket and queues the items:
//
//   TreeText<const Value*> tree(&root);
//   while (const auto node = tree.next(out)) {
//     ... scalar: append its text to out
//     ... array:  out += '['; tree.queue_items(n, ",", "]", [&](size_t k) {
//                   return std::array{tree.node(&items[k])}; });
//   }
//
// Node is a small value (a pointer, or a pointer with a flag).
template <class Node>
class TreeText {
 public:
  // One queued piece: literal text, or a node when `text` is null.
  struct Piece {
    Node node{};
    const char* text = nullptr;
  };

  explicit TreeText(Node root) : work_{node(root)} {}

  static Piece node(Node n) { return {n, nullptr}; }
  static Piece text(const char* literal) { return {Node{}, literal}; }

  // Appends the literal texts queued before the next node to `out` and
  // returns that node; none once the whole tree is written.
  std::optional<Node> next(std::string& out) {
    while (!work_.empty()) {
      const Piece piece = work_.back();
      work_.pop_back();
      if (piece.text == nullptr) return piece.node;
      out += piece.text;
    }
    return std::nullopt;
  }

  // Queues `count` items to be written next, `separator` between them, then
  // `close`. `item_pieces(k)` gives item k's pieces in writing order (an
  // array of Piece), e.g. a key node, a colon text and a value node.
  template <class ItemPieces>
  void queue_items(size_t count, const char* separator, const char* close,
                   ItemPieces&& item_pieces) {
    work_.push_back(text(close));
    for (size_t k = count; k-- > 0;) {
      const auto pieces = item_pieces(k);
      for (auto p = std::rbegin(pieces); p != std::rend(pieces); ++p) work_.push_back(*p);
      if (k > 0) work_.push_back(text(separator));
    }
  }

 private:
  std::vector<Piece> work_;  // the next piece last
};

}  // namespace varn::text
