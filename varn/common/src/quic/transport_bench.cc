// Our QUIC client against a server on loopback, one figure per run, printed
// as one JSON line for scripts/transport_bench.py, which starts the servers,
// runs the peer client on the same server in alternation and prints the
// ratios.
//
//   transport_bench echo <port> <bytes>
//       one bidirectional stream: write <bytes>, finish, read the echo back;
//       {"mb_per_s": ...}
//   transport_bench idle-memory <port> <connections>
//       resident memory added per established, idle connection;
//       {"kib_per_connection": ...}
//   transport_bench datagrams <port> <idle streams> <count>
//       accepts the <idle streams> the server opened (one byte each) and keeps
//       a reader waiting on each, then sends <count> datagrams the server
//       echoes and reads the echoes; {"cpu_us_per_datagram": ...} counts
//       this process's CPU time (user + system) over the datagram phase.
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "varn/common/src/quic/connection.h"

namespace {

using namespace varn;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
  std::exit(1);
}

asio::awaitable<std::shared_ptr<quic::Connection>> connect(uint16_t port) {
  auto config = quic::build_quic_client_config({.allow_invalid_certificates = true});
  if (!config) fail(quic::to_string(config.error()));
  auto connection = co_await quic::Connection::connect(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
      std::move(*config));
  if (!connection) fail(quic::to_string(connection.error()));
  co_return std::move(*connection);
}

asio::awaitable<void> write_all_then_finish(quic::SendStream& send, size_t bytes) {
  const std::vector<uint8_t> block(64 << 10, 0x5a);
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, block.size());
    auto written = co_await send.write_all(std::span(block).first(n));
    if (!written) fail(quic::to_string(written.error()));
    left -= n;
  }
  if (!send.finish()) fail("finish");
}

asio::awaitable<void> echo(uint16_t port, size_t bytes) {
  auto connection = co_await connect(port);
  auto stream = co_await connection->open_bi();
  if (!stream) fail(quic::to_string(stream.error()));
  const auto start = Clock::now();
  asio::co_spawn(co_await asio::this_coro::executor, write_all_then_finish(stream->send, bytes),
                 asio::detached);
  size_t received = 0;
  for (;;) {
    auto chunk = co_await stream->recv.read_chunk(64 << 10);
    if (!chunk) fail(quic::to_string(chunk.error()));
    if (!*chunk) break;
    received += (*chunk)->size();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (received != bytes) fail("short echo");
  const quic::Stats stats = connection->stats();
  std::printf("{\"mb_per_s\": %.2f, \"udp_tx_datagrams\": %llu, \"udp_rx_datagrams\": %llu, "
              "\"congestion_events\": %llu}\n",
              bytes / seconds / 1e6, static_cast<unsigned long long>(stats.udp_tx_datagrams),
              static_cast<unsigned long long>(stats.udp_rx_datagrams),
              static_cast<unsigned long long>(stats.congestion_events));
  connection->close(0, "");
}

size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  size_t pages_total = 0;
  size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

asio::awaitable<void> idle_memory(uint16_t port, int count) {
  // A first connection warms up what every connection shares (TLS
  // configuration, the trust store, allocator arenas).
  auto warm = co_await connect(port);
  std::vector<std::shared_ptr<quic::Connection>> held;
  const size_t before = resident_kib();
  for (int i = 0; i < count; ++i) held.push_back(co_await connect(port));
  asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
  co_await settle.async_wait(asio::use_awaitable);
  const size_t after = resident_kib();
  std::printf("{\"kib_per_connection\": %.1f}\n", static_cast<double>(after - before) / count);
  for (auto& connection : held) connection->close(0, "");
  warm->close(0, "");
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

asio::awaitable<void> hold_reader(quic::BiStream stream) {
  // The first byte, then a wait for more that never comes.
  for (;;) {
    auto chunk = co_await stream.recv.read_chunk(4096);
    if (!chunk || !*chunk) co_return;
  }
}

asio::awaitable<void> datagrams(uint16_t port, int idle_streams, int count) {
  auto connection = co_await connect(port);
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < idle_streams; ++i) {
    auto stream = co_await connection->accept_bi();
    if (!stream) fail(quic::to_string(stream.error()));
    asio::co_spawn(executor, hold_reader(std::move(*stream)), asio::detached);
  }
  // Let the idle streams' first bytes be read before measuring.
  asio::steady_timer settle(executor, std::chrono::milliseconds(200));
  co_await settle.async_wait(asio::use_awaitable);

  const std::vector<uint8_t> payload(200, 0x42);
  constexpr int kInFlight = 16;
  const double cpu_start = cpu_seconds();
  int sent = 0;
  int received = 0;
  while (received < count) {
    while (sent < count && sent - received < kInFlight) {
      if (!connection->send_datagram(payload)) fail("send_datagram");
      ++sent;
    }
    auto datagram = co_await connection->read_datagram();
    if (!datagram) fail(quic::to_string(datagram.error()));
    ++received;
  }
  const double cpu = cpu_seconds() - cpu_start;
  std::printf("{\"cpu_us_per_datagram\": %.3f}\n", cpu / count * 1e6);
  connection->close(0, "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: transport_bench echo <port> <bytes> | idle-memory <port> <n> | "
                 "datagrams <port> <idle streams> <count>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  asio::io_context io(1);
  if (mode == "echo") {
    asio::co_spawn(io, echo(port, std::strtoull(argv[3], nullptr, 10)), asio::detached);
  } else if (mode == "idle-memory") {
    asio::co_spawn(io, idle_memory(port, std::atoi(argv[3])), asio::detached);
  } else if (mode == "datagrams" && argc >= 5) {
    asio::co_spawn(io, datagrams(port, std::atoi(argv[3]), std::atoi(argv[4])), asio::detached);
  } else {
    fail("unknown mode " + mode);
  }
  io.run();
  return 0;
}
