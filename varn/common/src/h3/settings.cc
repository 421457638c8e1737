/*
 * Encodes, decodes and prints HTTP/3 SETTINGS through the single table kFields, which ties each
 * known identifier to a printable name and a pointer to a member of Settings. Every function here
 * walks that table, so its row order fixes both the wire order of the encoder and the order of
 * debug_string. The encoder calls settings_payload_size first and asserts that the bytes it writes
 * equal that size. The decoder keeps one record of known identifiers and another of all other
 * identifiers so it can reject any repeat.
 */
#include "varn/common/src/h3/settings.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <unordered_set>

namespace varn::h3 {
namespace {

// The fields in wire order; one row per known identifier.
struct Field {
  uint64_t id;
  const char* name;
  // A pointer to member lets one loop read or write any field as settings.*member.
  uint64_t Settings::*member;
};
// The decoder keeps a 32-bit mask with one bit per row, so this table must stay under 32 rows.
constexpr std::array<Field, 8> kFields{{
    {kSettingQpackMaxTableCapacity, "qpack_max_table_capacity",
     &Settings::qpack_max_table_capacity},
    {kSettingMaxFieldSectionSize, "max_field_section_size", &Settings::max_field_section_size},
    {kSettingQpackBlockedStreams, "qpack_blocked_streams", &Settings::qpack_blocked_streams},
    {kSettingEnableConnectProtocol, "enable_connect_protocol", &Settings::enable_connect_protocol},
    {kSettingH3Datagram, "h3_datagram", &Settings::h3_datagram},
    {kSettingH3DatagramDraft4, "h3_datagram_draft4", &Settings::h3_datagram_draft4},
    {kSettingEnableWebTransportDraft4, "enable_webtransport_draft4",
     &Settings::enable_webtransport_draft4},
    {kSettingWebTransportMaxSessions, "webtransport_max_sessions",
     &Settings::webtransport_max_sessions},
}};

}  // namespace

// The QPACK fields stay 0, so they are not sent and the peer sees no dynamic table.
Settings client_settings() {
  Settings settings;
  settings.enable_connect_protocol = 1;
  settings.h3_datagram = 1;
  settings.h3_datagram_draft4 = 1;
  settings.enable_webtransport_draft4 = 1;
  settings.webtransport_max_sessions = 1;
  return settings;
}

// Unlike the encoder, this prints every field, zeros included.
std::string debug_string(const Settings& settings) {
  std::string out = "Settings { ";
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (i) out += ", ";
    out += kFields[i].name;
    out += ": ";
    out += std::to_string(settings.*kFields[i].member);
  }
  out += " }";
  return out;
}

std::string to_string(const SettingsError& error) {
  switch (error.kind) {
    case SettingsError::Kind::kInvalid:
      return "invalid format";
    case SettingsError::Kind::kRepeated: {
      char hex[24];
      // 24 bytes hold the 16 hex digits of any 64-bit value plus the terminator.
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(error.id));
      return "0x" + std::string(hex) + " was repeated";
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return "invalid format";
}

std::string debug_string(const SettingsError& error) {
  if (error.kind == SettingsError::Kind::kInvalid) return "Invalid";
  return "Repeated(" + std::to_string(error.id) + ")";
}

// Zero fields add nothing. The identifiers are constants below 2^62, so only the value's size can
// be 0. For client_settings: 0x08 1+1, 0x33 1+1, 0xffd277 4+1, 0x2b603742 4+1, 0xc671706a 8+1,
// total 23.
Result<size_t, EncodeError> settings_payload_size(const Settings& settings) {
  size_t size = 0;
  for (const auto& field : kFields) {
    uint64_t value = settings.*field.member;
    if (value == 0) continue;
    size_t value_size = varint_size(value);
    if (value_size == 0) return Fail(EncodeError::kVarintTooLarge);
    size += varint_size(field.id) + value_size;
  }
  return size;
}

Result<size_t, EncodeError> encode_settings_payload(const Settings& settings,
                                                    std::span<uint8_t> out) {
  // Sizing first means an oversized value or a short buffer fails before any byte is written.
  auto size = settings_payload_size(settings);
  if (!size) return Fail(size.error());
  if (out.size() < *size) return Fail(EncodeError::kNoBuf);
  size_t at = 0;
  for (const auto& field : kFields) {
    uint64_t value = settings.*field.member;
    if (value == 0) continue;
    // These results are dereferenced without checks. The size check above guarantees each write
    // has room and each value fits.
    at += *encode_varint(field.id, out.subspan(at));
    at += *encode_varint(value, out.subspan(at));
  }
  assert(at == *size);
  return at;
}

Result<Settings, SettingsError> decode_settings_payload(std::span<const uint8_t> payload) {
  Settings settings;
  uint32_t seen_known = 0;  // bit i: kFields[i] was seen
  // Unknown and reserved identifiers are remembered by value, so repeats among them are caught
  // too.
  std::unordered_set<uint64_t> seen_other;
  size_t at = 0;
  while (at < payload.size()) {
    // decode_varint fails only with Incomplete, so any failure here is a truncated pair.
    auto id = decode_varint(payload.subspan(at));
    if (!id) return Fail(SettingsError::invalid());
    at += id->consumed;
    auto value = decode_varint(payload.subspan(at));
    if (!value) return Fail(SettingsError::invalid());
    at += value->consumed;

    bool known = false;
    // The loop does not break; the row identifiers are distinct, so at most one row matches.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].id != id->value) continue;
      known = true;
      // The check compares decoded values, so the same identifier written in a longer varint form
      // still counts as a repeat.
      if (seen_known & (1u << i)) return Fail(SettingsError::repeated(id->value));
      seen_known |= 1u << i;
      // A decoded value of 0 is stored as 0, which is the same as the setting being absent.
      settings.*kFields[i].member = value->value;
    }
    // insert reports false in .second when the identifier was already present.
    if (!known && !seen_other.insert(id->value).second) {
      return Fail(SettingsError::repeated(id->value));
    }
  }
  // Each decode step consumed only bytes it had, so the position lands exactly on the end.
  assert(at == payload.size());
  return settings;
}

}  // namespace varn::h3
