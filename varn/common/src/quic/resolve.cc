#include "varn/common/src/quic/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "varn/base/src/log.h"
#include "varn/common/src/runtime/oneshot.h"
#include "varn/common/src/runtime/race.h"

namespace varn::quic {
namespace {

using asio::ip::udp;
using Endpoints = std::vector<udp::endpoint>;
using LookupResult = Result<Endpoints, ConnectError>;

// A failed lookup names what was looked up: the resolver's own text says
// only that a name did not resolve, not which of a program's servers it was.
ConnectError lookup_failed(std::string_view reason, const std::string& host, uint16_t port) {
  return ConnectError::invalid_server_name(std::string(reason) + " (looking up " + host + ":" +
                                           std::to_string(port) + ")");
}

LookupResult blocking_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rv = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rv != 0) {
    return Fail(
        lookup_failed(rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv), host, port));
  }
  Endpoints out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.push_back(endpoint);
  }
  freeaddrinfo(list);
  if (out.empty()) return Fail(lookup_failed("no addresses found for the host name", host, port));
  return out;
}

}  // namespace

Endpoints interleave_address_families(Endpoints addresses) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    bool want_v4 = i % 2 == 0;
    if (addresses[i].address().is_v4() == want_v4) continue;
    size_t j = i + 1;
    while (j < addresses.size() && addresses[j].address().is_v4() != want_v4) ++j;
    if (j == addresses.size()) break;
    std::swap(addresses[i], addresses[j]);
  }
  return addresses;
}

asio::awaitable<LookupResult> lookup_host(std::string host, uint16_t port) {
  // The thread outlives nothing it uses: if this coroutine goes away first,
  // the receiver goes with it and the thread's send just fails.
  auto [sender, receiver] = runtime::make_oneshot<LookupResult>();
  try {
    std::thread([sender = std::move(sender), host, port]() mutable {
      std::move(sender).send(blocking_lookup(host, port));
    }).detach();
  } catch (const std::system_error& e) {
    co_return Fail(ConnectError::invalid_server_name(e.what()));
  }
  std::optional<LookupResult> result = co_await receiver.async_receive(asio::use_awaitable);
  if (!result)
    co_return Fail(ConnectError::invalid_server_name("host lookup ended without a result"));
  co_return std::move(*result);
}

asio::awaitable<ConnectionResult> connect_endpoint(size_t index, udp::endpoint address,
                                                   std::string server_name, tls::TlsOptions options,
                                                   TransportConfig transport,
                                                   std::shared_ptr<PathReports> path_reports) {
  if (index > 0) {
    asio::steady_timer stagger(co_await asio::this_coro::executor, index * kAttemptStagger);
    co_await stagger.async_wait(asio::use_awaitable);
  }
  auto config = build_quic_client_config(options);
  if (!config) co_return Fail(config.error());
  config->transport = transport;
  config->path_reports = std::move(path_reports);
  log::debug("quic.trying", {{"server_name", server_name},
                             {"address", address.address().to_string()},
                             {"port", address.port()}});
  co_return co_await Connection::connect(address, std::move(server_name), std::move(*config));
}

asio::awaitable<ConnectionResult> race_endpoints(Endpoints addresses, std::string server_name,
                                                 tls::TlsOptions options, TransportConfig transport,
                                                 std::shared_ptr<PathReports> path_reports) {
  if (addresses.empty()) {
    co_return Fail(ConnectError::invalid_server_name("no addresses to connect to"));
  }
  // An attempt's result and its place among the attempts that ended:
  // several may end before this coroutine looks, and the last to fail
  // names the race's failure. The count is shared because a cancelled
  // attempt may end after the race.
  struct Ended {
    ConnectionResult result;
    uint64_t order;
  };
  auto ended_count = std::make_shared<uint64_t>(0);
  auto attempt = [](size_t index, udp::endpoint address, std::string server_name,
                    tls::TlsOptions options, TransportConfig transport,
                    std::shared_ptr<PathReports> path_reports,
                    std::shared_ptr<uint64_t> ended_count) -> asio::awaitable<Ended> {
    ConnectionResult result = co_await connect_endpoint(
        index, address, std::move(server_name), options, transport, std::move(path_reports));
    co_return Ended{std::move(result), ++*ended_count};
  };

  auto executor = co_await asio::this_coro::executor;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  auto notifier = std::make_shared<runtime::Notifier>(executor);
  std::vector<runtime::ChildTask<Ended>> attempts;
  attempts.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    attempts.emplace_back(
        executor,
        attempt(i, addresses[i], server_name, options, transport, path_reports, ended_count),
        notifier);
  }
  // Attempts are cancelled only from here, while this coroutine runs and so
  // every attempt not done still exists; never from a destructor, which a
  // runtime going away may run after it destroyed the attempts. A connection
  // an attempt makes after all stays in its task and is dropped with it,
  // which closes it.
  auto cancel_attempts = [&attempts] {
    for (runtime::ChildTask<Ended>& a : attempts) a.cancel();
  };
  std::optional<Ended> last_failure;
  for (;;) {
    bool running = false;
    for (runtime::ChildTask<Ended>& a : attempts) {
      if (!a.done()) {
        running = true;
        continue;
      }
      std::optional<Ended> ended = a.take();
      if (!ended) continue;  // cancelled, or seen before
      if (ended->result) {
        cancel_attempts();
        co_return std::move(ended->result);
      }
      if (!last_failure || ended->order > last_failure->order) last_failure = std::move(ended);
    }
    if (!running) break;
    // Abandoned (its time limit passed): a cancellation that came while a
    // wake-up was pending would make the next wait throw, so it is looked
    // for before waiting.
    if (cancellation.cancelled() != asio::cancellation_type::none || !co_await notifier->wait()) {
      cancel_attempts();
      break;
    }
  }
  if (last_failure) co_return Fail(std::move(last_failure->result.error()));
  co_return Fail(ConnectError::invalid_server_name("every connection attempt was cancelled"));
}

namespace {

asio::awaitable<ConnectionResult> lookup_and_race(std::string host, uint16_t port,
                                                  std::string server_name, tls::TlsOptions options,
                                                  TransportConfig transport,
                                                  std::shared_ptr<PathReports> path_reports) {
  auto addresses = co_await lookup_host(host, port);
  if (!addresses) co_return Fail(std::move(addresses.error()));
  Endpoints ordered = interleave_address_families(std::move(*addresses));
  std::string joined;
  for (const udp::endpoint& e : ordered) {
    if (!joined.empty()) joined += ", ";
    joined += e.address().to_string();
  }
  log::debug("quic.resolved", {{"host", host}, {"addresses", joined}});
  co_return co_await race_endpoints(std::move(ordered), std::move(server_name), options, transport,
                                    std::move(path_reports));
}

}  // namespace

asio::awaitable<ConnectionResult> resolve_and_connect(
    std::string host, uint16_t port, std::string server_name, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> limit, TransportConfig transport,
    std::shared_ptr<PathReports> path_reports) {
  auto connect = lookup_and_race(std::move(host), port, std::move(server_name), options, transport,
                                 std::move(path_reports));
  if (!limit) co_return co_await std::move(connect);
  auto result = co_await runtime::with_time_limit(std::move(connect), *limit);
  if (!result) {
    co_return Fail(ConnectError::quic_connection(ConnectionError::timed_out()));
  }
  co_return std::move(*result);
}

}  // namespace varn::quic
