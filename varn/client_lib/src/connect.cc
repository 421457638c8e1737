#include "varn/client_lib/src/connect.h"

#include "varn/base/src/log.h"
#include "varn/client_lib/src/gateway.h"
#include "varn/client_lib/src/room/join_data.h"
#include "varn/common/src/quic/path_reports.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/webtransport/session_connect.h"

namespace varn::client {
namespace {

using token::Audience;

ConnectFailure failure(const ConnectState& state, std::string message) {
  return ConnectFailure{std::move(message), state.attempts, state.authorization_failures};
}

ConnectFailure authorization_failure(ConnectState& state, std::string message) {
  ++state.authorization_failures;
  return failure(state, std::move(message));
}

void warn_about_relaxed_checks(const std::optional<ConnectOptions>& options) {
  if (!options) return;
  if (options->allow_invalid_certificates) {
    log::warn("room.tls_certificate_validation_disabled",
              {{"note",
                "TLS certificate validation disabled; ensure you trust the server "
                "certificate"}});
  }
  if (options->allow_invalid_hostnames) {
    log::warn("room.tls_hostname_validation_disabled",
              {{"note",
                "TLS hostname validation disabled; ensure you trust the server "
                "name/endpoint"}});
  }
}

// A gateway address with http:// is the caller's choice and is kept, but
// the token goes to it unencrypted: the room says so once, the first time
// it asks such a gateway, and names neither the token nor the address's
// path (which may carry credentials of its own).
void warn_about_plain_gateway(ConnectState& state, const RoomShared& room,
                              const http::Url& gateway) {
  if (gateway.scheme != http::Scheme::kHttp || state.warned_plain_gateway) return;
  state.warned_plain_gateway = true;
  log::warn("room.gateway_without_tls",
            {{"room", room.id()},
             {"host", gateway.host},
             {"note", "gateway address uses http://; the access token is sent unencrypted"}});
}

// Why a token does not decode, after "invalid initial token: " or "gateway
// returned invalid token: ": the decoder's text, and for text that is no
// JWT at all (an access key, a room name) what a token looks like. Never
// the token itself.
std::string why_undecodable(const token::TokenError& error) {
  std::string text = token::to_string(error);
  if (error.kind == token::TokenError::Kind::kFormat) {
    text += " (a token is three base64url parts joined by '.')";
  }
  return text;
}

// Why a token cannot go to the room server directly, for "token got
// rejected": `whose` is "the token" or "the gateway's token".
std::string why_not_direct(const token::Claims& claims, std::string_view whose) {
  const std::string subject(whose);
  if (!token::claims_has_audience(claims, Audience::kSfu, false)) {
    return subject + " is not meant for the room server (its audience has no sfu)";
  }
  if (!claims.adr) return subject + " names no room server address (adr)";
  auto url = http::parse_url("https://" + *claims.adr);
  if (!url) {
    return subject + " names an invalid room server address (adr) '" + *claims.adr + "' (" +
           url.error().detail + ")";
  }
  return subject + " failed three room server attempts in a row";
}

// Why a token that cannot go direct cannot go to the gateway either.
std::string why_not_gateway(const token::Claims& claims) {
  if (!token::claims_has_audience(claims, Audience::kGateway, true)) {
    return "its audience has no gateway";
  }
  return "the room has no gateway address";
}

// "host:port" of the room server the attempt connects to, with the port a
// connect uses when the address names none.
std::string server_host_and_port(const http::Url& server) {
  auto target = webtransport::read_server_target(server);
  if (!target) return http::to_string(server);
  const bool bracketed = target->host.find(':') != std::string::npos;
  std::string host = bracketed ? "[" + target->host + "]" : target->host;
  return host + ":" + std::to_string(target->port);
}

// The room server did not open the room in time. Which attempt it was
// tells a program that sees only the last of three why 15 s went by; a
// port the kernel reported unreachable tells a server that is not running
// from one that does not answer.
std::string timeout_text(const std::string& server_name, const ConnectState& state,
                         const quic::PathReports& path_reports) {
  std::string text = "connect timeout: " + server_name + " did not open the room within " +
                     std::to_string(kRoomOpenTimeLimit.count() / 1000) + " s (attempt " +
                     std::to_string(state.attempts) + ")";
  if (path_reports.port_unreachable_reported()) {
    text += "; the kernel reported the port unreachable (ICMP)";
  }
  return text;
}

std::string current_token(RoomShared& room) {
  auto lock = room.lock_join_data();
  return room.join_data().token;
}

// What the gateway's token says, for the log: never the token itself.
std::string describe_claims(const token::Claims& claims) {
  std::string text = "user " + claims.uid;
  if (claims.adr) text += " at " + *claims.adr;
  return text;
}

// Exchanges the room's token for one from the gateway. On success the
// gateway's token is the room's token from now on, for this attempt and
// every later one, and its claims are returned. A token that does not
// decode is never stored: the good one stays for the next attempt.
asio::awaitable<Result<token::DecodedToken, ConnectFailure>> exchange_at_gateway(
    ConnectState& state, RoomShared& room, const token::DecodedToken& current) {
  if (!room.gateway() || !token::claims_has_audience(current.claims, Audience::kGateway, true)) {
    co_return Fail(authorization_failure(
        state, "token got rejected: " + why_not_direct(current.claims, "the token") + " and " +
                   why_not_gateway(current.claims)));
  }
  log::info("room.connecting_to_gateway", {{"room", room.id()}});
  warn_about_plain_gateway(state, room, *room.gateway());
  auto client = acquire_gateway_client();
  if (!client) co_return Fail(failure(state, to_string(client.error())));
  auto returned =
      co_await request_gateway_token(**client, http::to_string(*room.gateway()), current.token);
  if (!returned) {
    const GatewayError& error = returned.error();
    // Whether the gateway could be asked at all is no verdict on the token.
    const bool counts =
        error.kind != GatewayError::Kind::kConnection && error.kind != GatewayError::Kind::kClient;
    co_return Fail(counts ? authorization_failure(state, to_string(error))
                          : failure(state, to_string(error)));
  }
  auto decoded = token::verify_token(std::move(*returned), token::DecodeOnly{});
  if (!decoded) {
    co_return Fail(authorization_failure(
        state, "gateway returned invalid token: " + why_undecodable(decoded.error())));
  }
  {
    auto lock = room.lock_join_data();
    room.join_data().token = decoded->token;
  }
  state.room_server_attempts = 0;
  log::info("room.gateway_token",
            {{"room", room.id()}, {"claims", describe_claims(decoded->claims)}});
  if (token::claims_equal(decoded->claims, current.claims)) {
    co_return Fail(failure(state, "received similar token"));
  }
  co_return std::move(*decoded);
}

}  // namespace

bool connects_directly(const token::Claims& claims, uint64_t room_server_attempts) {
  const bool back_to_gateway = room_server_attempts >= kDirectAttemptsBeforeGateway &&
                               token::claims_has_audience(claims, Audience::kGateway, true);
  return !back_to_gateway && token::claims_has_audience(claims, Audience::kSfu, false) &&
         token::claims_address_url(claims).has_value();
}

asio::awaitable<Result<OpenedRoom, ConnectFailure>> connect_room(ConnectState& state,
                                                                 std::shared_ptr<RoomShared> room,
                                                                 Bytes user_data) {
  ++state.attempts;
  auto decoded = token::verify_token(current_token(*room), token::DecodeOnly{});
  if (!decoded) {
    co_return Fail(
        authorization_failure(state, "invalid initial token: " + why_undecodable(decoded.error())));
  }
  warn_about_relaxed_checks(state.options);
  if (!connects_directly(decoded->claims, state.room_server_attempts)) {
    // One trip to the gateway per attempt: a gateway that keeps handing out
    // tokens that cannot go direct must not be asked again without a delay.
    auto exchanged = co_await exchange_at_gateway(state, *room, *decoded);
    if (!exchanged) co_return Fail(std::move(exchanged).error());
    decoded = std::move(*exchanged);
    if (!connects_directly(decoded->claims, state.room_server_attempts)) {
      co_return Fail(authorization_failure(
          state, "token got rejected: " + why_not_direct(decoded->claims, "the gateway's token")));
    }
  }

  http::Url server = *token::claims_address_url(decoded->claims);
  const std::string server_name = server_host_and_port(server);
  ++state.room_server_attempts;
  log::info("room.connecting_to_sfu",
            {{"room", room->id()}, {"attempt", state.room_server_attempts}});
  auto pool = room->pool().lock();
  if (!pool) co_return Fail(authorization_failure(state, "closed"));
  HelloRoom hello = snapshot_room_join_data(*room, std::move(user_data));
  auto path_reports = std::make_shared<quic::PathReports>();
  auto opened = co_await runtime::with_time_limit(
      open_room(std::move(pool), std::move(server), state.options.value_or(ConnectOptions{}),
                std::move(hello), room->unread_events(), path_reports),
      kRoomOpenTimeLimit);
  if (!opened) co_return Fail(failure(state, timeout_text(server_name, state, *path_reports)));
  if (!*opened) {
    const OpenRoomError& error = opened->error();
    if (error.kind == OpenRoomError::Kind::kOpenRoomRejected) {
      co_return Fail(authorization_failure(state, to_string(error)));
    }
    co_return Fail(failure(state, to_string(error)));
  }
  state.attempts = 0;
  state.room_server_attempts = 0;
  state.authorization_failures = 0;
  co_return std::move(**opened);
}

}  // namespace varn::client
