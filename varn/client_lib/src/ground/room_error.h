// Error values of the room client and the networking code it shares with the
// transport: what went wrong while joining, keeping or using a room.
//
// Every type has a display text (`to_string`), the lower error it wraps for
// error chains (`source`, as that error's display text) and a debug form for
// logs (`debug_string`). A transparent variant shows the carried error's text
// unchanged and reports that error's own source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "varn/common/src/datagram/datagram_error.h"

namespace varn::client {

// An error of another layer (QUIC, HTTP client, JSON reader, frame codec,
// connect task) as carried by the types below: its display text and the text
// of its own source, if any.
struct LowerError {
  std::string text;
  std::optional<std::string> source;
  friend bool operator==(const LowerError&, const LowerError&) = default;
};

struct GatewayError {
  enum class Kind : uint8_t {
    kInvalidAuthorizationValue,  // token not usable in "Bearer {}"; lower: the header error
    kConnection,                 // request or response failed; lower: HTTP client error
    kClient,                     // HTTP client could not be set up; lower: its error
    kJson,                       // reply is not JSON; lower: the JSON reader's error
    kInvalidResponse,            // JSON without token or error message
    kRejected,                   // lower.text: the gateway's error message
  };
  static GatewayError invalid_authorization_value(std::string text) {
    return {Kind::kInvalidAuthorizationValue, {std::move(text), {}}};
  }
  static GatewayError connection(LowerError lower) { return {Kind::kConnection, std::move(lower)}; }
  static GatewayError client(LowerError lower) { return {Kind::kClient, std::move(lower)}; }
  static GatewayError json(std::string text) { return {Kind::kJson, {std::move(text), {}}}; }
  static GatewayError invalid_response() { return {Kind::kInvalidResponse, {}}; }
  static GatewayError rejected(std::string message) {
    return {Kind::kRejected, {std::move(message), {}}};
  }

  // The same error for a reply that came with HTTP status `status`: a body
  // that is no token reads differently after a 404 than after a 200.
  GatewayError with_http_status(uint16_t status) && {
    http_status = status;
    return std::move(*this);
  }

  Kind kind;
  LowerError lower;
  // kJson and kInvalidResponse: the status of the reply, when one came.
  std::optional<uint16_t> http_status = std::nullopt;
  friend bool operator==(const GatewayError&, const GatewayError&) = default;
};
std::string to_string(const GatewayError& error);
std::optional<std::string> source(const GatewayError& error);
std::string debug_string(const GatewayError& error);

// Errors of a WebTransport session's streams.
struct SessionError {
  enum class Kind : uint8_t {
    kWrite,                 // lower: the QUIC stream write error (transparent)
    kConnection,            // lower: the QUIC connection error (transparent)
    kVarIntBoundsExceeded,  // "value too large for varint encoding"
  };
  static SessionError write(std::string text) { return {Kind::kWrite, {std::move(text), {}}}; }
  static SessionError connection(std::string text) {
    return {Kind::kConnection, {std::move(text), {}}};
  }
  static SessionError var_int_bounds_exceeded() { return {Kind::kVarIntBoundsExceeded, {}}; }

  Kind kind;
  LowerError lower;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};
std::string to_string(const SessionError& error);
std::optional<std::string> source(const SessionError& error);
std::string debug_string(const SessionError& error);

struct OpenRoomError {
  enum class Kind : uint8_t {
    kConnect,             // LowerError: the connect task's error (transparent)
    kOpenBiDi,            // SessionError: opening the room stream (transparent)
    kInvalidServerHello,  // LowerError: writing the hello or reading the answer (transparent)
    kOpenRoomRejected,    // std::string: the server's message
    kClosed,              // the pool was shut down
  };
  using Payload = std::variant<std::monostate, LowerError, SessionError, std::string>;

  OpenRoomError(Kind kind, Payload payload = {}) : kind(kind), payload(std::move(payload)) {}
  OpenRoomError(SessionError error) : OpenRoomError(Kind::kOpenBiDi, std::move(error)) {}
  // `text`: the connect task's error.
  static OpenRoomError connect(std::string text) {
    return {Kind::kConnect, LowerError{std::move(text), {}}};
  }
  // `text`: why the hello could not be written or its answer not read.
  static OpenRoomError invalid_server_hello(std::string text) {
    return {Kind::kInvalidServerHello, LowerError{std::move(text), {}}};
  }
  static OpenRoomError rejected(std::string message) {
    return {Kind::kOpenRoomRejected, std::move(message)};
  }
  static OpenRoomError closed() { return OpenRoomError(Kind::kClosed); }

  Kind kind;
  Payload payload;
  friend bool operator==(const OpenRoomError&, const OpenRoomError&) = default;
};
std::string to_string(const OpenRoomError& error);
std::optional<std::string> source(const OpenRoomError& error);
std::string debug_string(const OpenRoomError& error);

struct RoomError {
  enum class Kind : uint8_t {
    kAbandoned,  // every handle of the room is gone
    kConnect,    // connecting given up; `payload` holds the composed text
    kConnectionLost,
    kRequested,  // the application closed the room
    kGateway,    // GatewayError
    kOpenRoom,   // OpenRoomError (transparent): opening the room failed
    kEncode,     // LowerError: frame codec (transparent)
    kDecode,     // LowerError: value reader (transparent)
    kUnpackedUserData,
    kFilterRejectedUserData,
    kDatagram,          // DatagramReadError
    kUserDataTooLarge,  // std::string: the size check's text
  };
  using Payload = std::variant<std::monostate, std::string, GatewayError, OpenRoomError, LowerError,
                               DatagramReadError>;

  RoomError(Kind kind, Payload payload = {}) : kind(kind), payload(std::move(payload)) {}
  // Each wrapping variant is made from its lower error.
  RoomError(GatewayError error) : RoomError(Kind::kGateway, std::move(error)) {}
  RoomError(OpenRoomError error) : RoomError(Kind::kOpenRoom, std::move(error)) {}
  RoomError(DatagramReadError error) : RoomError(Kind::kDatagram, error) {}
  static RoomError abandoned() { return RoomError(Kind::kAbandoned); }
  static RoomError requested() { return RoomError(Kind::kRequested); }
  static RoomError connection_lost() { return RoomError(Kind::kConnectionLost); }
  static RoomError connect(std::string text) { return {Kind::kConnect, std::move(text)}; }
  // A call or frame that could not be written.
  static RoomError encode(LowerError lower) { return {Kind::kEncode, std::move(lower)}; }
  // A frame of the room stream that could not be read.
  static RoomError decode(std::string text) {
    return {Kind::kDecode, LowerError{std::move(text), {}}};
  }
  static RoomError unpacked_user_data() { return RoomError(Kind::kUnpackedUserData); }
  static RoomError filter_rejected_user_data() { return RoomError(Kind::kFilterRejectedUserData); }
  // Own user data that no hello may carry, as the size check tells why.
  static RoomError user_data_too_large(std::string text) {
    return {Kind::kUserDataTooLarge, std::move(text)};
  }

  Kind kind;
  Payload payload;
  friend bool operator==(const RoomError&, const RoomError&) = default;
};
std::string to_string(const RoomError& error);
std::optional<std::string> source(const RoomError& error);
std::string debug_string(const RoomError& error);

// A failed send on a peer socket.
struct SocketSendError {
  enum class Kind : uint8_t { kMessageTooLarge, kClosed };
  Kind kind;
  uint64_t limit_bytes = 0;  // kMessageTooLarge
  friend bool operator==(const SocketSendError&, const SocketSendError&) = default;
};
// Largest message a peer socket sends: 10 MiB.
inline constexpr uint64_t kSocketMessageLimitBytes = 10 * 1024 * 1024;
std::string to_string(const SocketSendError& error);
std::string debug_string(const SocketSendError& error);

}  // namespace varn::client
