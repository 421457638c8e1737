// One client connection: a TCP socket, with or without a TLS session over
// it. TLS runs on in-memory transport buffers, so every wait is an Asio
// socket operation and can be cancelled like one.
//
// Owned by the coroutine of one request; not movable, because the TLS
// session points back at it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"
#include "varn/common/src/tls/tls_client.h"

namespace varn::http {

class Connection {
 public:
  // `tls` is null for plain HTTP. `received`: bytes of the stream already
  // read from the socket (what a proxy sent right after its reply to
  // CONNECT), read before anything else.
  Connection(asio::ip::tcp::socket socket, std::unique_ptr<tls::TlsSession> tls,
             std::vector<uint8_t> received = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the TLS handshake; nothing for plain TCP. Errors: kTlsHandshake
  // (with the verification failure when the certificate was refused), kIo,
  // kAbandoned.
  asio::awaitable<Result<void, HttpError>> handshake();

  // The ALPN protocol the server chose, "" when none or plain TCP.
  std::string alpn() const;

  // Writes all bytes. Errors: kIo, kAbandoned.
  asio::awaitable<Result<void, HttpError>> write_all(std::string_view bytes);

  // Reads at least one byte into `out`, or returns 0 when the peer has
  // ended the stream (for TLS: with close_notify). Errors: kIo, kIncomplete
  // (TLS stream cut without close_notify), kAbandoned.
  asio::awaitable<Result<size_t, HttpError>> read_some(std::span<uint8_t> out);

 private:
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  // Never waits: says whether pull() has something, else EAGAIN.
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned timeout_ms);

  // Sends what TLS has queued in out_.
  asio::awaitable<Result<void, HttpError>> flush();
  // Reads more ciphertext into in_ unless some is still unread.
  asio::awaitable<Result<void, HttpError>> fill_if_drained();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<tls::TlsSession> tls_;
  std::vector<uint8_t> in_;  // bytes received, from in_pos_ on unread
  size_t in_pos_ = 0;
  bool in_eof_ = false;
  std::vector<uint8_t> out_;  // ciphertext waiting to be sent
};

// Maps a socket error to kAbandoned (operation_aborted) or kIo.
HttpError socket_error(const std::error_code& ec);

}  // namespace varn::http
