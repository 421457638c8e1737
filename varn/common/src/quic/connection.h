// A QUIC client connection driven by Asio: one UDP socket, a reader
// coroutine and a timer coroutine around the sans-I/O ConnCore.
//
// Threads: the coroutines and every awaitable operation below run on the
// connection's executor (the pool's single-threaded runtime). send_datagram,
// max_datagram_size, stats, close, set_max_incoming_uni_streams and
// close_reason may be called from any thread: each takes the connection's
// lock for a short critical section and hands further work to the executor.
// Stream handles must be destroyed on the executor or any other thread that
// does not hold the connection's lock (destroying one takes it).
//
// Dropping the last Connection handle closes the connection with code 0.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/quic/conn_core.h"
#include "varn/common/src/quic/path_reports.h"
#include "varn/common/src/quic/quic_error.h"
#include "varn/common/src/tls/tls_client.h"

namespace varn::quic {

class ConnectionDriver;
struct ChangeWaiter;

// What every connection of one connect attempt is built from: TLS 1.3 with
// ALPN exactly "h3" and the chosen verifier, plus the transport settings,
// and where to tell the kernel's reports on the path (none: untold).
struct QuicClientConfig {
  std::shared_ptr<const tls::TlsClientConfig> tls;
  TransportConfig transport;
  std::shared_ptr<PathReports> path_reports;
};

// Builds a fresh configuration (and so reads the trust store again).
// Errors: kQuicCipherSuite (no TLS_AES_128_GCM_SHA256), kQuicConfiguration
// (the trust store yielded no CA certificate, or GnuTLS failed).
Result<QuicClientConfig, ConnectError> build_quic_client_config(const tls::TlsOptions& options);

class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  int64_t id() const { return id_; }

  // Queues as much of data as the send window takes, waiting while it takes
  // nothing; returns the number of bytes taken (> 0 unless data is empty).
  // Errors: kStopped, kConnectionLost, kClosedStream.
  asio::awaitable<Result<size_t, StreamError>> write(std::span<const uint8_t> data);
  // Queues all of data, waiting for room as needed. Errors as write().
  asio::awaitable<Result<void, StreamError>> write_all(std::span<const uint8_t> data);
  // Ends the stream after what is queued. Errors as write().
  Result<void, StreamError> finish();
  // Abandons what is unsent and tells the peer with code.
  void reset(uint64_t code);
  void set_priority(int32_t priority);
  // Waits until the peer stops the stream (returns its code) or has
  // acknowledged all of a finished stream (returns nullopt).
  // Errors: kConnectionLost, kClosedStream.
  asio::awaitable<Result<std::optional<uint64_t>, StreamError>> stopped();

 private:
  friend class Connection;
  SendStream(std::shared_ptr<ConnectionDriver> driver, int64_t id)
      : driver_(std::move(driver)), id_(id) {}
  std::shared_ptr<ConnectionDriver> driver_;
  int64_t id_ = -1;
};

// Stops one receive stream from any thread, without keeping the connection
// up: a read waiting on the stream wakes and fails with kClosedStream, so
// the task that holds the stream lets go of it. Copyable; does nothing once
// the connection is gone.
class StreamStopper {
 public:
  StreamStopper() = default;
  int64_t id() const { return id_; }
  void stop(uint64_t code) const;

 private:
  friend class RecvStream;
  StreamStopper(std::weak_ptr<ConnectionDriver> driver, int64_t id)
      : driver_(std::move(driver)), id_(id) {}
  std::weak_ptr<ConnectionDriver> driver_;
  int64_t id_ = -1;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  int64_t id() const { return id_; }

  // Waits for at least one byte and returns up to max_bytes; nullopt once
  // the stream has ended. Reads wait on a waiter the stream keeps, so a
  // reading loop creates no timer per wait. Errors: kReset,
  // kConnectionLost, kClosedStream.
  asio::awaitable<Result<std::optional<std::vector<uint8_t>>, StreamError>> read_chunk(
      size_t max_bytes);
  // Fills out completely. Errors as read_chunk(), plus kFinishedEarly.
  asio::awaitable<Result<void, StreamError>> read_exact(std::span<uint8_t> out);
  // Asks the peer to stop sending with code; later reads fail.
  void stop(uint64_t code);
  // What stops this stream from another task or thread.
  StreamStopper stopper() const { return StreamStopper(driver_, id_); }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<ConnectionDriver> driver, int64_t id)
      : driver_(std::move(driver)), id_(id) {}
  // Executor only: the waiter every read of this stream waits on, made at
  // the first read.
  std::shared_ptr<ChangeWaiter> kept_waiter();
  std::shared_ptr<ConnectionDriver> driver_;
  int64_t id_ = -1;
  // Kept for the stream's life, so a reading loop creates no timer per
  // wait. Declared after driver_ so that it is destroyed first.
  std::shared_ptr<ChangeWaiter> waiter_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  // Connects to one address: binds a UDP socket to the unspecified address
  // of its family, starts the driver on the current executor and waits for
  // the handshake. Errors: kIo (socket), kQuicConnect, kTlsHandshake (a TLS
  // alert, e.g. a certificate that fails verification), kQuicConnection.
  static asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> connect(
      asio::ip::udp::endpoint remote, std::string server_name, QuicClientConfig config);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::ip::udp::endpoint local_endpoint() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  // The ALPN protocol the server chose ("h3").
  std::string alpn() const;

  // --- any thread ---
  // Queues a datagram; never blocks (a full queue drops its oldest entries).
  // Errors: kUnsupportedByPeer, kTooLarge, kConnectionLost.
  Result<void, DatagramError> send_datagram(std::span<const uint8_t> data);
  std::optional<size_t> max_datagram_size() const;
  Stats stats() const;
  // Closes with code and reason; the CONNECTION_CLOSE packet is on the wire
  // when this returns. Later calls do nothing.
  void close(uint64_t code, std::string_view reason);
  void set_max_incoming_uni_streams(uint64_t limit);
  // Why the connection ended, or nullopt while it is up.
  std::optional<ConnectionError> close_reason() const;
  // How many times a coroutine waiting on one stream (a read, a write, a
  // wait for acknowledgement) was woken to look again. Only changes of its
  // stream (and the connection's end) wake one, so streams that get nothing
  // cost nothing per packet; tests count these.
  uint64_t stream_waiter_wakeups() const;

  // --- executor only ---
  // The next datagram: at once when one is queued, else after a wait (on
  // a waiter the connection keeps, so a reading loop creates no timer per
  // datagram). Errors: the connection's end.
  asio::awaitable<Result<std::vector<uint8_t>, ConnectionError>> read_datagram();
  // Open a stream, waiting while the peer's stream limit is reached.
  asio::awaitable<Result<BiStream, OpenStreamError>> open_bi();
  asio::awaitable<Result<SendStream, OpenStreamError>> open_uni();
  // Wait for the next stream the peer opens. Errors: the connection's end.
  asio::awaitable<Result<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();
  // Waits until the connection has ended and returns why.
  asio::awaitable<ConnectionError> closed();

 private:
  explicit Connection(std::shared_ptr<ConnectionDriver> driver) : driver_(std::move(driver)) {}
  std::shared_ptr<ConnectionDriver> driver_;
};

}  // namespace varn::quic
