/*
 * Renders the client's error types in three forms: display text, source text for error chains, and
 * a debug form. Errors that wrap another error delegate to that error's own functions. Types that
 * carry a std::variant payload dispatch on the held alternative through Overloaded. Debug names
 * for OpenRoomError and RoomError come from arrays indexed by the enum value, so each array must
 * list the names in the enum's declared order.
 */
#include "varn/client_lib/src/ground/room_error.h"

#include <string_view>

#include "varn/base/src/overloaded.h"

namespace varn::client {
namespace {

// Quotes are added without escaping, so denied becomes "denied" and a quote inside the text stays
// bare.
std::string quoted(std::string_view text) {
  return '"' + std::string(text) + '"';
}

// Only the text appears; the lower error's source is left out of the debug form.
std::string debug_lower(const LowerError& lower) {
  return '(' + quoted(lower.text) + ')';
}

// " (HTTP 404)" after a reply's failure, so that a gateway at a wrong path
// or in trouble shows as such and not only as a body that is no token.
std::string status_suffix(const GatewayError& error) {
  // No status gives an empty suffix, so the display text ends at the base message.
  if (!error.http_status) return {};
  return " (HTTP " + std::to_string(*error.http_status) + ")";
}

}  // namespace

// kConnection, kClient and kRejected show the lower text unchanged. For example, kJson with text
// "trailing characters" and status 404 gives "gateway returned invalid json; trailing characters
// (HTTP 404)".
std::string to_string(const GatewayError& error) {
  using Kind = GatewayError::Kind;
  switch (error.kind) {
    case Kind::kInvalidAuthorizationValue:
      return "authorization contains invalid characters";
    case Kind::kConnection:
    case Kind::kClient:
    case Kind::kRejected:
      return error.lower.text;
    case Kind::kJson:
      return "gateway returned invalid json; " + error.lower.text + status_suffix(error);
    case Kind::kInvalidResponse:
      return "response is not valid" + status_suffix(error);
  }
  // This is reached only for a kind value outside the declared enumerators.
  return "unknown gateway error";
}

// The authorization and JSON kinds replace or prefix the lower text, so that text becomes their
// source. The transparent kinds pass on the lower error's own source instead.
std::optional<std::string> source(const GatewayError& error) {
  using Kind = GatewayError::Kind;
  switch (error.kind) {
    case Kind::kInvalidAuthorizationValue:
    case Kind::kJson:
      return error.lower.text;
    case Kind::kConnection:
    case Kind::kClient:
      return error.lower.source;
    case Kind::kInvalidResponse:
    case Kind::kRejected:
      return std::nullopt;
  }
  return std::nullopt;
}

// The HTTP status is not part of the debug form.
std::string debug_string(const GatewayError& error) {
  using Kind = GatewayError::Kind;
  switch (error.kind) {
    case Kind::kInvalidAuthorizationValue:
      return "InvalidAuthorizationValue" + debug_lower(error.lower);
    case Kind::kConnection:
      return "Connection" + debug_lower(error.lower);
    case Kind::kClient:
      return "Client" + debug_lower(error.lower);
    case Kind::kJson:
      return "Json" + debug_lower(error.lower);
    case Kind::kInvalidResponse:
      return "InvalidResponse";
    case Kind::kRejected:
      return "Rejected" + debug_lower(error.lower);
  }
  return "Unknown";
}

std::string to_string(const SessionError& error) {
  using Kind = SessionError::Kind;
  switch (error.kind) {
    case Kind::kWrite:
    case Kind::kConnection:
      return error.lower.text;
    case Kind::kVarIntBoundsExceeded:
      return "value too large for varint encoding";
  }
  return "unknown session error";
}

std::optional<std::string> source(const SessionError& error) {
  using Kind = SessionError::Kind;
  // kVarIntBoundsExceeded wraps nothing, so it has no source.
  if (error.kind == Kind::kWrite || error.kind == Kind::kConnection) return error.lower.source;
  return std::nullopt;
}

std::string debug_string(const SessionError& error) {
  using Kind = SessionError::Kind;
  switch (error.kind) {
    case Kind::kWrite:
      return "Write" + debug_lower(error.lower);
    case Kind::kConnection:
      return "Connection" + debug_lower(error.lower);
    case Kind::kVarIntBoundsExceeded:
      return "VarIntBoundsExceeded";
  }
  return "Unknown";
}

// The payload alternative picks the text, not the kind, except for an empty payload, where only
// kClosed has a message. For example, rejected("full") gives "open room was rejected: full".
std::string to_string(const OpenRoomError& error) {
  return std::visit(
      Overloaded{
          [&](std::monostate) -> std::string {
            return error.kind == OpenRoomError::Kind::kClosed ? "connection pool is closed"
                                                              : "unknown open room error";
          },
          [](const LowerError& lower) { return lower.text; },
          [](const SessionError& session) { return to_string(session); },
          [](const std::string& message) { return "open room was rejected: " + message; },
      },
      error.payload);
}

// The LowerError and SessionError alternatives are transparent, so the source is the carried
// error's own source.
std::optional<std::string> source(const OpenRoomError& error) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::optional<std::string> { return {}; },
                        [](const LowerError& lower) { return lower.source; },
                        [](const SessionError& session) { return source(session); },
                        [](const std::string&) -> std::optional<std::string> { return {}; },
                    },
                    error.payload);
}

std::string debug_string(const OpenRoomError& error) {
  constexpr std::string_view kNames[] = {"Connect", "OpenBiDi", "InvalidServerHello",
                                         "OpenRoomRejected", "Closed"};
  // kNames lines up with the five kinds in declared order; a new kind needs its name at the same
  // position.
  const std::string name(kNames[static_cast<size_t>(error.kind)]);
  return std::visit(
      Overloaded{
          [&](std::monostate) { return name; },
          [&](const LowerError& lower) { return name + debug_lower(lower); },
          [&](const SessionError& session) { return name + "(" + debug_string(session) + ")"; },
          [&](const std::string& message) { return name + "(" + quoted(message) + ")"; },
      },
      error.payload);
}

// Kinds without a payload get fixed texts first. Every other kind falls through to its payload.
// For example, a gateway rejection "denied" reads "gateway failed with (denied)".
std::string to_string(const RoomError& error) {
  using Kind = RoomError::Kind;
  switch (error.kind) {
    case Kind::kAbandoned:
      return "room has been abandoned";
    case Kind::kConnectionLost:
      return "connection lost";
    case Kind::kRequested:
      return "room closed by user request";
    case Kind::kUnpackedUserData:
      return "user data not packed";
    case Kind::kFilterRejectedUserData:
      return "filter rejected user data";
    default:
      break;
  }
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "unknown room error"; },
                        [](const std::string& text) { return text; },
                        [](const GatewayError& gateway) {
                          return "gateway failed with (" + to_string(gateway) + ")";
                        },
                        [](const OpenRoomError& open) { return to_string(open); },
                        [](const LowerError& lower) { return lower.text; },
                        [](const DatagramReadError& datagram) {
                          return "invalid datagram (" + to_string(datagram) + ")";
                        },
                    },
                    error.payload);
}

// The gateway and datagram alternatives wrap their error, so that error's display text becomes the
// source. The OpenRoom and LowerError alternatives are transparent and pass on the inner source.
std::optional<std::string> source(const RoomError& error) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::optional<std::string> { return {}; },
                        // The composed text of Connect is no error of its own.
                        [](const std::string&) -> std::optional<std::string> { return {}; },
                        [](const GatewayError& gateway) -> std::optional<std::string> {
                          return to_string(gateway);
                        },
                        [](const OpenRoomError& open) { return source(open); },
                        [](const LowerError& lower) { return lower.source; },
                        [](const DatagramReadError& datagram) -> std::optional<std::string> {
                          return to_string(datagram);
                        },
                    },
                    error.payload);
}

std::string debug_string(const RoomError& error) {
  constexpr std::string_view kNames[] = {"Abandoned",        "Connect",
                                         "ConnectionLost",   "Requested",
                                         "Gateway",          "OpenRoom",
                                         "Encode",           "Decode",
                                         "UnpackedUserData", "FilterRejectedUserData",
                                         "Datagram",         "UserDataTooLarge"};
  // There are twelve names, one for each Kind in declared order, indexed by the enum value.
  const std::string name(kNames[static_cast<size_t>(error.kind)]);
  return std::visit(
      Overloaded{
          [&](std::monostate) { return name; },
          [&](const std::string& text) { return name + "(" + quoted(text) + ")"; },
          [&](const GatewayError& gateway) { return name + "(" + debug_string(gateway) + ")"; },
          [&](const OpenRoomError& open) { return name + "(" + debug_string(open) + ")"; },
          [&](const LowerError& lower) { return name + debug_lower(lower); },
          [&](const DatagramReadError& datagram) {
            return name + "(" + debug_string(datagram) + ")";
          },
      },
      error.payload);
}

std::string to_string(const SocketSendError& error) {
  // Every kind other than kClosed renders the limit. For example, 10485760 gives "message can be
  // at most 10485760 bytes long".
  if (error.kind == SocketSendError::Kind::kClosed) return "socket closed";
  return "message can be at most " + std::to_string(error.limit_bytes) + " bytes long";
}

std::string debug_string(const SocketSendError& error) {
  if (error.kind == SocketSendError::Kind::kClosed) return "Closed";
  return "MessageTooLarge(" + std::to_string(error.limit_bytes) + ")";
}

}  // namespace varn::client
