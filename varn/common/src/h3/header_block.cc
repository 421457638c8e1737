/*
 * Encodes and decodes QPACK field sections that use only the static table. Encoding writes the 00
 * 00 section prefix, then one line per present pseudo-header and per regular value; each line
 * picks its form from lookup_static_table and writes integers through append_prefixed. Decoding
 * checks the prefix, walks the rest with SectionReader, and lets read_field_line pick the
 * representation from the high bits of the first byte. Each line is then validated: pseudo-headers
 * go into PseudoHeaders slots, and lower-cased regular fields go into a HeaderMap, which keeps
 * entries in first-seen order with a name-to-position index.
 */
#include "varn/common/src/h3/header_block.h"

#include <array>
#include <cassert>

#include "varn/common/src/h3/huffman.h"
#include "varn/common/src/h3/qpack_static_table.h"

namespace varn::h3 {
namespace {

// RFC 9204, section 4.5: field line representations by their first bits.
constexpr uint8_t kIndexedLine = 0x80;     // 1Txxxxxx
// Shares the value 0x40 with kLiteralNameRef; it means T only when the 0x80 bit marks an indexed
// line.
constexpr uint8_t kIndexedStatic = 0x40;   //  T
constexpr uint8_t kLiteralNameRef = 0x40;  // 01NTxxxx
// The T bit of 01NTxxxx, selecting the static table.
constexpr uint8_t kLiteralNameRefStatic = 0x10;
constexpr uint8_t kLiteralName = 0x20;  // 001NHxxx
constexpr uint8_t kLiteralNameHuffman = 0x08;
constexpr uint8_t kValueHuffman = 0x80;  // Hxxxxxxx

// A prefixed integer (RFC 7541, section 5.1) carries at most this many
// continuation bytes; 9 x 7 bits already exceed any length we accept.
constexpr int kMaxContinuationBytes = 9;
// The longest regular field name that normalize_name accepts.
constexpr size_t kMaxHeaderNameBytes = 65535;

using Bytes = std::span<const uint8_t>;

// ---- Encoding ------------------------------------------------------------

// Writes `value` with an N-bit prefix; `flags` are the bits above the prefix.
void append_prefixed(std::vector<uint8_t>& out, uint8_t flags, int prefix_bits, uint64_t value) {
  // Values below the all-ones prefix fit in the first byte. Anything else, including the all-ones
  // value itself, spills into 7-bit groups, least significant first, each with 0x80 set except the
  // last. Example with 4 bits and value 92: since 92 >= 15, flags | 15 is written, then 92 - 15 =
  // 77 = 0x4d as one final byte.
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  if (value < max_prefix) {
    out.push_back(static_cast<uint8_t>(flags | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(flags | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void append_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A full static match becomes an indexed line with no value bytes. A name match writes a 4-bit
// static index; no match writes a 3-bit name length plus the raw name. Both of those then write
// the value with a 7-bit length and the H bit clear, so nothing is Huffman-coded.
void encode_line(std::string_view name, std::string_view value, std::vector<uint8_t>& out) {
  StaticMatch match = lookup_static_table(name, value);
  switch (match.kind) {
    case StaticMatch::Kind::kFull:
      append_prefixed(out, kIndexedLine | kIndexedStatic, 6, match.index);
      return;
    case StaticMatch::Kind::kName:
      append_prefixed(out, kLiteralNameRef | kLiteralNameRefStatic, 4, match.index);
      break;
    case StaticMatch::Kind::kNone:
      append_prefixed(out, kLiteralName, 3, name.size());
      append_bytes(out, name);
      break;
  }
  append_prefixed(out, 0, 7, value.size());
  append_bytes(out, value);
}

// ---- Decoding ------------------------------------------------------------

// Reads a section as a sequence of field lines, remembering the position.
class SectionReader {
 public:
  // Holds a view, not a copy, so the section bytes must outlive the reader.
  explicit SectionReader(Bytes in) : in_(in) {}

  bool at_end() const { return at_ == in_.size(); }
  // Callers must check at_end() first.
  uint8_t peek() const { return in_[at_]; }

  // Reads a prefixed integer whose first byte is at the current position
  // (the caller has checked one is there).
  Result<uint64_t, HeaderError> read_int(int prefix_bits) {
    assert(!at_end());
    const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
    uint64_t value = in_[at_++] & max_prefix;
    // A value equal to the all-ones prefix means continuation bytes follow, matching what
    // append_prefixed writes.
    if (value < max_prefix) return value;
    // Each continuation byte adds its low 7 bits at the next shift, and a byte without 0x80 ends
    // the number. Running out of bytes is UnexpectedEnd; nine continuation bytes that all have
    // 0x80 set make the number Malformed.
    for (int i = 0, shift = 0; i < kMaxContinuationBytes; ++i, shift += 7) {
      if (at_end()) return Fail(HeaderError::Kind::kUnexpectedEnd);
      uint8_t byte = in_[at_++];
      value += uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80)) return value;
    }
    return Fail(HeaderError::Kind::kMalformed);
  }

  // Reads a string literal whose first byte, holding the Huffman flag and an
  // N-bit length prefix, is at the current position.
  Result<std::string, HeaderError> read_literal(uint8_t huffman_flag, int prefix_bits) {
    // The Huffman flag is taken before read_int consumes the byte that holds it.
    const bool huffman = peek() & huffman_flag;
    auto length = read_int(prefix_bits);
    if (!length) return Fail(length.error());
    // Compares against what remains instead of adding to at_, so a huge declared length cannot
    // wrap; it also keeps the size_t cast below exact.
    if (*length > in_.size() - at_) return Fail(HeaderError::Kind::kUnexpectedEnd);
    Bytes raw = in_.subspan(at_, static_cast<size_t>(*length));
    at_ += raw.size();
    if (!huffman) return std::string(raw.begin(), raw.end());
    auto decoded = huffman_decode(raw);
    // Invalid Huffman data counts as Malformed.
    if (!decoded) return Fail(HeaderError::Kind::kMalformed);
    return std::move(*decoded);
  }

 private:
  Bytes in_;
  size_t at_ = 0;
};

struct FieldLine {
  std::string name;
  std::string value;
};

// Indices past the static table are Malformed, not NotSupported.
Result<FieldLine, HeaderError> static_entry(uint64_t index) {
  if (index >= kStaticTableSize) return Fail(HeaderError::Kind::kMalformed);
  const StaticEntry& entry = static_table_entry(static_cast<size_t>(index));
  return FieldLine{std::string(entry.name), std::string(entry.value)};
}

// The caller must make sure a byte remains. The high bits of the first byte select the
// representation; dynamic table references and post-base forms are NotSupported.
Result<FieldLine, HeaderError> read_field_line(SectionReader& in) {
  const uint8_t first = in.peek();
  if (first & kIndexedLine) {
    auto index = in.read_int(6);
    if (!index) return Fail(index.error());
    // The index is read before T is checked, so a cut index reports its read error even for a
    // dynamic reference.
    if (!(first & kIndexedStatic)) return Fail(HeaderError::Kind::kNotSupported);
    return static_entry(*index);
  }
  FieldLine line;
  if ((first & 0xc0) == kLiteralNameRef) {
    if (!(first & kLiteralNameRefStatic)) return Fail(HeaderError::Kind::kNotSupported);
    auto index = in.read_int(4);
    if (!index) return Fail(index.error());
    auto entry = static_entry(*index);
    if (!entry) return Fail(entry.error());
    line.name = std::move(entry->name);
  } else if ((first & 0xe0) == kLiteralName) {
    auto name = in.read_literal(kLiteralNameHuffman, 3);
    if (!name) return Fail(name.error());
    line.name = std::move(*name);
  } else {
    // 0001xxxx and 0000xxxx: post-base index and post-base name reference.
    return Fail(HeaderError::Kind::kNotSupported);
  }
  // read_literal peeks its first byte, so a line cut right after its name must be caught here.
  if (in.at_end()) return Fail(HeaderError::Kind::kUnexpectedEnd);
  auto value = in.read_literal(kValueHuffman, 7);
  if (!value) return Fail(value.error());
  line.value = std::move(*value);
  return line;
}

// Refuses control bytes other than tab, and also 0x7f; bytes from 0x80 up pass, so values need not
// be UTF-8.
bool valid_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// RFC 9110, section 5.6.2: tchar.
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenChar = make_token_table();

// Checks a regular field name and lower-cases it in place.
bool normalize_name(std::string& name) {
  if (name.empty() || name.size() > kMaxHeaderNameBytes) return false;
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!kTokenChar[u]) return false;
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
  }
  return true;
}

// Returns the slot for a known pseudo-header name, or nullptr; matching is exact and
// case-sensitive.
std::optional<std::string>* pseudo_field(PseudoHeaders& pseudo, std::string_view name) {
  if (name == ":method") return &pseudo.method;
  if (name == ":scheme") return &pseudo.scheme;
  if (name == ":authority") return &pseudo.authority;
  if (name == ":path") return &pseudo.path;
  if (name == ":protocol") return &pseudo.protocol;
  if (name == ":status") return &pseudo.status;
  return nullptr;
}

void append_debug_value(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "Some(\"";
  for (unsigned char c : *value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += "\")";
}

}  // namespace

std::string debug_string(const PseudoHeaders& pseudo) {
  std::string out = "PseudoHeaders { method: ";
  append_debug_value(out, pseudo.method);
  out += ", scheme: ";
  append_debug_value(out, pseudo.scheme);
  out += ", authority: ";
  append_debug_value(out, pseudo.authority);
  out += ", path: ";
  append_debug_value(out, pseudo.path);
  out += ", protocol: ";
  append_debug_value(out, pseudo.protocol);
  out += ", status: ";
  append_debug_value(out, pseudo.status);
  out += " }";
  return out;
}

// A new name gets an index_ entry pointing at the position its new Entry takes in entries_, which
// keeps the two in step; size_ counts values, not names. Pointers returned by find() or first()
// may be invalidated when a later append grows a vector.
void HeaderMap::append(std::string_view name, std::string_view value) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    it = index_.emplace(std::string(name), entries_.size()).first;
    entries_.push_back(Entry{std::string(name), {}});
  }
  entries_[it->second].values.emplace_back(value);
  ++size_;
}

// The transparent NameHash and equal_to<> let lookups take a string_view without building a
// std::string.
const std::vector<std::string>* HeaderMap::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].values;
}

const std::string* HeaderMap::first(std::string_view name) const {
  const auto* values = find(name);
  // front() is never called on an empty vector, because every indexed name was added together with
  // a value.
  return values ? &values->front() : nullptr;
}

std::string to_string(const HeaderError& error) {
  switch (error.kind) {
    case HeaderError::Kind::kMalformed:
      return "malformed";
    case HeaderError::Kind::kUnexpectedEnd:
      return "unexpected end";
    case HeaderError::Kind::kNotSupported:
      return "not supported";
    case HeaderError::Kind::kRepeatedPseudoHeader:
      return "repeated pseudo-header";
    case HeaderError::Kind::kInvalidEncoding:
      // With error_len set, the text gives the bad sequence's length; without it, the input ended
      // mid-character at valid_up_to.
      if (error.utf8.error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error.utf8.error_len) +
               " bytes from index " + std::to_string(error.utf8.valid_up_to);
      }
      return "incomplete utf-8 byte sequence from index " + std::to_string(error.utf8.valid_up_to);
    case HeaderError::Kind::kInvalidHeaderName:
      return "invalid HTTP header name";
    case HeaderError::Kind::kInvalidHeaderValue:
      return "failed to parse header value";
    case HeaderError::Kind::kTooManyFields:
      return "too many header fields";
  }
  // Reached only for a kind outside the listed enumerators.
  return "malformed";
}

std::string_view debug_string(const HeaderError& error) {
  switch (error.kind) {
    case HeaderError::Kind::kMalformed:
      return "Malformed";
    case HeaderError::Kind::kUnexpectedEnd:
      return "UnexpectedEnd";
    case HeaderError::Kind::kNotSupported:
      return "NotSupported";
    case HeaderError::Kind::kRepeatedPseudoHeader:
      return "RepeatedPseudoHeader";
    case HeaderError::Kind::kInvalidEncoding:
      return "InvalidEncoding";
    case HeaderError::Kind::kInvalidHeaderName:
      return "InvalidHeaderName";
    case HeaderError::Kind::kInvalidHeaderValue:
      return "InvalidHeaderValue";
    case HeaderError::Kind::kTooManyFields:
      return "TooManyFields";
  }
  return "Malformed";
}

void encode_header_block(const PseudoHeaders& pseudo, const HeaderMap& fields,
                         std::vector<uint8_t>& out) {
  // Required Insert Count 0, Delta Base 0: nothing refers to the dynamic table.
  out.push_back(0x00);
  out.push_back(0x00);
  // Pseudo-headers go first in this fixed order, and absent ones are skipped.
  const std::pair<std::string_view, const std::optional<std::string>*> pseudo_lines[] = {
      {":method", &pseudo.method},       {":scheme", &pseudo.scheme},
      {":authority", &pseudo.authority}, {":path", &pseudo.path},
      {":protocol", &pseudo.protocol},   {":status", &pseudo.status},
  };
  for (const auto& [name, value] : pseudo_lines) {
    if (*value) encode_line(name, **value, out);
  }
  for (const auto& entry : fields.entries()) {
    for (const auto& value : entry.values) encode_line(entry.name, value, out);
  }
}

Result<HeaderBlock, HeaderError> decode_header_block(std::span<const uint8_t> section) {
  // A section needs at least its two prefix bytes.
  if (section.size() < 2) return Fail(HeaderError::Kind::kUnexpectedEnd);
  // Required Insert Count must be 0 (no dynamic table); Delta Base is moot.
  if (section[0] != 0) return Fail(HeaderError::Kind::kNotSupported);
  SectionReader in(section.subspan(2));
  HeaderBlock block;
  while (!in.at_end()) {
    auto line = read_field_line(in);
    if (!line) return Fail(line.error());
    // Value rules apply to pseudo-headers too, before the name is classified.
    if (!valid_value(line->value)) return Fail(HeaderError::Kind::kInvalidHeaderValue);
    if (!line->name.empty() && line->name[0] == ':') {
      // Pseudo names are matched without lower-casing, so ":Method" is Malformed, and a second
      // :path is RepeatedPseudoHeader.
      auto* field = pseudo_field(block.pseudo, line->name);
      if (!field) return Fail(HeaderError::Kind::kMalformed);
      if (*field) return Fail(HeaderError::Kind::kRepeatedPseudoHeader);
      *field = std::move(line->value);
      continue;
    }
    // Only regular names are validated and lower-cased before storing.
    if (!normalize_name(line->name)) return Fail(HeaderError::Kind::kInvalidHeaderName);
    // Checked before the append, so a map holds at most kMaxValues values and one more regular
    // line fails the whole section.
    if (block.fields.size() == HeaderMap::kMaxValues) {
      return Fail(HeaderError::Kind::kTooManyFields);
    }
    block.fields.append(line->name, line->value);
  }
  return block;
}

}  // namespace varn::h3
