// A native QUIC echo server on ngtcp2 and GnuTLS, for the transport
// benchmark only: it shows what the client does against a peer that is not
// itself the bottleneck. One connection; every byte of a client-opened
// bidirectional stream is echoed on it, its end too. ALPN "h3", a fresh
// self-signed certificate per run (the client runs without certificate
// checks).
//
// Prints {"event": "listening", "port": N} on stdout once bound to
// 127.0.0.1, and ends when its connection ends or stdin closes.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "varn/common/src/quic/send_buffer.h"

namespace {

using varn::quic::SendBuffer;

// Reports the failed step on stderr and ends the process with status 1. Every setup failure in
// this file goes through it, so none of those paths returns.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quic_echo_server: %s\n", what);
  std::exit(1);
}

// Monotonic nanoseconds. Every timestamp given to ngtcp2 comes from this one clock: initial_ts,
// reads, writes and expiry checks.
uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Draws from the GnuTLS random generator. A failure ends the process, so callers never get a
// buffer that was left unfilled.
void random_bytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) die("gnutls_rnd");
}

// A P-256 key and a self-signed certificate for "localhost", valid a day.
gnutls_certificate_credentials_t make_credentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  if (gnutls_x509_privkey_init(&key) != 0 ||
      gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0 ||
      gnutls_x509_crt_init(&crt) != 0) {
    die("key");
  }
  // The certificate becomes valid an hour before now and expires 86400 seconds (one day) after
  // now.
  const time_t now = time(nullptr);
  const uint8_t serial[] = {1};
  // sizeof name - 1 leaves out the terminating NUL, so the common name and the DNS alternative
  // name both get the 9 characters of "localhost".
  const char name[] = "localhost";
  // The certificate is passed as its own issuer and signed with its own key using SHA-256, which
  // makes it self-signed.
  if (gnutls_x509_crt_set_version(crt, 3) != 0 ||
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial) != 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) != 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 86400) != 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, sizeof name - 1) !=
          0 ||
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, sizeof name - 1,
                                           GNUTLS_FSAN_SET) != 0 ||
      gnutls_x509_crt_set_key(crt, key) != 0 ||
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) != 0) {
    die("certificate");
  }
  gnutls_certificate_credentials_t credentials;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0 ||
      gnutls_certificate_set_x509_key(credentials, &crt, 1, key) != 0) {
    die("credentials");
  }
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return credentials;
}

// Per-stream echo state. Received bytes wait in echo until they are sent and acknowledged.
// wants_to_send stays true while bytes are unsent, or while a received FIN has not yet been sent
// back, even when no data is left.
struct EchoStream {
  SendBuffer echo;
  bool fin_received = false;
  bool fin_sent = false;
  bool wants_to_send() const { return echo.unsent() > 0 || (fin_received && !fin_sent); }
};

// State of the single connection. ngtcp2 callbacks reach it through user_data and GnuTLS reaches
// it through conn_ref. conn stays null until a datagram is accepted, and over ends the main loop.
struct Server {
  int fd = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::map<int64_t, EchoStream> streams;
  bool over = false;
};

Server* server_of(void* user_data) {
  return static_cast<Server*>(user_data);
}

// Appends the received bytes to the stream's echo buffer; operator[] creates the entry on the
// stream's first data.
int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* user_data, void*) {
  EchoStream& stream = server_of(user_data)->streams[id];
  stream.echo.append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
  // Both flow-control windows are extended by len as soon as the bytes arrive, not once they are
  // echoed. The client's send credit therefore keeps pace with what it has delivered.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

// The offset is ignored: len bytes are released from the front of the buffer. Streams that were
// already erased are skipped by the find.
int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user_data, void*) {
  auto& streams = server_of(user_data)->streams;
  if (auto it = streams.find(id); it != streams.end()) it->second.echo.acknowledge(len);
  return 0;
}

// Erasing the entry frees its buffer. A later on_recv_stream_data for the same id would create a
// fresh entry.
int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void*) {
  server_of(user_data)->streams.erase(id);
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Gives ngtcp2 a random connection ID of the requested length and a random stateless reset token
// of the fixed token length.
int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// Lets the ngtcp2 GnuTLS glue reach the connection from the session pointer set in
// accept_connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Server*>(ref->user_data)->conn;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr ngtcp2_callbacks kCallbacks = {
    .recv_client_initial = ngtcp2_crypto_recv_client_initial_cb,
    .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
    .encrypt = ngtcp2_crypto_encrypt_cb,
    .decrypt = ngtcp2_crypto_decrypt_cb,
    .hp_mask = ngtcp2_crypto_hp_mask_cb,
    .recv_stream_data = on_recv_stream_data,
    .acked_stream_data_offset = on_acked_stream_data,
    .stream_close = on_stream_close,
    .rand = on_rand,
    .get_new_connection_id = on_new_connection_id,
    .update_key = ngtcp2_crypto_update_key_cb,
    .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
    .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
};
#pragma GCC diagnostic pop

// Builds the path from the bound local address and the stored peer. Every read and write uses it,
// since only one peer is served.
ngtcp2_path path_of(Server& s) {
  return {{reinterpret_cast<ngtcp2_sockaddr*>(&s.local), s.local_len},
          {reinterpret_cast<ngtcp2_sockaddr*>(&s.peer), s.peer_len},
          nullptr};
}

// Starts the connection from a client's first datagram. If ngtcp2_accept refuses it, s.conn stays
// null and the caller waits for another datagram.
void accept_connection(Server& s, gnutls_certificate_credentials_t credentials,
                       const uint8_t* packet, size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet, len) != 0) return;
  ngtcp2_cid scid;
  scid.datalen = 16;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Windows: 2^30 bytes for the connection, 16 << 20 = 16,777,216 bytes per stream, 100
  // bidirectional streams. The idle timeout is 30 s expressed in nanoseconds.
  params.initial_max_data = uint64_t{1} << 30;
  params.initial_max_stream_data_bidi_remote = 16 << 20;
  params.initial_max_streams_bidi = 100;
  params.max_idle_timeout = 30 * uint64_t{1'000'000'000};
  // A server that does not retry must return the client's original destination ID here.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_path path = path_of(s);
  // The client's source ID becomes this side's destination and the random scid its own. &s becomes
  // user_data for every callback.
  if (ngtcp2_conn_server_new(&s.conn, &hd.scid, &scid, &path, hd.version, &kCallbacks, &settings,
                             &params, nullptr, &s) != 0) {
    die("ngtcp2_conn_server_new");
  }
  // Limits the session to TLS 1.3 and installs ngtcp2's QUIC handshake hooks on it through
  // configure_server_session.
  if (gnutls_init(&s.tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) !=
          0 ||
      gnutls_priority_set_direct(s.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0 ||
      gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(s.tls) != 0) {
    die("TLS session");
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Because the ALPN is mandatory, a client that does not offer "h3" fails the handshake.
  gnutls_alpn_set_protocols(s.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // conn_ref points into s, so s must outlive the TLS session.
  s.conn_ref = {get_conn, &s};
  gnutls_session_set_ptr(s.tls, &s.conn_ref);
  ngtcp2_conn_set_tls_native_handle(s.conn, s.tls);
}

void send_packet(Server& s, const uint8_t* data, size_t len) {
  // Dropped when the socket buffer is full: loss recovery resends.
  (void)sendto(s.fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&s.peer), s.peer_len);
}

// Sends what the connection has: echo data stream by stream, then ACKs and
// control frames.
void flush(Server& s) {
  // Nothing can be written before a connection exists or after a fatal error.
  if (s.conn == nullptr || s.over) return;
  std::array<uint8_t, 1500> packet;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const uint64_t ts = now_ns();
  // Streams that ngtcp2 refused during this flush. Skipping them keeps the loop from picking the
  // same stream again and again.
  std::vector<int64_t> blocked;
  for (;;) {
    int64_t id = -1;
    EchoStream* stream = nullptr;
    // Takes the lowest-id stream (std::map order) that wants to send and is not blocked. If there
    // is none, id stays -1 and the write carries only ACKs and control frames.
    for (auto& [sid, st] : s.streams) {
      if (st.wants_to_send() && std::find(blocked.begin(), blocked.end(), sid) == blocked.end()) {
        id = sid;
        stream = &st;
        break;
      }
    }
    // At most 16 spans are offered per write; the rest goes in later passes of the loop.
    std::array<std::span<const uint8_t>, 16> spans;
    std::array<ngtcp2_vec, 16> vecs;
    size_t count = 0;
    // With WRITE_STREAM_FLAG_MORE, ngtcp2 returns NGTCP2_ERR_WRITE_MORE while the packet still has
    // room, so data from further streams can join it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    size_t offered = 0;
    if (stream != nullptr) {
      count = stream->echo.unsent_spans(spans);
      for (size_t i = 0; i < count; ++i) {
        vecs[i] = {const_cast<uint8_t*>(spans[i].data()), spans[i].size()};
        offered += spans[i].size();
      }
      // The FIN is offered only when the spans cover every unsent byte. Example: a stream with 0
      // unsent bytes and a received FIN offers nothing, so offered 0 == unsent 0 and the FIN goes
      // out alone.
      if (stream->fin_received && offered == stream->echo.unsent()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(s.conn, &ps.path, &pi, packet.data(), packet.size(),
                                               &accepted, flags, id, vecs.data(), count, ts);
    // accepted is the number of stream bytes placed in the packet and can be less than offered. It
    // stays -1 when none were placed.
    if (accepted >= 0 && stream != nullptr) {
      stream->echo.mark_sent(static_cast<size_t>(accepted));
      // The FIN counts as sent only when every offered byte went in. Example: offered 3000 and
      // accepted 1200 marks 1200 as sent, and the FIN waits.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(accepted) == offered) {
        stream->fin_sent = true;
      }
    }
    // The packet still has room, so the loop runs again to add more stream data before it is
    // written.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // This stream cannot take data now. It is skipped for the rest of this flush while the other
    // streams are tried.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      blocked.push_back(id);
      continue;
    }
    // Any other error is fatal and ends the server.
    if (n < 0) {
      s.over = true;
      return;
    }
    // 0 means nothing is left to send at this time.
    if (n == 0) return;
    send_packet(s, packet.data(), static_cast<size_t>(n));
  }
}

// Returns the milliseconds until ngtcp2's next timer, rounded up and capped at 1000 so stdin is
// rechecked at least once a second. Returns -1 (wait forever) before a connection exists. Example:
// an expiry 2.3 ms away gives (2,300,000 + 999,999) / 1,000,000 = 3.
int poll_timeout_ms(Server& s) {
  if (s.conn == nullptr) return -1;
  uint64_t expiry = ngtcp2_conn_get_expiry(s.conn);
  uint64_t now = now_ns();
  if (expiry <= now) return 0;
  uint64_t ms = (expiry - now + 999'999) / 1'000'000;
  return ms > 1000 ? 1000 : static_cast<int>(ms);
}

}  // namespace

// Creates the credentials and the socket and announces the port. Then it loops: poll the socket
// and stdin, drain datagrams, run expired timers, and flush.
int main() {
  gnutls_certificate_credentials_t credentials = make_credentials();
  Server s;
  s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    die("bind");
  }
  // Requests socket buffers of 4 << 20 = 4,194,304 bytes; the kernel may grant less.
  int buffer_bytes = 4 << 20;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  // bind_to left the port at 0, so the kernel chose one. getsockname reads it back for the
  // announcement.
  s.local_len = sizeof s.local;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.local), &s.local_len);
  std::printf("{\"event\": \"listening\", \"port\": %u}\n",
              ntohs(reinterpret_cast<sockaddr_in*>(&s.local)->sin_port));
  std::fflush(stdout);

  std::array<uint8_t, 65536> buffer;
  while (!s.over) {
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(fds, 2, poll_timeout_ms(s));
    if (ready < 0) die("poll");
    // Any input on stdin is read and ignored; EOF or a read error ends the loop.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char line[256];
      if (read(STDIN_FILENO, line, sizeof line) <= 0) break;  // stdin closed
    }
    if (fds[0].revents & POLLIN) {
      // Reads without blocking until no datagram is left queued.
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        // The first datagram from any sender makes that sender the peer. If the datagram cannot
        // open a connection, the next datagram sets the peer again.
        if (s.conn == nullptr) {
          s.peer = from;
          s.peer_len = from_len;
          accept_connection(s, credentials, buffer.data(), static_cast<size_t>(n));
          if (s.conn == nullptr) continue;
        }
        // Every datagram is read with the stored peer's path, whichever address actually sent it.
        ngtcp2_path path = path_of(s);
        ngtcp2_pkt_info pi{};
        // Any read failure, including the client closing the connection, ends the server.
        if (ngtcp2_conn_read_pkt(s.conn, &path, &pi, buffer.data(), static_cast<size_t>(n),
                                 now_ns()) != 0) {
          s.over = true;
          break;
        }
      }
    }
    // Runs ngtcp2's timers once their expiry has passed; an error from them ends the server.
    if (s.conn != nullptr && ngtcp2_conn_get_expiry(s.conn) <= now_ns()) {
      if (ngtcp2_conn_handle_expiry(s.conn, now_ns()) != 0) s.over = true;
    }
    // Runs after every wakeup, so echoes and ACKs produced by reads and timers go out straight
    // away.
    flush(s);
  }
  if (s.conn != nullptr) ngtcp2_conn_del(s.conn);
  if (s.tls != nullptr) gnutls_deinit(s.tls);
  gnutls_certificate_free_credentials(credentials);
  return 0;
}
