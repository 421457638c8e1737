/*
 * Reads a token header and token claims from JSON text into Header and Claims. read_whole drives
 * the reader's read_record with a fixed field table and a callback that gets each field's index;
 * that callback picks the value reader, and read_required or read_optional stores the result, with
 * null clearing an optional field. Enumerations go through variant_of, and rid, sub and aud accept
 * one value or a list. Every refusal of a field's value is prefixed with that field's name before
 * read_whole returns it.
 */
#include "varn/common/src/token/claims.h"

#include <array>

namespace varn::token {
namespace {

using json::JsonError;
using json::JsonReader;
using json::JsonValue;
using Done = Result<void, JsonError>;

// Shared by both timestamp refusals so their type messages read alike.
constexpr std::string_view kTimestampExpected = "a unix timestamp in seconds";

// Unit variants as the token header and claims write them: the name as a
// string, or a map holding only the name, with null. Returns the message of
// a refusal.
template <class Enum, size_t N>
Result<Enum, std::string> variant_of(const JsonValue& value,
                                     const std::array<std::string_view, N>& names,
                                     std::string_view expecting) {
  // The matching index is cast straight to Enum, so each names array must list the names in the
  // enum's own order.
  std::string_view name;
  if (const std::string* text = value.as_string()) {
    name = *text;
  } else if (const json::JsonObject* object = value.as_object(); object && object->size() == 1) {
    name = object->front().key;
    if (!object->front().value.is_null()) {
      return Fail(json::invalid_type_message(object->front().value, "unit variant"));
    }
  } else {
    return Fail(json::invalid_type_message(value, expecting));
  }
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<Enum>(i);
  }
  // Joins the names in English: N = 2 gives "`sfu` or `gateway`", N = 3 would give "`a`, `b`, or
  // `c`" after "one of ", and N = 1 just the name, so an unknown "x" audience reads "unknown
  // variant `x`, expected `sfu` or `gateway`".
  std::string expected;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) expected += i + 1 < N ? ", " : (N == 2 ? " or " : ", or ");
    expected += '`' + std::string(names[i]) + '`';
  }
  return Fail("unknown variant `" + std::string(name) + "`, expected " + (N > 2 ? "one of " : "") +
              expected);
}

constexpr std::array<std::string_view, 2> kAlgorithmNames = {"none", "EdDSA"};
constexpr std::array<std::string_view, 2> kAudienceNames = {"sfu", "gateway"};
constexpr std::array<std::string_view, 1> kSubjectNames = {"connect"};

Result<std::string, std::string> string_of(const JsonValue& value) {
  if (const std::string* text = value.as_string()) return *text;
  return Fail(json::invalid_type_message(value, "a string"));
}
Result<Audience, std::string> audience_of(const JsonValue& value) {
  return variant_of<Audience>(value, kAudienceNames, "enum Audience");
}
Result<Subject, std::string> subject_of(const JsonValue& value) {
  return variant_of<Subject>(value, kSubjectNames, "enum Subject");
}

// One T, or else a list of T. A refusal says what is wrong with the value,
// or with the list's first element that is no T: an issuer who misspelt
// an audience needs to see which word was refused.
template <class T, class One>
Result<OneOrMany<T>, JsonError> read_one_or_many(JsonReader& in, One one_of) {
  // The whole value is read before its shape is looked at, so a single value and a list share one
  // path; an empty list gives an empty many.
  auto value = in.read_value();
  if (!value) return Fail(std::move(value).error());
  const json::JsonArray* array = value->as_array();
  if (array == nullptr) {
    auto one = one_of(*value);
    if (!one) return Fail(in.data_error(std::move(one).error()));
    return OneOrMany<T>(std::move(*one));
  }
  std::vector<T> many;
  many.reserve(array->size());
  for (const JsonValue& item : *array) {
    auto one = one_of(item);
    // The first element that fails ends the read, and only its message is reported.
    if (!one) return Fail(in.data_error(std::move(one).error()));
    many.push_back(std::move(*one));
  }
  return OneOrMany<T>(std::move(many));
}

Result<Algorithm, JsonError> read_algorithm(JsonReader& in) {
  auto value = in.read_value();
  if (!value) return Fail(std::move(value).error());
  auto algorithm = variant_of<Algorithm>(*value, kAlgorithmNames, "enum Algorithm");
  if (!algorithm) return Fail(in.data_error(std::move(algorithm).error()));
  return *algorithm;
}

Result<std::string, JsonError> read_string(JsonReader& in) {
  return in.read_string();
}

// Whole seconds since the epoch, as an integer within our calendar range.
Result<int64_t, JsonError> read_timestamp(JsonReader& in) {
  // colon() runs before peek(), so the peek looks at the value's first character; strings,
  // booleans, null and other non-numbers are refused here with a message naming a timestamp,
  // before the number reader sees them.
  if (auto c = in.colon(); !c) return Fail(c.error());
  auto next = in.peek();
  if (!next || (*next != '-' && (*next < '0' || *next > '9'))) {
    return Fail(in.invalid_type_here(kTimestampExpected));
  }
  auto number = in.read_number();
  if (!number) return Fail(number.error());
  switch (number->kind) {
    case json::JsonNumber::Kind::kUint:
      // Integers must lie between kMinTimestamp and kMaxTimestamp; a fractional number such as 1.5
      // falls out of the switch into the type error below, which shows the float.
      if (number->u <= static_cast<uint64_t>(kMaxTimestamp)) return static_cast<int64_t>(number->u);
      return Fail(in.data_error("value is not a legal timestamp: " + std::to_string(number->u)));
    case json::JsonNumber::Kind::kNegInt:
      if (number->i >= kMinTimestamp) return number->i;
      return Fail(in.data_error("value is not a legal timestamp: " + std::to_string(number->i)));
    case json::JsonNumber::Kind::kFloat:
      break;
  }
  return Fail(
      in.data_error(json::invalid_type_message(JsonValue::number(number->f), kTimestampExpected)));
}

Result<uint32_t, JsonError> read_u32(JsonReader& in) {
  return in.read_u32();
}

Result<std::vector<std::string>, JsonError> read_strings(JsonReader& in) {
  // An empty array gives an empty vector; every element must be a string, and the first that is
  // not ends the read.
  if (auto r = in.begin_array("a sequence"); !r) return Fail(r.error());
  std::vector<std::string> strings;
  while (true) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto text = in.read_string();
    if (!text) return Fail(text.error());
    strings.push_back(std::move(*text));
  }
  if (auto r = in.end_array(); !r) return Fail(r.error());
  return strings;
}

template <class T, class ReadValue>
Done read_required(JsonReader& in, T& field, ReadValue read) {
  auto value = read(in);
  if (!value) return Fail(std::move(value).error());
  field = std::move(*value);
  return {};
}

// Optional fields take null as none.
template <class T, class ReadValue>
Done read_optional(JsonReader& in, std::optional<T>& field, ReadValue read) {
  // The null check comes first, so null empties the field without reaching the value reader;
  // required fields have no such path and refuse null.
  auto null = in.read_null();
  if (!null) return Fail(null.error());
  if (*null) {
    field.reset();
    return {};
  }
  auto value = read(in);
  if (!value) return Fail(std::move(value).error());
  field = std::move(*value);
  return {};
}

// The flag true stands on exactly the fields read with read_optional (kid here; everything but uid
// and rid among the claims), and each entry's position is the index the callbacks switch on.
constexpr json::JsonField kHeaderFields[] = {{"alg"}, {"kid", true}};
constexpr json::JsonRecord kHeaderRecord{
    .expecting = "struct Header",
    .length_text = "struct Header with 2 elements",
    .fields = kHeaderFields,
};

constexpr json::JsonField kClaimsFields[] = {
    {"uid"},       {"cid", true}, {"rid"},       {"nsp", true}, {"adr", true},
    {"ups", true}, {"sub", true}, {"aud", true}, {"exp", true}, {"nbf", true},
    {"tgs", true}, {"tsp", true}, {"pid", true},
};
// The count in length_text matches the thirteen entries of kClaimsFields.
constexpr json::JsonRecord kClaimsRecord{
    .expecting = "struct Claims",
    .length_text = "struct Claims with 13 elements",
    .fields = kClaimsFields,
};

// A refused value names its field ("`rid`: invalid type: ..."), and in the
// array form its place too ("`uid` (element 0): ..."): the reader's own text
// says what is wrong, not with which claim, and claims wrapped in an array
// by mistake fail at element 0.
template <class Record, class ReadField>
Result<Record, JsonError> read_whole(std::string_view text, const json::JsonRecord& shape,
                                     ReadField read_field) {
  // Only the first non-whitespace character decides the array form, and that only changes the
  // wording of errors; the reader takes the whole text as it is.
  const size_t start = text.find_first_not_of(" \t\r\n");
  const bool array_form = start != std::string_view::npos && text[start] == '[';
  JsonReader in(text);
  Record record;
  auto read = in.read_record(shape, [&](size_t field, JsonReader& in) -> Done {
    auto done = read_field(in, field, record);
    if (done) return done;
    JsonError error = std::move(done).error();
    // A bad rid gives "`rid`: ..." in object form and "`rid` (element 2): ..." in array form.
    std::string name = '`' + std::string(shape.fields[field].name) + '`';
    if (array_form) name += " (element " + std::to_string(field) + ")";
    error.message = name + ": " + error.message;
    return Fail(std::move(error));
  });
  if (!read) return Fail(std::move(read).error());
  // The record is returned only when finish() also succeeds on what follows it.
  if (auto end = in.finish(); !end) return Fail(std::move(end).error());
  return record;
}

}  // namespace

Result<Header, JsonError> read_header(std::string_view json) {
  return read_whole<Header>(json, kHeaderRecord, [](JsonReader& in, size_t field, Header& h) {
    return field == 0 ? read_required(in, h.alg, read_algorithm)
                      : read_optional(in, h.kid, read_string);
  });
}

Result<Claims, JsonError> read_claims(std::string_view json) {
  // rid, sub and aud bind their element converter into read_one_or_many, so read_required and
  // read_optional can call them with the reader alone.
  auto rid = [](JsonReader& in) { return read_one_or_many<std::string>(in, string_of); };
  auto sub = [](JsonReader& in) { return read_one_or_many<Subject>(in, subject_of); };
  auto aud = [](JsonReader& in) { return read_one_or_many<Audience>(in, audience_of); };
  return read_whole<Claims>(json, kClaimsRecord, [&](JsonReader& in, size_t field, Claims& c) {
    switch (field) {
      case 0:
        return read_required(in, c.uid, read_string);
      case 1:
        return read_optional(in, c.cid, read_string);
      case 2:
        return read_required(in, c.rid, rid);
      case 3:
        return read_optional(in, c.nsp, read_string);
      case 4:
        return read_optional(in, c.adr, read_string);
      case 5:
        return read_optional(in, c.ups, read_string);
      case 6:
        return read_optional(in, c.sub, sub);
      case 7:
        return read_optional(in, c.aud, aud);
      case 8:
        return read_optional(in, c.exp, read_timestamp);
      case 9:
        return read_optional(in, c.nbf, read_timestamp);
      case 10:
        return read_optional(in, c.tgs, read_strings);
      case 11:
        return read_optional(in, c.tsp, read_timestamp);
      // The default branch is field 12, pid, the last entry of kClaimsFields; cases 0-12 follow
      // that table's order.
      default:
        return read_optional(in, c.pid, read_u32);
    }
  });
}

}  // namespace varn::token
