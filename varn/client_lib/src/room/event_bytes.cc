#include "varn/client_lib/src/room/event_bytes.h"

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/marker.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/msgpack/value_scan.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn::client {
namespace {

using msgpack::MarkerKind;

// The levels above a payload field's value: the event map and the payload.
constexpr uint32_t kLevelsAboveField = 2;

// A marker and the value or length it carries; `data` is where a str's,
// bin's or container's contents begin.
struct Head {
  MarkerKind kind = MarkerKind::kNil;
  uint8_t width = 0;
  uint64_t n = 0;
  size_t data = 0;
};

std::optional<Head> head_at(std::span<const uint8_t> bytes, size_t at) {
  if (at >= bytes.size()) return std::nullopt;
  const auto& info = msgpack::marker_info(bytes[at]);
  Head head{info.kind, info.width, info.inline_value, at + 1};
  if (info.width > 0) {
    if (info.width > bytes.size() - head.data) return std::nullopt;
    head.n = msgpack::read_big_endian(bytes.data() + head.data, info.width);
    head.data += info.width;
  }
  return head;
}

std::optional<ValueSpan> value_at(std::span<const uint8_t> bytes, size_t at) {
  size_t end = at;
  if (msgpack::skip_msgpack_value(bytes, end) != msgpack::SkipStatus::kDone) return std::nullopt;
  return ValueSpan{at, end - at};
}

// The text of a str value that is UTF-8.
std::optional<std::string_view> text_of(std::span<const uint8_t> bytes, const Head& head) {
  if (head.kind != MarkerKind::kStr || head.n > bytes.size() - head.data) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + head.data),
                        static_cast<size_t>(head.n));
  if (!text::is_utf8(text)) return std::nullopt;
  return text;
}

std::vector<uint8_t> map_header(uint64_t count) {
  std::vector<uint8_t> header;
  msgpack::MsgpackWriter(header).write_map_header(count);
  return header;
}

}  // namespace

std::optional<EventBytes> EventBytes::parse(std::span<const uint8_t> bytes) {
  EventBytes event(bytes);
  auto outer = head_at(bytes, 0);
  if (!outer || outer->kind != MarkerKind::kMap || outer->n == 0) return std::nullopt;
  auto name_head = head_at(bytes, outer->data);
  if (!name_head) return std::nullopt;
  auto name = text_of(bytes, *name_head);
  if (!name) return std::nullopt;
  event.name_ = *name;
  event.payload_header_ = name_head->data + name->size();
  auto payload = head_at(bytes, event.payload_header_);
  if (!payload || payload->kind != MarkerKind::kMap) return std::nullopt;
  auto whole = value_at(bytes, event.payload_header_);
  if (!whole) return std::nullopt;
  event.payload_entries_ = payload->data;
  event.payload_end_ = whole->offset + whole->length;
  event.payload_count_ = payload->n;
  return event;
}

std::optional<ValueSpan> EventBytes::field(std::string_view key) const {
  size_t at = payload_entries_;
  for (uint64_t k = 0; k < payload_count_; ++k) {
    auto key_head = head_at(bytes_, at);
    auto key_span = value_at(bytes_, at);
    if (!key_head || !key_span) return std::nullopt;
    auto value = value_at(bytes_, key_span->offset + key_span->length);
    if (!value) return std::nullopt;
    if (text_of(bytes_, *key_head) == key) return value;
    at = value->offset + value->length;
  }
  return std::nullopt;
}

std::optional<uint64_t> EventBytes::uint_at(ValueSpan at) const {
  auto head = head_at(bytes_, at.offset);
  if (!head) return std::nullopt;
  if (head->kind == MarkerKind::kUint) return head->n;
  if (head->kind != MarkerKind::kInt) return std::nullopt;
  const int64_t value = msgpack::signed_value(head->n, head->width);
  if (value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::optional<std::string_view> EventBytes::text_at(ValueSpan at) const {
  auto head = head_at(bytes_, at.offset);
  if (!head) return std::nullopt;
  return text_of(bytes_, *head);
}

std::optional<std::span<const uint8_t>> EventBytes::binary_at(ValueSpan at) const {
  auto head = head_at(bytes_, at.offset);
  if (!head || head->kind != MarkerKind::kBin || head->n > bytes_.size() - head->data) {
    return std::nullopt;
  }
  return bytes_.subspan(head->data, static_cast<size_t>(head->n));
}

bool EventBytes::nil_at(ValueSpan at) const {
  auto head = head_at(bytes_, at.offset);
  return head && (head->kind == MarkerKind::kNil || head->kind == MarkerKind::kNeverUsed);
}

std::vector<uint8_t> EventBytes::with_value(ValueSpan at, std::span<const uint8_t> head,
                                            std::span<const uint8_t> data) const {
  std::vector<uint8_t> out;
  out.reserve(bytes_.size() - at.length + head.size() + data.size());
  out.insert(out.end(), bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(at.offset));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), bytes_.begin() + static_cast<ptrdiff_t>(at.offset + at.length),
             bytes_.end());
  return out;
}

std::vector<uint8_t> EventBytes::with_field(std::string_view key, std::span<const uint8_t> head,
                                            std::span<const uint8_t> data) const {
  const std::vector<uint8_t> header = map_header(payload_count_ + 1);
  std::vector<uint8_t> entry_key;
  msgpack::MsgpackWriter(entry_key).write_str(key);
  const auto begin = bytes_.begin();
  std::vector<uint8_t> out;
  out.reserve(bytes_.size() + header.size() + entry_key.size() + head.size() + data.size());
  out.insert(out.end(), begin, begin + static_cast<ptrdiff_t>(payload_header_));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(payload_entries_),
             begin + static_cast<ptrdiff_t>(payload_end_));
  out.insert(out.end(), entry_key.begin(), entry_key.end());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), begin + static_cast<ptrdiff_t>(payload_end_), bytes_.end());
  return out;
}

std::vector<uint8_t> embedding_head(std::span<const uint8_t> bytes, Embedding rule) {
  auto scan = msgpack::scan_msgpack_value(bytes, msgpack::kMsgValueMaxLevels - kLevelsAboveField);
  std::vector<uint8_t> head;
  if (!scan || scan->length != bytes.size() ||
      (rule == Embedding::kJsonValue && !scan->json_form)) {
    msgpack::MsgpackWriter(head).write_bin_header(bytes.size());
  }
  return head;
}

}  // namespace varn::client
