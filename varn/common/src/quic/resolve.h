// From a host name to an established QUIC connection: host lookup on a
// thread of our own, address families interleaved, one staggered attempt
// per address raced against the others, all under one time limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/path_reports.h"
#include "varn/common/src/quic/quic_error.h"
#include "varn/common/src/tls/tls_client.h"

namespace varn::quic {

// Limit over host lookup and handshake together.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{10'000};
// Attempt i starts i * kAttemptStagger after the first.
inline constexpr std::chrono::milliseconds kAttemptStagger{50};

using ConnectionResult = Result<std::shared_ptr<Connection>, ConnectError>;

// Reorders addresses so that families alternate, IPv4 first: at each
// position, an IPv6 address at an even position or an IPv4 address at an
// odd one is swapped with the first later address of the wanted family;
// when none is left the rest keeps its order.
// Example: v6a, v6b, v4a, v4b -> v4a, v6b, v4b, v6a.
std::vector<asio::ip::udp::endpoint> interleave_address_families(
    std::vector<asio::ip::udp::endpoint> addresses);

// Looks up host and port on a detached thread of its own, so that a hung
// lookup never holds up the runtime's shutdown. Errors: kInvalidServerName
// carrying the lookup's error text, also when the lookup yields no address.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, ConnectError>> lookup_host(
    std::string host, uint16_t port);

// One attempt at one address: waits index * kAttemptStagger, builds a fresh
// client configuration (reading the trust store again) and connects. The
// connection tells `path_reports` (when given) what the kernel reports.
// Errors: those of build_quic_client_config and Connection::connect.
asio::awaitable<ConnectionResult> connect_endpoint(
    size_t index, asio::ip::udp::endpoint address, std::string server_name, tls::TlsOptions options,
    TransportConfig transport = {}, std::shared_ptr<PathReports> path_reports = nullptr);

// Races connect_endpoint over the addresses in order: the first success
// wins and the other attempts are cancelled (their connections closed);
// when all fail, the error of the last to fail is the result.
// Errors: kInvalidServerName when addresses is empty.
asio::awaitable<ConnectionResult> race_endpoints(
    std::vector<asio::ip::udp::endpoint> addresses, std::string server_name,
    tls::TlsOptions options, TransportConfig transport = {},
    std::shared_ptr<PathReports> path_reports = nullptr);

// lookup_host, interleave_address_families and race_endpoints within
// `limit`; on expiry the result is kQuicConnection with a timed-out
// connection error. Without a limit the caller bounds the whole, as the
// room client does with its own over the room's open; `path_reports` then
// tells the caller what the kernel said of the path meanwhile.
asio::awaitable<ConnectionResult> resolve_and_connect(
    std::string host, uint16_t port, std::string server_name, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> limit = kConnectTimeLimit,
    TransportConfig transport = {}, std::shared_ptr<PathReports> path_reports = nullptr);

}  // namespace varn::quic
