/*
 * Reads a MessagePack event (a map whose first key is the event's UTF-8 name and whose value is
 * the payload map) as offsets into its bytes. It notes where the first value of each payload key
 * named for that event lies, and the first such key seen twice. parse must come first. The
 * accessors then decode a noted span, and with_value and with_field build a new one-entry event
 * from the original bytes, replacing a value or appending a field. Every key passed to field or
 * with_field must be one that keys_of named at parse.
 */
#include "varn/client_lib/src/room/event_bytes.h"

#include <cassert>

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/cursor.h"
#include "varn/common/src/msgpack/value_scan.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::client {
namespace {

using msgpack::MarkerKind;
using msgpack::MsgpackCursor;

// The levels above a payload field's value: the event map and the payload.
constexpr uint32_t kLevelsAboveField = 2;
// The header of every event the room writes: its first entry alone.
constexpr uint8_t kOneEntryMap = msgpack::marker::kFixmapFirst + 1;

// Reads a str value at `in`: its bytes, UTF-8 or not (the cursor then
// stands after it), or none for any other value (the cursor anywhere).
std::optional<std::string_view> read_str(MsgpackCursor& in) {
  // Any read failure leaves the cursor wherever it stopped, so callers that fail give up on the
  // cursor.
  auto head = in.read_head();
  if (!head || head->kind != MarkerKind::kStr) return std::nullopt;
  // take fails when fewer than n bytes remain, so a str that claims more bytes than the buffer
  // holds reads as none.
  auto data = in.take(head->n);
  if (!data) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
}

// Reads a value at `in` as read_str does, when it is UTF-8 text.
std::optional<std::string_view> read_text(MsgpackCursor& in) {
  auto text = read_str(in);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return text;
}

// Encoded apart so that with_field can splice in a header whose width may differ from the
// original's: a payload of 15 entries grows from a one-byte fixmap header to a three-byte map16
// header.
std::vector<uint8_t> map_header(uint64_t count) {
  std::vector<uint8_t> header;
  msgpack::MsgpackWriter(header).write_map_header(count);
  return header;
}

}  // namespace

std::optional<EventBytes> EventBytes::parse(std::span<const uint8_t> bytes, KeysOf keys_of) {
  EventBytes event(bytes);
  MsgpackCursor in(bytes);
  auto outer = in.read_head();
  // Entries after the first are counted in entries_ but never read; payload_end_ marks the end of
  // the first entry, and every rebuilt event keeps only that entry.
  if (!outer || outer->kind != MarkerKind::kMap || outer->n == 0) return std::nullopt;
  event.entries_ = outer->n;
  event.first_key_ = in.position();
  auto name = read_text(in);
  if (!name) return std::nullopt;
  event.name_ = *name;
  // Without keys_of, keys_ stays empty and no fields are noted.
  if (keys_of) event.keys_ = keys_of(*name);
  // The number of keys a reader may name is bounded by kMaxEventKeys, and this is checked only in
  // debug builds.
  assert(event.keys_.size() <= kMaxEventKeys);
  event.payload_header_ = in.position();
  auto payload = in.read_head();
  if (!payload || payload->kind != MarkerKind::kMap) return std::nullopt;
  // The payload's entries begin here, just after its header; with_field copies from this point so
  // that it can write a new header in place of the old one.
  event.payload_entries_ = in.position();
  event.payload_count_ = payload->n;
  // read_entries leaves the cursor at the end of the payload, which is what payload_end_ records.
  if (!event.read_entries(in)) return std::nullopt;
  event.payload_end_ = in.position();
  return event;
}

bool EventBytes::read_entries(MsgpackCursor& in) {
  // The cursor already stands past the payload header, so it is rewound to that header and the
  // whole map is skipped in one step.
  if (keys_.empty()) {
    // Nothing to note: the payload is passed as one value.
    in = MsgpackCursor(bytes_, payload_header_);
    return static_cast<bool>(in.skip_value());
  }
  for (uint64_t k = 0; k < payload_count_; ++k) {
    // A copy of the cursor at the key, because the key is read again as text only after its
    // value's span is known.
    MsgpackCursor key = in;
    if (!in.skip_value()) return false;
    const size_t value = in.position();
    if (!in.skip_value()) return false;
    // Keys asked for are ASCII text, so bytes equal to one are that text
    // in UTF-8: no other key needs its text checked.
    auto text = read_str(key);
    for (size_t n = 0; n < keys_.size() && text; ++n) {
      if (keys_[n] != *text) continue;
      // Only the first occurrence of a key is kept. For payload {"a":1,"a":2} with key "a", the
      // field spans 1 and repeated_ becomes "a"; repeated_ keeps only the first key found
      // repeated.
      if (!fields_[n]) {
        fields_[n] = ValueSpan{value, in.position() - value};
      } else if (!repeated_) {
        repeated_ = keys_[n];
      }
    }
  }
  return true;
}

// A linear search over at most kMaxEventKeys names. An unnamed key fails the assertion in debug
// builds and yields none otherwise.
std::optional<size_t> EventBytes::key_index(std::string_view key) const {
  for (size_t n = 0; n < keys_.size(); ++n) {
    if (keys_[n] == key) return n;
  }
  assert(!"a key the event's reader did not name at parse");
  return std::nullopt;
}

// An empty span at payload_end_ replaces nothing, so this copies the first entry unchanged under a
// one-entry map header.
std::vector<uint8_t> EventBytes::first_entry() const {
  return with_value({payload_end_, 0}, {}, {});
}

std::optional<ValueSpan> EventBytes::field(std::string_view key) const {
  auto index = key_index(key);
  return index ? fields_[*index] : std::nullopt;
}

// Accepts a uint, or an int that is not negative: int 5 gives 5 and int -1 gives none.
std::optional<uint64_t> EventBytes::uint_at(ValueSpan at) const {
  auto head = MsgpackCursor(bytes_, at.offset).read_head();
  if (!head) return std::nullopt;
  if (head->kind == MarkerKind::kUint) return head->n;
  if (head->kind != MarkerKind::kInt || head->signed_n() < 0) return std::nullopt;
  return static_cast<uint64_t>(head->signed_n());
}

std::optional<std::string_view> EventBytes::text_at(ValueSpan at) const {
  MsgpackCursor in(bytes_, at.offset);
  return read_text(in);
}

std::optional<std::span<const uint8_t>> EventBytes::binary_at(ValueSpan at) const {
  MsgpackCursor in(bytes_, at.offset);
  auto head = in.read_head();
  if (!head || head->kind != MarkerKind::kBin) return std::nullopt;
  auto data = in.take(head->n);
  if (!data) return std::nullopt;
  return *data;
}

// The never-used marker counts as nil here as well.
bool EventBytes::nil_at(ValueSpan at) const {
  auto head = MsgpackCursor(bytes_, at.offset).read_head();
  return head && (head->kind == MarkerKind::kNil || head->kind == MarkerKind::kNeverUsed);
}

// at must lie inside the first entry. The payload header is copied unchanged, so the replacement
// must be exactly one value (head plus data) to keep the entry count right.
std::vector<uint8_t> EventBytes::with_value(ValueSpan at, std::span<const uint8_t> head,
                                            std::span<const uint8_t> data) const {
  const auto begin = bytes_.begin();
  std::vector<uint8_t> out;
  out.reserve(1 + payload_end_ - first_key_ - at.length + head.size() + data.size());
  out.push_back(kOneEntryMap);
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(first_key_),
             begin + static_cast<ptrdiff_t>(at.offset));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(at.offset + at.length),
             begin + static_cast<ptrdiff_t>(payload_end_));
  return out;
}

std::vector<uint8_t> EventBytes::with_field(std::string_view key, std::span<const uint8_t> head,
                                            std::span<const uint8_t> data) const {
  // Called only for its debug assertion that the key was named at parse.
  [[maybe_unused]] auto listed = key_index(key);
  // One more than before, because the new entry is appended after all the existing ones.
  const std::vector<uint8_t> header = map_header(payload_count_ + 1);
  std::vector<uint8_t> entry_key;
  msgpack::MsgpackWriter(entry_key).write_str(key);
  const auto begin = bytes_.begin();
  std::vector<uint8_t> out;
  out.reserve(1 + payload_end_ - first_key_ + header.size() + entry_key.size() + head.size() +
              data.size());
  out.push_back(kOneEntryMap);
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(first_key_),
             begin + static_cast<ptrdiff_t>(payload_header_));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(payload_entries_),
             begin + static_cast<ptrdiff_t>(payload_end_));
  out.insert(out.end(), entry_key.begin(), entry_key.end());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The depth allowance leaves room for the event map and payload above a field. The returned header
// is empty only when bytes hold exactly one value within that depth (and, for kJsonValue, one with
// a JSON form), so it can be embedded as it is; otherwise the bytes must travel as a bin.
std::vector<uint8_t> bin_header_unless_value(std::span<const uint8_t> bytes, Embedding rule) {
  auto scan = msgpack::scan_msgpack_value(bytes, msgpack::kMsgValueMaxLevels - kLevelsAboveField);
  std::vector<uint8_t> head;
  if (!scan || scan->length != bytes.size() ||
      (rule == Embedding::kJsonValue && !scan->json_form)) {
    msgpack::MsgpackWriter(head).write_bin_header(bytes.size());
  }
  return head;
}

}  // namespace varn::client
