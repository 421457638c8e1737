// HTTP/3 SETTINGS (RFC 9114, section 7.2.4): the record and its payload codec.
//
// The payload is a sequence of (identifier, value) pairs, each a QUIC varint.
// The encoder writes the non-zero fields in declaration order. The decoder
// reads pairs to the end of the payload: a pair cut off by the end is
// invalid, any identifier seen twice is repeated, and identifiers it does not
// know (including reserved ones, which real servers send) are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/varint.h"

namespace varn::h3 {

// Setting identifiers.
inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;  // RFC 9204
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;    // RFC 9114
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;    // RFC 9204
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr uint64_t kSettingH3Datagram = 0x33;             // RFC 9297
inline constexpr uint64_t kSettingH3DatagramDraft4 = 0xffd277;   // draft-04 id
inline constexpr uint64_t kSettingEnableWebTransportDraft4 = 0x2b603742;
inline constexpr uint64_t kSettingWebTransportMaxSessions = 0xc671706a;

// A field of value 0 is not sent.
struct Settings {
  uint64_t qpack_max_table_capacity = 0;  // 0: no QPACK dynamic table
  uint64_t max_field_section_size = 0;    // 0: not announced
  uint64_t qpack_blocked_streams = 0;
  uint64_t enable_connect_protocol = 0;
  uint64_t h3_datagram = 0;
  uint64_t h3_datagram_draft4 = 0;
  uint64_t enable_webtransport_draft4 = 0;
  uint64_t webtransport_max_sessions = 0;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// What this client announces: static-table QPACK only, extended CONNECT,
// HTTP datagrams (both identifiers) and one WebTransport session.
Settings client_settings();

// "Settings { qpack_max_table_capacity: 0, ..., webtransport_max_sessions: 1 }"
std::string debug_string(const Settings& settings);

struct SettingsError {
  enum class Kind : uint8_t { kInvalid, kRepeated };
  Kind kind = Kind::kInvalid;
  uint64_t id = 0;  // the repeated identifier

  static SettingsError invalid() { return {Kind::kInvalid, 0}; }
  static SettingsError repeated(uint64_t id) { return {Kind::kRepeated, id}; }
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};
// "invalid format", or "0x33 was repeated" (lowercase hex, no leading zeros).
std::string to_string(const SettingsError& error);
// "Invalid" or "Repeated(51)".
std::string debug_string(const SettingsError& error);

// Exact size of the payload encode_settings_payload writes. Errors:
// kVarintTooLarge when a non-zero value is 2^62 or more.
Result<size_t, EncodeError> settings_payload_size(const Settings& settings);

// Writes the payload to the front of `out`; returns the bytes written.
// Errors: kVarintTooLarge, kNoBuf (nothing meaningful is written).
Result<size_t, EncodeError> encode_settings_payload(const Settings& settings,
                                                    std::span<uint8_t> out);

// Decodes a whole SETTINGS payload. Errors: kInvalid for a truncated pair,
// kRepeated with the first identifier that occurs a second time.
Result<Settings, SettingsError> decode_settings_payload(std::span<const uint8_t> payload);

}  // namespace varn::h3
