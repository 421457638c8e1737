// Header blocks: a request or response head as a QPACK field section
// (RFC 9204) using the static table only.
//
// This layer announces a QPACK dynamic table capacity of 0, so encoding never
// references the dynamic table and decoding refuses any such reference.
// Encoding never uses Huffman coding; decoding accepts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "varn/base/src/result.h"

namespace varn::h3 {

// Header names are lower-case HTTP field names; values are byte strings
// (bytes 0x20..0xFF except 0x7F, and tab).
struct PseudoHeaders {
  std::optional<std::string> method;     // :method
  std::optional<std::string> scheme;     // :scheme
  std::optional<std::string> authority;  // :authority
  std::optional<std::string> path;       // :path
  std::optional<std::string> protocol;   // :protocol
  std::optional<std::string> status;     // :status

  friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};
// "PseudoHeaders { method: Some(\"CONNECT\"), scheme: None, ... }"
std::string debug_string(const PseudoHeaders& pseudo);

// An ordered multimap of regular fields. Iteration visits names in the order
// they were first added, each with all its values in the order added.
class HeaderMap {
 public:
  // The most values a map holds; a field section with more is refused.
  static constexpr size_t kMaxValues = 32768;

  struct Entry {
    std::string name;
    std::vector<std::string> values;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Adds `value` under `name`, after earlier values of that name.
  void append(std::string_view name, std::string_view value);
  // All values of `name`, or nullptr when it has none.
  const std::vector<std::string>* find(std::string_view name) const;
  // The first value of `name`, or nullptr.
  const std::string* first(std::string_view name) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Number of values.
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const HeaderMap& a, const HeaderMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<Entry> entries_;
  // name -> index into entries_; looked up by string_view without copying.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  size_t size_ = 0;
};

// A decoded head.
struct HeaderBlock {
  PseudoHeaders pseudo;
  HeaderMap fields;
  friend bool operator==(const HeaderBlock&, const HeaderBlock&) = default;
};

// Where UTF-8 conversion of a header value failed.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;  // none: the input ended inside a character
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

struct HeaderError {
  enum class Kind : uint8_t {
    kMalformed,             // "malformed"
    kUnexpectedEnd,         // "unexpected end"
    kNotSupported,          // "not supported": dynamic table or post-base
    kRepeatedPseudoHeader,  // "repeated pseudo-header"
    kInvalidEncoding,       // the UTF-8 error's text
    kInvalidHeaderName,     // "invalid HTTP header name"
    kInvalidHeaderValue,    // "failed to parse header value"
    kTooManyFields,         // "too many header fields"
  };
  Kind kind = Kind::kMalformed;
  Utf8Error utf8;  // kInvalidEncoding only

  HeaderError() = default;
  HeaderError(Kind kind) : kind(kind) {}  // NOLINT: implicit by design
  static HeaderError invalid_encoding(Utf8Error error) {
    HeaderError e(Kind::kInvalidEncoding);
    e.utf8 = error;
    return e;
  }
  friend bool operator==(const HeaderError&, const HeaderError&) = default;
};
std::string to_string(const HeaderError& error);
// The variant name: "Malformed", "UnexpectedEnd", ...
std::string_view debug_string(const HeaderError& error);

// Appends the field section for `pseudo` (present fields in declaration
// order) and `fields` (map order) to `out`: the prefix 00 00, then each line
// as an indexed line on a full static match, a literal with name reference on
// a name match, else a literal with literal name. Cannot fail.
void encode_header_block(const PseudoHeaders& pseudo, const HeaderMap& fields,
                         std::vector<uint8_t>& out);

// Decodes a whole field section. Errors: HeaderError (the first one met;
// nothing decoded is kept). Regular names are converted to lower case.
Result<HeaderBlock, HeaderError> decode_header_block(std::span<const uint8_t> section);

}  // namespace varn::h3
