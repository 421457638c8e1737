/*
 * Decodes MessagePack bytes into typed values for hand-written readers: each public reader first
 * turns the next marker into a Head through read_head, then checks its kind and range against the
 * target and otherwise builds an error text. Containers draw on one nesting budget held in depth_.
 * read_record spends a unit through enter() and gives it back with leave() only on success, while
 * skip_value and type_error compare depth_ against their own open levels without changing it.
 * Records come as map, array or bin; the bin form reads each byte through a second reader that
 * sees it as a one-byte unsigned integer. read_variant accepts a one-entry map without spending
 * budget and leaves the reader at the payload, which the caller reads next, e.g. with read_record.
 */
#include "varn/common/src/msgpack/reader.h"

#include <cstdio>
#include <limits>
#include <vector>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/text/utf8.h"

namespace varn::msgpack {

using Error = MsgpackDecodeError;

// One decoded marker with its fixed data and length; str, bin and ext
// payloads are not yet consumed.
struct MsgpackReader::Head {
  // kReserved stands for the 0xc1 marker, which every reader refuses with a type-mismatch error.
  enum Type : uint8_t {
    kNil,
    kBool,
    kUint,
    kInt,
    kF32,
    kF64,
    kStr,
    kBin,
    kArray,
    kMap,
    kExt,
    kReserved
  };
  // The default is kNil, so read_head's nil case can leave h untouched.
  Type type = kNil;
  bool boolean = false;
  uint64_t u = 0;  // kUint value
  int64_t i = 0;   // kInt value (signed markers, any sign)
  double f = 0;    // kF32 / kF64 value
  uint64_t n = 0;  // payload bytes (str, bin, ext), elements, entries
  // Application type byte of an ext, consumed right after its length, so only the payload remains
  // unread.
  int8_t ext_type = 0;
};

namespace {

// Passed to type_mismatch so the text reads "wrong msgpack marker Reserved".
constexpr std::string_view kReservedMarkerName = "Reserved";

// A view without copying: it lives only as long as the input frame, so read_text copies it before
// returning.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Prints the decoded number, so the same value reads alike whether an unsigned or a signed marker
// held it.
std::string integer(uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string integer(int64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

}  // namespace

Error MsgpackReader::invalid_type(std::string_view found, std::string_view expecting) {
  return Error::syntax("invalid type: " + std::string(found) + ", expected " +
                       std::string(expecting));
}
Error MsgpackReader::invalid_value(std::string_view found, std::string_view expecting) {
  return Error::syntax("invalid value: " + std::string(found) + ", expected " +
                       std::string(expecting));
}
Error MsgpackReader::invalid_length(size_t length, std::string_view expecting) {
  return Error::syntax("invalid length " + std::to_string(length) + ", expected " +
                       std::string(expecting));
}
Error MsgpackReader::missing_field(std::string_view name) {
  return Error::syntax("missing field `" + std::string(name) + "`");
}
Error MsgpackReader::duplicate_field(std::string_view name) {
  return Error::syntax("duplicate field `" + std::string(name) + "`");
}
// Lists the accepted names by count: "there are no variants", `A`, `A` or `B`, and from three
// names on "one of `A`, `B`, `C`".
Error MsgpackReader::unknown_variant(std::string_view name,
                                     std::span<const MsgpackVariant> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = '`' + std::string(variants[0].name) + '`';
  } else if (variants.size() == 2) {
    expected = '`' + std::string(variants[0].name) + "` or `" + std::string(variants[1].name) + "`";
  } else {
    expected = "one of ";
    for (size_t k = 0; k < variants.size(); ++k) {
      if (k > 0) expected += ", ";
      expected += '`' + std::string(variants[k].name) + '`';
    }
  }
  return Error::syntax("unknown variant `" + std::string(name) + "`, expected " + expected);
}

// Does not move the cursor; read_variant uses it to tell the map form from a bare identifier
// before consuming anything.
Result<uint8_t, Error> MsgpackReader::peek_marker() const {
  if (in_.at_end()) return Fail(Error::marker_read());
  return in_.bytes()[in_.position()];
}

// A failed cursor take, including a length larger than the bytes left, becomes the data-read
// error.
Result<std::span<const uint8_t>, Error> MsgpackReader::take(uint64_t n) {
  auto out = in_.take(n);
  if (!out) return Fail(Error::data_read());
  return *out;
}

// An ext also consumes its type byte here, so callers see only its payload left unread.
Result<MsgpackReader::Head, Error> MsgpackReader::read_head() {
  auto head = in_.read_head();
  if (!head) {
    // Only a missing marker byte gives the marker-read error; any other cursor failure, such as a
    // length cut short, gives the data-read error.
    return Fail(head.error() == MsgpackReadFailure::kMarker ? Error::marker_read()
                                                            : Error::data_read());
  }
  const uint64_t v = head->n;
  Head h;
  switch (head->kind) {
    case MarkerKind::kNil:
      break;
    case MarkerKind::kNeverUsed:
      h.type = Head::kReserved;
      break;
    case MarkerKind::kBool:
      h.type = Head::kBool;
      h.boolean = v != 0;
      break;
    case MarkerKind::kUint:
      h.type = Head::kUint;
      h.u = v;
      break;
    case MarkerKind::kInt: {
      h.type = Head::kInt;
      // The sign is kept in kInt even for non-negative values, so the readers below must accept
      // kInt where the value fits.
      h.i = head->signed_n();
      break;
    }
    case MarkerKind::kFloat32:
      h.type = Head::kF32;
      // Widened into the double field; type_error narrows it back to float before printing.
      h.f = head->float32();
      break;
    case MarkerKind::kFloat64:
      h.type = Head::kF64;
      h.f = head->float64();
      break;
    case MarkerKind::kStr:
    case MarkerKind::kBin:
    case MarkerKind::kArray:
    case MarkerKind::kMap:
      // Counted kinds: payload bytes, elements or entries.
      h.type = head->kind == MarkerKind::kStr     ? Head::kStr
               : head->kind == MarkerKind::kBin   ? Head::kBin
               : head->kind == MarkerKind::kArray ? Head::kArray
                                                  : Head::kMap;
      h.n = v;
      break;
    case MarkerKind::kExt: {
      auto type = take(1);
      if (!type) return Fail(type.error());
      h.type = Head::kExt;
      h.n = v;
      h.ext_type = static_cast<int8_t>((*type)[0]);
      break;
    }
  }
  return h;
}

// Spends one unit but never the last: from 1024 at most 1023 containers enter before depth_
// reaches 1 and the next call fails.
Result<void, Error> MsgpackReader::enter() {
  if (depth_ <= 1) return Fail(Error::depth_limit());
  --depth_;
  return {};
}

// Builds the invalid-type error for a head already read. A str payload is consumed and checked
// first, so invalid UTF-8 reports as a Utf8Error; containers and ext report the depth limit first
// when only one unit remains, as enter() would.
Error MsgpackReader::type_error(const Head& h, std::string_view expecting) {
  switch (h.type) {
    case Head::kNil:
      return invalid_type("unit value", expecting);
    case Head::kBool:
      return invalid_type(h.boolean ? "boolean `true`" : "boolean `false`", expecting);
    case Head::kUint:
      return invalid_type(integer(h.u), expecting);
    case Head::kInt:
      return invalid_type(integer(h.i), expecting);
    case Head::kF32:
      // Narrowed back to float so an f32 prints as the float it was decoded from.
      return invalid_type("floating point `" + json::format_f32(static_cast<float>(h.f)) + "`",
                          expecting);
    case Head::kF64:
      return invalid_type("floating point `" + json::format_f64(h.f) + "`", expecting);
    case Head::kStr: {
      auto data = take(h.n);
      if (!data) return data.error();
      const auto text = as_text(*data);
      if (auto bad = text::check_utf8(text)) return Error::utf8(bad->to_string());
      return invalid_type(json::describe_string(text), expecting);
    }
    case Head::kBin:
      return invalid_type("byte array", expecting);
    case Head::kArray:
    case Head::kMap:
    case Head::kExt:
      if (depth_ <= 1) return Error::depth_limit();
      return invalid_type(h.type == Head::kArray ? "sequence"
                          : h.type == Head::kMap ? "map"
                                                 : "newtype struct",
                          expecting);
    case Head::kReserved:
      return Error::type_mismatch(kReservedMarkerName);
  }
  // Reached only for a type value outside the enumerators; it falls back to the nil text.
  return invalid_type("unit value", expecting);
}

// Consumes the head (and a str's payload) only to describe it; a container's contents stay unread.
Error MsgpackReader::invalid_type_here(std::string_view expecting) {
  auto h = read_head();
  if (!h) return h.error();
  return type_error(*h, expecting);
}

Result<uint64_t, Error> MsgpackReader::read_u64() {
  auto h = read_head();
  if (!h) return Fail(h.error());
  // Unsigned markers of any width fit; signed ones only when non-negative, so int 8 holding -5
  // fails as an invalid value, not an invalid type.
  if (h->type == Head::kUint) return h->u;
  if (h->type == Head::kInt) {
    if (h->i >= 0) return static_cast<uint64_t>(h->i);
    return Fail(invalid_value(integer(h->i), "u64"));
  }
  return Fail(type_error(*h, "u64"));
}

Result<uint32_t, Error> MsgpackReader::read_u32() {
  auto h = read_head();
  if (!h) return Fail(h.error());
  if (h->type == Head::kUint) {
    if (h->u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(h->u);
    return Fail(invalid_value(integer(h->u), "u32"));
  }
  if (h->type == Head::kInt) {
    if (h->i >= 0 && h->i <= int64_t{std::numeric_limits<uint32_t>::max()}) {
      return static_cast<uint32_t>(h->i);
    }
    return Fail(invalid_value(integer(h->i), "u32"));
  }
  return Fail(type_error(*h, "u32"));
}

Result<int32_t, Error> MsgpackReader::read_i32() {
  auto h = read_head();
  if (!h) return Fail(h.error());
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (h->type == Head::kInt) {
    if (h->i >= kMin && h->i <= kMax) return static_cast<int32_t>(h->i);
    return Fail(invalid_value(integer(h->i), "i32"));
  }
  if (h->type == Head::kUint) {
    // An unsigned value above INT32_MAX fails, e.g. uint 32 holding 2147483648.
    if (h->u <= static_cast<uint64_t>(kMax)) return static_cast<int32_t>(h->u);
    return Fail(invalid_value(integer(h->u), "i32"));
  }
  return Fail(type_error(*h, "i32"));
}

Result<bool, Error> MsgpackReader::read_bool() {
  auto h = read_head();
  if (!h) return Fail(h.error());
  if (h->type == Head::kBool) return h->boolean;
  return Fail(type_error(*h, "a boolean"));
}

Result<std::string, Error> MsgpackReader::read_text() {
  auto h = read_head();
  if (!h) return Fail(h.error());
  // A bin is accepted as text too; only its UTF-8 check decides.
  if (h->type != Head::kStr && h->type != Head::kBin) return Fail(type_error(*h, "a string"));
  auto data = take(h->n);
  if (!data) return Fail(data.error());
  const auto text = as_text(*data);
  if (auto bad = text::check_utf8(text)) {
    // The error differs by kind: a str reports the UTF-8 fault, a bin an invalid byte-array value.
    if (h->type == Head::kStr) return Fail(Error::utf8(bad->to_string()));
    return Fail(invalid_value("byte array", "a string"));
  }
  // Built with the view's size, so embedded NUL bytes are kept.
  return std::string(text);
}

Result<uint64_t, Error> MsgpackReader::read_newtype_u64(std::string_view expecting) {
  // Outside a bin record this is plain read_u64. Inside one the byte's head is read and refused
  // against `expecting`, so a byte never stands for the wrapper.
  if (!byte_element_) return read_u64();
  auto h = read_head();
  if (!h) return Fail(h.error());
  return Fail(type_error(*h, expecting));
}

// Walks nested values without recursion, keeping in `open` the remaining child count of each
// container entered; depth_ is only compared, never changed.
Result<void, Error> MsgpackReader::skip_value() {
  // Elements still to read in each container opened by this skip; its size
  // is bounded by the nesting budget.
  std::vector<uint64_t> open;
  while (true) {
    auto h = read_head();
    if (!h) return Fail(h.error());
    uint64_t children = 0;
    switch (h->type) {
      case Head::kReserved:
        return Fail(Error::type_mismatch(kReservedMarkerName));
      case Head::kStr:
      case Head::kBin:
      case Head::kExt: {
        // An ext has no children but still needs a free level: with depth_ 1023 and 1021 open
        // arrays it passes, with 1022 it fails. Its payload is then taken like a str's.
        if (h->type == Head::kExt && depth_ <= open.size() + 1) return Fail(Error::depth_limit());
        auto data = take(h->n);
        if (!data) return Fail(data.error());
        break;
      }
      case Head::kArray:
      case Head::kMap:
        // Levels in use are the open containers plus this one; for depth_ 1024 the container met
        // with 1023 already open fails.
        if (depth_ <= open.size() + 1) return Fail(Error::depth_limit());
        // A map counts a key and a value per entry, so 3 entries give 6 children.
        children = h->type == Head::kArray ? h->n : 2 * h->n;
        break;
      default:
        break;
    }
    // Empty containers have 0 children and fall through as complete values without being pushed.
    if (children > 0) {
      open.push_back(children);
      continue;
    }
    // One value is complete: count it against the containers it closes.
    while (true) {
      // A completed value decrements the innermost count; a container reaching zero is itself
      // complete and completes one child of its parent, until a count stays positive or the stack
      // empties and the skip ends.
      if (open.empty()) return {};
      if (--open.back() > 0) break;
      open.pop_back();
    }
  }
}

// Returns kUnknown (the largest size_t) for an index or name the record lacks, so read_record
// skips that entry.
Result<size_t, Error> MsgpackReader::read_field_identifier(const MsgpackRecord& record) {
  constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
  auto h = read_head();
  if (!h) return Fail(h.error());
  switch (h->type) {
    case Head::kUint:
      // Only unsigned markers index fields; a signed marker, even one holding 5, falls to the type
      // error below.
      return h->u < record.fields.size() ? static_cast<size_t>(h->u) : kUnknown;
    case Head::kStr:
    case Head::kBin: {
      auto data = take(h->n);
      if (!data) return Fail(data.error());
      // A str that is not UTF-8 matches no name; its entry is skipped.
      const auto name = as_text(*data);
      for (size_t k = 0; k < record.fields.size(); ++k) {
        if (record.fields[k].name == name) return k;
      }
      return kUnknown;
    }
    default:
      return Fail(type_error(*h, "field identifier"));
  }
}

// The map and array forms spend one budget unit and give it back only on success; the bin form
// spends none, its elements being scalars.
Result<void, Error> MsgpackReader::read_record(const MsgpackRecord& record,
                                               FieldReader read_field) {
  const size_t num_fields = record.fields.size();
  auto h = read_head();
  if (!h) return Fail(h.error());
  switch (h->type) {
    case Head::kMap: {
      if (auto entered = enter(); !entered) return entered;
      // Serves both the duplicate check and the missing-field check after the loop.
      std::vector<bool> seen(num_fields, false);
      for (uint64_t e = 0; e < h->n; ++e) {
        auto field = read_field_identifier(record);
        if (!field) return Fail(field.error());
        if (*field >= num_fields) {
          // An unknown key's value is skipped whole, nested containers included, against the
          // budget left after enter().
          if (auto skipped = skip_value(); !skipped) return skipped;
          continue;
        }
        if (seen[*field]) return Fail(duplicate_field(record.fields[*field].name));
        seen[*field] = true;
        if (auto read = read_field(*field, *this); !read) return read;
      }
      // Runs after all entries and in declaration order, so the first absent required field is
      // named.
      for (size_t k = 0; k < num_fields; ++k) {
        if (!seen[k] && !record.fields[k].optional) {
          return Fail(missing_field(record.fields[k].name));
        }
      }
      leave();
      return {};
    }
    case Head::kArray: {
      if (auto entered = enter(); !entered) return entered;
      // A record without fields refuses a non-empty array before reading any element, reporting 0.
      if (num_fields == 0 && h->n > 0) return Fail(Error::length_mismatch(0));
      for (size_t k = 0; k < num_fields; ++k) {
        // Here k equals the array's length, so two elements against three fields fail with invalid
        // length 2.
        if (k >= h->n) return Fail(invalid_length(k, record.length_text));
        if (auto read = read_field(k, *this); !read) return read;
      }
      // Extra elements stay unread; the error carries the field count, so 4 elements against 3
      // fields give LengthMismatch(3).
      if (h->n > num_fields) return Fail(Error::length_mismatch(num_fields));
      leave();
      return {};
    }
    case Head::kBin: {
      auto data = take(h->n);
      if (!data) return Fail(data.error());
      for (size_t k = 0; k < num_fields; ++k) {
        if (k >= data->size()) return Fail(invalid_length(k, record.length_text));
        // Each byte follows a uint 8 marker (0xCC), so the field reader sees an ordinary unsigned
        // integer; bytes past the last field are ignored.
        const uint8_t cell[2] = {0xCC, (*data)[k]};
        // The sub-reader gets the current budget value but its own cursor over the two-byte cell.
        MsgpackReader element(cell, depth_);
        element.byte_element_ = true;
        if (auto read = read_field(k, element); !read) return read;
      }
      return {};
    }
    default:
      return Fail(type_error(*h, record.expecting));
  }
}

// Names are compared before any UTF-8 check; only an unmatched str is checked, and an unmatched
// bin is shown through a lossy conversion.
Result<size_t, Error> MsgpackReader::read_variant_identifier(
    std::span<const MsgpackVariant> variants) {
  auto h = read_head();
  if (!h) return Fail(h.error());
  switch (h->type) {
    case Head::kUint:
      if (h->u < variants.size()) return static_cast<size_t>(h->u);
      return Fail(invalid_value(integer(h->u),
                                "variant index 0 <= i < " + std::to_string(variants.size())));
    case Head::kStr:
    case Head::kBin: {
      auto data = take(h->n);
      if (!data) return Fail(data.error());
      const auto name = as_text(*data);
      for (size_t k = 0; k < variants.size(); ++k) {
        if (variants[k].name == name) return k;
      }
      if (h->type == Head::kStr) {
        if (auto bad = text::check_utf8(name)) return Fail(Error::utf8(bad->to_string()));
        return Fail(unknown_variant(name, variants));
      }
      // utf8_lossy replaces bytes that are not UTF-8 with replacement characters for the message.
      return Fail(unknown_variant(text::utf8_lossy(name), variants));
    }
    default:
      return Fail(type_error(*h, "variant identifier"));
  }
}

Result<size_t, Error> MsgpackReader::read_variant(std::span<const MsgpackVariant> variants) {
  auto marker = peek_marker();
  if (!marker) return Fail(marker.error());
  const uint8_t m = *marker;
  // Fixmap markers 0x80 to 0x8F and map 16 / map 32 start the {variant: payload} form, which takes
  // no budget unit.
  if ((m & 0xF0) == 0x80 || m == 0xDE || m == 0xDF) {
    auto h = read_head();
    if (!h) return Fail(h.error());
    // The entry count is reported, so an empty map gives LengthMismatch(0) and two entries
    // LengthMismatch(2).
    if (h->n != 1) return Fail(Error::length_mismatch(h->n));
    return read_variant_identifier(variants);
  }
  // Anything else is a bare identifier: an invalid one fails with its own error, a valid one as a
  // unit variant against the kind that variant declares.
  auto index = read_variant_identifier(variants);
  if (!index) return index;
  return Fail(invalid_type("unit variant", variants[*index].kind == VariantKind::kStruct
                                               ? "struct variant"
                                               : "newtype variant"));
}

}  // namespace varn::msgpack
