// Typed MessagePack reading: records, tagged unions and scalars with the
// room protocol's tolerance and error texts.
//
// A typed reader is written against MsgpackReader, e.g. for a record
// HelloSocket { u64 address; i32 priority; i32 label; }:
//
//   constexpr MsgpackField kFields[] = {{"address"}, {"priority"}, {"label"}};
//   constexpr MsgpackRecord kHelloSocket{"struct HelloSocket",
//                                        "struct HelloSocket with 3 elements", kFields};
//   HelloSocket out;
//   auto done = reader.read_record(kHelloSocket, [&](size_t field, MsgpackReader& in)
//                                      -> Result<void, MsgpackDecodeError> {
//     switch (field) { case 0: ... in.read_u64() ...; }
//   });
//
// What every reader accepts:
// - A record as a map keyed by field name (str or bin, exact match) or by
//   field index (any unsigned integer marker), in any order; unknown keys
//   are skipped with their values; as an array of the field values in
//   declaration order; or as a bin whose bytes are the fields (each byte an
//   unsigned integer; extra bytes ignored).
// - A tagged union as a one-entry map {variant: payload}, the variant named
//   by str, bin or unsigned index. A bare variant name is refused (no variant
//   of the wire types lacks a payload).
// - Integers in any marker width, signed markers included, when the value
//   fits the target.
//
// Nesting budget: arrays, maps and ext values (also inside skipped values)
// each take one unit of the budget while they are read; a container that
// finds the budget at its last unit fails with "depth limit exceeded" before
// reading anything. The one-entry map of a tagged union takes none.
//
// Every failure is a MsgpackDecodeError; after one the reader's position is
// unspecified and the reader should be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/function_ref.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/cursor.h"
#include "varn/common/src/msgpack/errors.h"

namespace varn::msgpack {

// Budget of every typed reader of a frame.
inline constexpr uint32_t kMsgpackDepthBudget = 1024;

struct MsgpackField {
  std::string_view name;
  // Optional fields may be absent from the map form; the caller keeps their
  // defaults. Required ones fail with "missing field `{}`".
  bool optional = false;
};

struct MsgpackRecord {
  std::string_view expecting;    // "struct HelloSocket"
  std::string_view length_text;  // "struct HelloSocket with 3 elements"
  std::span<const MsgpackField> fields;
};

enum class VariantKind : uint8_t {
  kStruct,   // named fields: a bare name fails expecting "struct variant"
  kNewtype,  // one wrapped value: a bare name fails expecting "newtype variant"
};

struct MsgpackVariant {
  std::string_view name;
  VariantKind kind;
};

class MsgpackReader {
 public:
  using Error = MsgpackDecodeError;
  // Reads the value of field `field` (an index into the record's fields)
  // from `in`.
  using FieldReader = FunctionRef<Result<void, Error>(size_t field, MsgpackReader& in)>;

  explicit MsgpackReader(std::span<const uint8_t> bytes,
                         uint32_t depth_budget = kMsgpackDepthBudget)
      : in_(bytes), depth_(depth_budget) {}

  size_t position() const { return in_.position(); }
  bool at_end() const { return in_.at_end(); }
  // The next marker byte without consuming it, or kInvalidMarkerRead.
  Result<uint8_t, Error> peek_marker() const;

  // Scalars. Failures: invalid type (wrong kind, expectation "u64", "u32",
  // "i32", "a boolean", "a string"), invalid value (right kind, out of
  // range), Utf8Error for a str that is not UTF-8, the read errors at the end
  // of input, and "wrong msgpack marker Reserved" for 0xc1.
  Result<uint64_t, Error> read_u64();
  Result<uint32_t, Error> read_u32();
  Result<int32_t, Error> read_i32();
  Result<bool, Error> read_bool();
  // A str that is UTF-8, or a bin that is (else invalid value "byte array").
  Result<std::string, Error> read_text();
  // The bare unsigned number of a one-value wrapper (a socket address): like
  // read_u64, but a byte element fails with the invalid-type text against
  // `expecting` ("tuple struct SocketAddress").
  Result<uint64_t, Error> read_newtype_u64(std::string_view expecting);

  // Skips one value whole, iteratively; nested containers count against the
  // nesting budget. Fails on end of input, 0xc1 and an exhausted budget.
  Result<void, Error> skip_value();

  // Reads a record in map, array or bin form (see above), calling
  // `read_field` once per field value found. Failures besides the field
  // reader's: "duplicate field `{}`", "missing field `{}`" (the first
  // required field without value, in declaration order), "invalid length
  // {n}, expected {length_text}" (array or bin too short), LengthMismatch
  // with the field count (array too long; 0 for a record without fields,
  // before any element), invalid type against "field identifier" (a key
  // that is a signed integer, nil, boolean, float, array, map or ext),
  // invalid type against `expecting` (a value that is no record), Utf8Error.
  Result<void, Error> read_record(const MsgpackRecord& record, FieldReader read_field);

  // Reads the head of a tagged union: on success returns the variant's
  // index and leaves the reader at its payload. Failures: LengthMismatch
  // with the entry count of a map without exactly one entry; "unknown
  // variant `{}`, expected {}"; invalid value "integer `{i}`" against
  // "variant index 0 <= i < {n}"; invalid type against "variant
  // identifier"; invalid type "unit variant" against "struct variant" or
  // "newtype variant" for a bare variant name or index.
  Result<size_t, Error> read_variant(std::span<const MsgpackVariant> variants);

  // "invalid type: {found}, expected {expecting}" describing the next value
  // (consumed); the error a typed reader gives for a value of the wrong kind.
  Error invalid_type_here(std::string_view expecting);

  // Message builders shared with the JSON readers' texts.
  static Error invalid_type(std::string_view found, std::string_view expecting);
  static Error invalid_value(std::string_view found, std::string_view expecting);
  static Error invalid_length(size_t length, std::string_view expecting);
  static Error unknown_variant(std::string_view name, std::span<const MsgpackVariant> variants);
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);

 private:
  struct Head;

  Result<Head, Error> read_head();
  Result<std::span<const uint8_t>, Error> take(uint64_t n);
  // The error for a value of the wrong kind, including the exceptions for
  // invalid UTF-8 str, 0xc1 and containers met with an exhausted budget.
  Error type_error(const Head& head, std::string_view expecting);
  Result<size_t, Error> read_field_identifier(const MsgpackRecord& record);
  Result<size_t, Error> read_variant_identifier(std::span<const MsgpackVariant> variants);
  Result<void, Error> enter();
  void leave() { ++depth_; }

  MsgpackCursor in_;
  uint32_t depth_;
  // True while reading one byte of a bin taken as a record's fields; such an
  // element is an unsigned integer that no wrapper type accepts.
  bool byte_element_ = false;
};

}  // namespace varn::msgpack
