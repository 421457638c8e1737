#include "varn/common/src/http/connection.h"

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>

namespace varn::http {
namespace {

constexpr size_t kReadChunkBytes = 16 * 1024;

Failure<HttpError> gnutls_failure(HttpErrorKind kind, int code) {
  return Fail(HttpError{kind, gnutls_strerror(code)});
}

}  // namespace

HttpError socket_error(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return {HttpErrorKind::kAbandoned, ""};
  return {HttpErrorKind::kIo, ec.message()};
}

Connection::Connection(asio::ip::tcp::socket socket, std::unique_ptr<tls::TlsSession> tls,
                       std::vector<uint8_t> received)
    : socket_(std::move(socket)), tls_(std::move(tls)), in_(std::move(received)) {
  if (tls_) {
    gnutls_session_t session = tls_->native();
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &Connection::push);
    gnutls_transport_set_pull_function(session, &Connection::pull);
    gnutls_transport_set_pull_timeout_function(session, &Connection::pull_timeout);
    // GnuTLS's own handshake time limit would wait inside pull_timeout;
    // waits here are the socket's, and callers bound them by cancelling.
    gnutls_handshake_set_timeout(session, 0);
  }
}

ssize_t Connection::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* connection = static_cast<Connection*>(self);
  const auto* bytes = static_cast<const uint8_t*>(data);
  connection->out_.insert(connection->out_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t Connection::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* connection = static_cast<Connection*>(self);
  const size_t available = connection->in_.size() - connection->in_pos_;
  if (available == 0) {
    if (connection->in_eof_) return 0;
    // Nothing buffered: the caller reads from the socket and tries again.
    gnutls_transport_set_errno(connection->tls_->native(), EAGAIN);
    return -1;
  }
  const size_t used = std::min(available, size);
  std::memcpy(data, connection->in_.data() + connection->in_pos_, used);
  connection->in_pos_ += used;
  return static_cast<ssize_t>(used);
}

int Connection::pull_timeout(gnutls_transport_ptr_t self, unsigned) {
  auto* connection = static_cast<Connection*>(self);
  if (connection->in_pos_ < connection->in_.size() || connection->in_eof_) return 1;
  gnutls_transport_set_errno(connection->tls_->native(), EAGAIN);
  return -1;
}

asio::awaitable<Result<void, HttpError>> Connection::flush() {
  if (out_.empty()) co_return Result<void, HttpError>();
  std::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(out_),
                             asio::redirect_error(asio::use_awaitable, ec));
  out_.clear();
  if (ec) co_return Fail(socket_error(ec));
  co_return Result<void, HttpError>();
}

asio::awaitable<Result<void, HttpError>> Connection::fill_if_drained() {
  // GnuTLS also answers "again" after it handled a post-handshake message
  // (a TLS 1.3 session ticket) with more records still buffered; reading
  // the socket then could wait for bytes the peer will never send.
  if (in_pos_ < in_.size()) co_return Result<void, HttpError>();
  if (in_eof_) co_return Fail(HttpError{HttpErrorKind::kIncomplete, "connection closed"});
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
  in_pos_ = 0;
  const size_t old_size = in_.size();
  in_.resize(old_size + kReadChunkBytes);
  std::error_code ec;
  const size_t n =
      co_await socket_.async_read_some(asio::buffer(in_.data() + old_size, kReadChunkBytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
  in_.resize(old_size + n);
  if (ec == asio::error::eof) {
    in_eof_ = true;
  } else if (ec) {
    co_return Fail(socket_error(ec));
  }
  co_return Result<void, HttpError>();
}

asio::awaitable<Result<void, HttpError>> Connection::handshake() {
  if (!tls_) co_return Result<void, HttpError>();
  gnutls_session_t session = tls_->native();
  while (true) {
    const int rv = gnutls_handshake(session);
    if (auto sent = co_await flush(); !sent) co_return Fail(sent.error());
    if (rv == 0) co_return Result<void, HttpError>();
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (auto got = co_await fill_if_drained(); !got) co_return Fail(got.error());
      continue;
    }
    if (gnutls_error_is_fatal(rv) == 0) continue;  // a warning alert
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      co_return Fail(HttpError{HttpErrorKind::kTlsHandshake, tls_->verification_failure()});
    }
    co_return gnutls_failure(HttpErrorKind::kTlsHandshake, rv);
  }
}

std::string Connection::alpn() const {
  return tls_ ? tls_->alpn() : std::string();
}

asio::awaitable<Result<void, HttpError>> Connection::write_all(std::string_view bytes) {
  if (!tls_) {
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(socket_error(ec));
    co_return Result<void, HttpError>();
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The push function never blocks, so GnuTLS takes the data at once.
    const ssize_t rv = gnutls_record_send(tls_->native(), bytes.data() + sent, bytes.size() - sent);
    if (rv < 0) {
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
      co_return gnutls_failure(HttpErrorKind::kIo, static_cast<int>(rv));
    }
    sent += static_cast<size_t>(rv);
  }
  co_return co_await flush();
}

asio::awaitable<Result<size_t, HttpError>> Connection::read_some(std::span<uint8_t> out) {
  if (!tls_) {
    if (in_pos_ < in_.size()) {
      const size_t used = std::min(out.size(), in_.size() - in_pos_);
      std::memcpy(out.data(), in_.data() + in_pos_, used);
      in_pos_ += used;
      co_return used;
    }
    std::error_code ec;
    const size_t n = co_await socket_.async_read_some(
        asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Fail(socket_error(ec));
    co_return n;
  }
  while (true) {
    const ssize_t rv = gnutls_record_recv(tls_->native(), out.data(), out.size());
    if (rv >= 0) co_return static_cast<size_t>(rv);
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      // Answers to post-handshake messages (key updates) go out first.
      if (auto sent = co_await flush(); !sent) co_return Fail(sent.error());
      if (auto got = co_await fill_if_drained(); !got) co_return Fail(got.error());
      continue;
    }
    if (rv == GNUTLS_E_PREMATURE_TERMINATION) {
      // Without close_notify the end of the stream may be a truncation.
      co_return Fail(
          HttpError{HttpErrorKind::kIncomplete, "TLS stream ended without close_notify"});
    }
    // A TLS 1.2 renegotiation request is declined by not answering it.
    if (rv == GNUTLS_E_REHANDSHAKE || gnutls_error_is_fatal(static_cast<int>(rv)) == 0) continue;
    co_return gnutls_failure(HttpErrorKind::kIo, static_cast<int>(rv));
  }
}

}  // namespace varn::http
