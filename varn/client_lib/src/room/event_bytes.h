// Reading the few fields of a server event the room acts on straight from
// the event's MessagePack bytes, and writing the event again with some of
// its values replaced, without a tree of its values: an event costs its
// bytes, whatever its shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn/common/src/msgpack/cursor.h"

namespace varn::client {

// Where one value lies within the event's bytes.
struct ValueSpan {
  size_t offset = 0;
  size_t length = 0;
};

// The most payload keys a reader of one event may ask for.
inline constexpr size_t kMaxEventKeys = 3;

// An event, {"Name": {...}, ...}: a map whose first entry has a UTF-8 text
// key and a map payload. Only that first entry decides what the event is,
// and only it is ever written again: the program gets the event the room
// read, never an entry the room did not look at.
//
// The payload keys a reader may ask for are named as the event is parsed,
// and the one walk over its entries that finds where the payload ends
// finds them too: a field costs no walk of its own, and whether a key
// repeats is known before anything reads it.
class EventBytes {
 public:
  // The payload keys a reader of the event named `name` may ask for: at
  // most kMaxEventKeys, in storage that outlives the view, each ASCII text.
  using KeysOf = std::span<const std::string_view> (*)(std::string_view name);

  // The event in `bytes`, which must be exactly one value (the frame
  // decoder and scan_msgpack_value make sure of it) and outlive the view;
  // none when the value is no event. `keys_of` names the keys `field` and
  // `with_field` may take (none when null).
  static std::optional<EventBytes> parse(std::span<const uint8_t> bytes, KeysOf keys_of = nullptr);

  std::string_view name() const { return name_; }
  // Whether the event map has entries after the first.
  bool has_further_entries() const { return entries_ > 1; }
  // The event map with its first entry alone.
  std::vector<uint8_t> first_entry() const;

  // The value of the payload's first entry whose key is the text `key`,
  // which must be one of the keys named at parse (debug builds stop on
  // any other; release builds find nothing for it).
  std::optional<ValueSpan> field(std::string_view key) const;
  // The first of the keys named at parse, in the payload's order, that is
  // the text key of a second entry, or none. A reader of `field` takes the
  // first entry and the program's dict the last, so the room acts on no
  // event that repeats a key it reads.
  std::optional<std::string_view> repeated_key() const { return repeated_; }

  // The value at `at` as a number >= 0, whatever its integer marker.
  std::optional<uint64_t> uint_at(ValueSpan at) const;
  // The value at `at` as text, when it is a UTF-8 str.
  std::optional<std::string_view> text_at(ValueSpan at) const;
  // The data of the value at `at`, when it is a bin.
  std::optional<std::span<const uint8_t>> binary_at(ValueSpan at) const;
  bool nil_at(ValueSpan at) const;

  // The event's first entry with the value at `at` replaced by the bytes of
  // `head` followed by those of `data` (together one MessagePack value, such
  // as a bin header and its payload: the payload is copied once, into the
  // event).
  std::vector<uint8_t> with_value(ValueSpan at, std::span<const uint8_t> head,
                                  std::span<const uint8_t> data) const;
  // The event's first entry with one more payload entry after the others:
  // `key` (one of the keys named at parse) to the value of `head` and
  // `data` as above.
  std::vector<uint8_t> with_field(std::string_view key, std::span<const uint8_t> head,
                                  std::span<const uint8_t> data) const;

 private:
  explicit EventBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Walks the payload's entries from `in`, at its first key, to past its
  // last value, noting the fields named at parse; false when they do not
  // all lie in the bytes.
  bool read_entries(msgpack::MsgpackCursor& in);
  // The index of `key` among the keys named at parse (checked in debug
  // builds), or none.
  std::optional<size_t> key_index(std::string_view key) const;

  std::span<const uint8_t> bytes_;
  std::string_view name_;
  uint64_t entries_ = 0;        // of the event map
  size_t first_key_ = 0;        // offset of the event name's header
  size_t payload_header_ = 0;   // offset of the payload map's header
  size_t payload_entries_ = 0;  // offset of its first key
  size_t payload_end_ = 0;      // offset past its last value
  uint64_t payload_count_ = 0;
  std::span<const std::string_view> keys_;                        // named at parse
  std::array<std::optional<ValueSpan>, kMaxEventKeys> fields_{};  // of keys_, by index
  std::optional<std::string_view> repeated_;
};

// What an event's rule for user data and messages needs of the value.
enum class Embedding : uint8_t {
  kAnyValue,   // a server event: one without a JSON form drops the event
  kJsonValue,  // an event the room makes: such a value shows as bytes
};

// User data or a message as it appears in an event: the value the bytes
// encode when they are exactly one MessagePack value that fits in the event
// (a field of the payload is at level 3 of its 1024) and, for kJsonValue,
// has a JSON form; else the bytes as a bin. Returns what goes before the
// bytes: nothing, or the bin's header.
std::vector<uint8_t> bin_header_unless_value(std::span<const uint8_t> bytes,
                                             Embedding rule = Embedding::kAnyValue);

}  // namespace varn::client
