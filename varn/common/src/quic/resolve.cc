#include "varn/common/src/quic/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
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

LookupResult blocking_lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rv = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rv != 0) {
    return Fail(ConnectError::invalid_server_name(rv == EAI_SYSTEM ? std::strerror(errno)
                                                                   : gai_strerror(rv)));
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
  if (out.empty())
    return Fail(ConnectError::invalid_server_name("no addresses found for the host name"));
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
                                                   TransportConfig transport) {
  if (index > 0) {
    asio::steady_timer stagger(co_await asio::this_coro::executor, index * kAttemptStagger);
    co_await stagger.async_wait(asio::use_awaitable);
  }
  auto config = build_quic_client_config(options);
  if (!config) co_return Fail(config.error());
  config->transport = transport;
  log::debug("quic.trying", {{"server_name", server_name},
                             {"address", address.address().to_string()},
                             {"port", address.port()}});
  co_return co_await Connection::connect(address, std::move(server_name), std::move(*config));
}

asio::awaitable<ConnectionResult> race_endpoints(Endpoints addresses, std::string server_name,
                                                 tls::TlsOptions options,
                                                 TransportConfig transport) {
  if (addresses.empty())
    co_return Fail(ConnectError::invalid_server_name("no addresses to connect to"));
  struct Race {
    Race(const asio::any_io_executor& ex, size_t n)
        : wake(ex, asio::steady_timer::time_point::max()),
          signals(n),
          running(n, true),
          pending(n) {}
    asio::steady_timer wake;
    std::vector<asio::cancellation_signal> signals;
    // Whether attempt i's coroutine still exists. When the runtime goes
    // away it destroys abandoned coroutines in any order; a signal must not
    // reach an attempt destroyed before this one, whose cancellation
    // handler would touch its freed timers.
    std::vector<bool> running;
    size_t pending;
    std::shared_ptr<Connection> winner;
    std::optional<ConnectError> last_error;
  };
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, addresses.size());
  // However this coroutine ends, attempts still running are cancelled, and
  // a connection they make after all is dropped, which closes it.
  struct CancelRest {
    Race& race;
    ~CancelRest() {
      for (size_t i = 0; i < race.signals.size(); ++i) {
        if (race.running[i]) race.signals[i].emit(asio::cancellation_type::terminal);
      }
    }
  } cancel_rest{*race};
  // Lives in attempt i's coroutine frame and marks it gone with it.
  struct Running {
    Running(std::shared_ptr<Race> r, size_t i) : race(std::move(r)), index(i) {}
    Running(Running&& other) noexcept : race(std::move(other.race)), index(other.index) {}
    ~Running() {
      if (race) race->running[index] = false;
    }
    std::shared_ptr<Race> race;
    size_t index;
  };
  auto attempt = [](Running running, udp::endpoint address, std::string server_name,
                    tls::TlsOptions options,
                    TransportConfig transport) -> asio::awaitable<ConnectionResult> {
    co_return co_await connect_endpoint(running.index, address, std::move(server_name), options,
                                        transport);
  };

  for (size_t i = 0; i < addresses.size(); ++i) {
    asio::co_spawn(
        ex, attempt(Running{race, i}, addresses[i], server_name, options, transport),
        asio::bind_cancellation_slot(race->signals[i].slot(),
                                     [race](std::exception_ptr error, ConnectionResult result) {
                                       --race->pending;
                                       if (!error) {
                                         if (!result) {
                                           race->last_error = std::move(result.error());
                                         } else if (!race->winner) {
                                           race->winner = std::move(*result);
                                         }
                                       }
                                       race->wake.cancel();
                                     }));
  }
  for (;;) {
    if (race->winner) co_return race->winner;
    if (race->pending == 0) {
      if (race->last_error) co_return Fail(std::move(*race->last_error));
      co_return Fail(ConnectError::invalid_server_name("every connection attempt was cancelled"));
    }
    asio::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

asio::awaitable<ConnectionResult> lookup_and_race(std::string host, uint16_t port,
                                                  std::string server_name, tls::TlsOptions options,
                                                  TransportConfig transport) {
  auto addresses = co_await lookup_host(host, port);
  if (!addresses) co_return Fail(std::move(addresses.error()));
  Endpoints ordered = interleave_address_families(std::move(*addresses));
  std::string joined;
  for (const udp::endpoint& e : ordered) {
    if (!joined.empty()) joined += ", ";
    joined += e.address().to_string();
  }
  log::debug("quic.resolved", {{"host", host}, {"addresses", joined}});
  co_return co_await race_endpoints(std::move(ordered), std::move(server_name), options, transport);
}

}  // namespace

asio::awaitable<ConnectionResult> resolve_and_connect(std::string host, uint16_t port,
                                                      std::string server_name,
                                                      tls::TlsOptions options,
                                                      std::chrono::milliseconds limit,
                                                      TransportConfig transport) {
  auto result = co_await runtime::with_time_limit(
      lookup_and_race(std::move(host), port, std::move(server_name), options, transport), limit);
  if (!result) {
    co_return Fail(ConnectError::quic_connection(ConnectionError::timed_out()));
  }
  co_return std::move(*result);
}

}  // namespace varn::quic
