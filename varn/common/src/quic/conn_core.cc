#include "varn/common/src/quic/conn_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <set>

#include "varn/base/src/log.h"
#include "varn/common/src/random.h"

namespace varn::quic {
namespace {

constexpr size_t kCidLength = 16;
// Short header: flags, destination connection id, packet number (at most
// 4 bytes), then the AEAD tag (16 bytes for every TLS 1.3 AEAD QUIC uses).
constexpr size_t kShortHeaderFixedOverhead = 1 + 4 + 16;
constexpr size_t kMaxVecs = 16;
// How long acknowledgements wait for data held by the congestion window, as
// aioquic's acknowledgement delay (its timer granularity): long enough for
// the peer's next acknowledgement to let data out, short enough not to hold
// back the peer's own sending.
constexpr Timestamp kAckHoldNs = 1 * kNanosPerMilli;

bool is_uni(int64_t id) {
  return (id & 0x2) != 0;
}
bool is_remote(int64_t id) {
  return (id & 0x1) != 0;
}  // we are the client

// Largest payload p with 1 (type) + varint length(p) + p <= limit (RFC 9221,
// section 4: DATAGRAM frame with a length field).
size_t datagram_payload_for(uint64_t limit) {
  constexpr struct {
    uint64_t length_bytes, max_value;
  } kVarints[] = {{1, 63}, {2, 16383}, {4, (uint64_t{1} << 30) - 1}, {8, (uint64_t{1} << 62) - 1}};
  for (const auto& v : kVarints) {
    if (limit < 1 + v.length_bytes) return 0;
    uint64_t p = limit - 1 - v.length_bytes;
    if (p <= v.max_value) return static_cast<size_t>(p);
  }
  return 0;
}

void fill_random(uint8_t* dest, size_t len) {
  // Connection ids and tokens must never be predictable: the process random
  // source stops the process rather than hand out unfilled bytes.
  varn::fill_random(std::span<uint8_t>(dest, len));
}

ConnectionError from_close_error(const ngtcp2_connection_close_error& ccerr) {
  std::string reason;
  if (ccerr.reason != nullptr) {
    reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  }
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      return ConnectionError::closed_by_peer(ccerr.error_code, std::move(reason));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return ConnectionError::application_closed(ccerr.error_code, std::move(reason));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return ConnectionError::version_mismatch();
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return ConnectionError::timed_out();
  }
  return ConnectionError::locally_closed(ccerr.error_code, std::move(reason));
}

}  // namespace

struct ConnCore::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

struct ConnCore::Stream {
  int64_t id = 0;
  bool remote = false;

  // Receiving side.
  std::deque<std::vector<uint8_t>> recv_chunks;
  size_t recv_skip = 0;   // bytes of recv_chunks.front() already read
  size_t recv_bytes = 0;  // bytes of recv_chunks not yet read
  bool fin_received = false;
  std::optional<uint64_t> reset_code;
  bool read_stopped = false;
  bool recv_released = false;

  // Sending side.
  SendBuffer send;
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_reset = false;
  std::optional<uint64_t> stopped_code;
  bool send_released = false;
  int32_t priority = 0;
  std::optional<SendSlot> queued;  // its place in the send queue
  bool flow_blocked = false;       // until the peer extends the stream's window

  bool transport_closed = false;

  bool wants_to_send() const {
    return !write_reset && !stopped_code && (send.unsent() > 0 || (fin_queued && !fin_sent));
  }
  // Whether what we sent still matters to the peer.
  bool send_open() const {
    bool has_send_side = !is_uni(id) || !remote;
    return has_send_side && !write_reset && !stopped_code && !(fin_sent && send.retained() == 0);
  }
};

// One packet being filled: what ngtcp2 writes it with, and the streams that
// could add nothing to it, queued again once it is done.
struct ConnCore::Packet {
  Packet() { ngtcp2_path_storage_zero(&path); }
  ngtcp2_path_storage path;
  ngtcp2_pkt_info info{};
  std::vector<int64_t> set_aside;
  bool has_stream_data = false;
};

namespace {

// The connection whose packet ngtcp2 is reading on this thread. ngtcp2's
// decrypt callback has no user data, and the plaintext is where a peer's
// STOP_SENDING shows (see stop_sending_scan.h).
thread_local ConnCore* t_reading = nullptr;

class ReadingScope {
 public:
  explicit ReadingScope(ConnCore* core) { t_reading = core; }
  ~ReadingScope() { t_reading = nullptr; }
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;
};

}  // namespace

// The C boundary: each callback casts user_data and forwards to a member.
struct CoreCallbacks {
  static ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
  }
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    self(user_data)->handshake_completed_ = true;
    self(user_data)->changed(CoreChanges::kHandshake);
    return 0;
  }
  static int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user_data) {
    self(user_data)->changed(CoreChanges::kStreamCredit);
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* user_data, void*) {
    return self(user_data)->on_recv_stream_data(flags, id, data, len);
  }
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len,
                                      void* user_data, void*) {
    return self(user_data)->on_acked_stream_data(id, len);
  }
  static int stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
    return self(user_data)->on_stream_open(id);
  }
  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user_data,
                          void*) {
    return self(user_data)->on_stream_close(flags, id, code);
  }
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data,
                          void*) {
    return self(user_data)->on_stream_reset(id, code);
  }
  static int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
    return self(user_data)->on_extend_max_stream_data(id);
  }
  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* ciphertext,
                     size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                      noncelen, aad, aadlen);
    // Streams live in 1-RTT packets, the short-header ones (RFC 9000,
    // section 17.3): the header is the associated data, its first bit 0.
    bool short_header = aadlen > 0 && (aad[0] & 0x80) == 0;
    if (rv == 0 && short_header && t_reading != nullptr && ciphertextlen >= aead->max_overhead) {
      t_reading->on_decrypted({dest, ciphertextlen - aead->max_overhead});
    }
    return rv;
  }
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                  void* user_data) {
    self(user_data)->error_ = ConnectionError::reset_by_peer();
    return 0;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void*) {
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len,
                           void* user_data) {
    return self(user_data)->on_recv_datagram(data, len);
  }
  static int lost_datagram(ngtcp2_conn*, uint64_t, void* user_data) {
    ++self(user_data)->stats_.lost_packets;
    return 0;
  }
};

namespace {

// Unnamed fields stay null: ngtcp2 skips absent optional callbacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr ngtcp2_callbacks kCallbacks = {
    .client_initial = ngtcp2_crypto_client_initial_cb,
    .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
    .handshake_completed = CoreCallbacks::handshake_completed,
    .encrypt = ngtcp2_crypto_encrypt_cb,
    .decrypt = CoreCallbacks::decrypt,
    .hp_mask = ngtcp2_crypto_hp_mask_cb,
    .recv_stream_data = CoreCallbacks::recv_stream_data,
    .acked_stream_data_offset = CoreCallbacks::acked_stream_data_offset,
    .stream_open = CoreCallbacks::stream_open,
    .stream_close = CoreCallbacks::stream_close,
    .recv_stateless_reset = CoreCallbacks::recv_stateless_reset,
    .recv_retry = ngtcp2_crypto_recv_retry_cb,
    .extend_max_local_streams_bidi = CoreCallbacks::extend_max_local_streams,
    .extend_max_local_streams_uni = CoreCallbacks::extend_max_local_streams,
    .rand = CoreCallbacks::rand,
    .get_new_connection_id = CoreCallbacks::get_new_connection_id,
    .update_key = ngtcp2_crypto_update_key_cb,
    .stream_reset = CoreCallbacks::stream_reset,
    .extend_max_stream_data = CoreCallbacks::extend_max_stream_data,
    .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    .recv_datagram = CoreCallbacks::recv_datagram,
    .lost_datagram = CoreCallbacks::lost_datagram,
    .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
    .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
};
#pragma GCC diagnostic pop

}  // namespace

ConnCore::ConnCore(Params params)
    : params_(std::move(params)),
      uni_limit_(std::min(params_.transport.max_incoming_uni_streams,
                          params_.transport.max_incoming_uni_streams_ceiling)),
      uni_credit_(uni_limit_),
      datagrams_in_(params_.transport.datagram_receive_queue_bytes),
      datagrams_out_(params_.transport.datagram_send_queue_bytes) {}

ConnCore::~ConnCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Result<std::unique_ptr<ConnCore>, ConnectError> ConnCore::create(Params params) {
  std::unique_ptr<ConnCore> core(new ConnCore(std::move(params)));
  const Params& p = core->params_;

  auto session = p.tls->new_session(p.server_name);
  if (!session) return Fail(ConnectError::quic_connect(tls::to_string(session.error())));
  core->tls_ = std::move(*session);

  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLength;
  fill_random(dcid.data, kCidLength);
  fill_random(scid.data, kCidLength);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = p.now;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.no_pmtud = p.transport.path_mtu_discovery ? 0 : 1;

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  const TransportConfig& t = p.transport;
  tp.initial_max_stream_data_bidi_local = t.stream_receive_window;
  tp.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  tp.initial_max_stream_data_uni = t.uni_stream_receive_window;
  tp.initial_max_data = t.connection_receive_window();
  tp.initial_max_streams_bidi = t.max_incoming_bidi_streams;
  tp.initial_max_streams_uni = core->uni_limit_;
  tp.max_idle_timeout = t.idle_timeout_ns;
  tp.max_datagram_frame_size = t.max_datagram_frame_size;

  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(&core->params_.local), p.local_len},
      {reinterpret_cast<ngtcp2_sockaddr*>(&core->params_.remote), p.remote_len},
      nullptr,
  };
  if (int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                      &kCallbacks, &settings, &tp, nullptr, core.get());
      rv != 0) {
    return Fail(ConnectError::quic_connect(ngtcp2_strerror(rv)));
  }

  core->last_receive_ = p.now;
  core->adjust_keep_alive(p.now);

  core->conn_ref_ = std::make_unique<ConnRef>();
  core->conn_ref_->ref = {CoreCallbacks::get_conn, core.get()};
  gnutls_session_t native = core->tls_->native();
  if (ngtcp2_crypto_gnutls_configure_client_session(native) != 0) {
    return Fail(ConnectError::quic_connect("failed to set up the TLS session for QUIC"));
  }
  gnutls_session_set_ptr(native, &core->conn_ref_->ref);
  ngtcp2_conn_set_tls_native_handle(core->conn_, native);
  return core;
}

std::string ConnCore::alpn() const {
  return tls_->alpn();
}

// ---------------------------------------------------------------------------
// Input and output

void ConnCore::receive(std::span<const uint8_t> packet, Timestamp now) {
  if (error_) return;
  ++stats_.udp_rx_datagrams;
  stats_.udp_rx_bytes += packet.size();
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(&params_.local), params_.local_len},
      {reinterpret_cast<ngtcp2_sockaddr*>(&params_.remote), params_.remote_len},
      nullptr,
  };
  ngtcp2_pkt_info pi{};
  int rv;
  {
    ReadingScope reading(this);
    rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now);
  }
  if (rv != 0) {
    peer_stops_.clear();
    fail_with_liberr(rv, now);
    return;
  }
  last_receive_ = now;
  unreachable_reports_ = 0;
  adjust_keep_alive(now);
  apply_peer_stops();
  observe_congestion();
  observe_in_flight(now);
}

void ConnCore::handle_expiry(Timestamp now) {
  if (error_) return;
  if (liveness_deadline() <= now) {
    fail_unanswered(ConnectionError::no_answer(), now);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) fail_with_liberr(rv, now);
  observe_congestion();
  adjust_keep_alive(now);
}

// The keep-alive period while the peer answers; the retry period once it
// has been silent for a keep-alive period (a keep-alive is then due or out).
void ConnCore::adjust_keep_alive(Timestamp now) {
  const TransportConfig& t = params_.transport;
  if (error_ || t.keep_alive_ns == 0) return;
  bool unanswered = now - last_receive_ >= t.keep_alive_ns;
  Timestamp period =
      unanswered ? std::min(t.keep_alive_retry_ns, t.keep_alive_ns) : t.keep_alive_ns;
  if (period == keep_alive_set_ns_) return;
  ngtcp2_conn_set_keep_alive_timeout(conn_, period);
  keep_alive_set_ns_ = period;
}

void ConnCore::port_unreachable(Timestamp now) {
  if (error_ || !handshake_completed_) return;
  const TransportConfig& t = params_.transport;
  Timestamp quiet = std::max(t.unreachable_quiet_ns, 3 * ngtcp2_conn_get_pto(conn_));
  if (now - last_receive_ < quiet) return;
  if (++unreachable_reports_ >= t.unreachable_limit) {
    fail_unanswered(ConnectionError::port_unreachable(), now);
  }
}

Timestamp ConnCore::expiry() const {
  if (error_) return close_packet_.empty() ? kNever : 0;
  Timestamp deadline = std::min<Timestamp>(ngtcp2_conn_get_expiry(conn_), liveness_deadline());
  return held_since_ ? std::min(deadline, *held_since_ + kAckHoldNs) : deadline;
}

Timestamp ConnCore::liveness_deadline() const {
  if (!handshake_completed_ || !waiting_since_) return kNever;
  // A packet sent after a long silence of both sides (no keep-alive) is
  // given its probe timeouts before its lack of answer counts.
  return std::max(last_receive_ + params_.transport.liveness_limit_ns,
                  *waiting_since_ + 3 * ngtcp2_conn_get_pto(conn_));
}

void ConnCore::observe_in_flight(Timestamp now) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (cstat.bytes_in_flight == 0) {
    waiting_since_.reset();
  } else if (!waiting_since_) {
    waiting_since_ = now;
  }
}

size_t ConnCore::write_packet(std::span<uint8_t> out, Timestamp now) {
  assert(out.size() >= kMaxUdpPayload);
  if (!error_ && data_held_by_congestion(now)) return 0;
  if (!error_) {
    ngtcp2_ssize n = write_ngtcp2_packet(out, now);
    if (n >= 0) return count_sent(static_cast<size_t>(n), now);
    fail_with_liberr(static_cast<int>(n), now);
  }
  return write_close_packet(out);
}

// Our data waits for the congestion window, and no deadline of ngtcp2's
// has come: whatever it would write now is an acknowledgement (or another
// control frame) on its own. It waits to ride on the data packet that the
// peer's next acknowledgement lets out, or goes at ngtcp2's next deadline
// (its ACK delay, 25 ms, among them).
bool ConnCore::data_held_by_congestion(Timestamp now) {
  bool held = (!send_queue_.empty() || !datagrams_out_.empty()) &&
              ngtcp2_conn_get_cwnd_left(conn_) < kMaxUdpPayload &&
              ngtcp2_conn_get_expiry(conn_) > now;
  if (!held) {
    held_since_.reset();
    return false;
  }
  if (!held_since_) held_since_ = now;
  return now < *held_since_ + kAckHoldNs;
}

size_t ConnCore::count_sent(size_t bytes, Timestamp now) {
  if (bytes == 0) return 0;
  ++stats_.udp_tx_datagrams;
  stats_.udp_tx_bytes += bytes;
  observe_in_flight(now);
  return bytes;
}

size_t ConnCore::write_close_packet(std::span<uint8_t> out) {
  if (close_packet_.empty()) return 0;
  size_t n = std::min(close_packet_.size(), out.size());
  std::memcpy(out.data(), close_packet_.data(), n);
  close_packet_.clear();
  ++stats_.udp_tx_datagrams;
  stats_.udp_tx_bytes += n;
  return n;
}

// ngtcp2 keeps a packet open while each write asks for more
// (NGTCP2_WRITE_*_FLAG_MORE) and it has room; the last write closes it.
ngtcp2_ssize ConnCore::write_ngtcp2_packet(std::span<uint8_t> out, Timestamp now) {
  Packet packet;
  std::optional<ngtcp2_ssize> n = write_stream_frames(packet, out, now);
  if (!n) n = write_datagram_frames(packet, out, now);
  if (!n) n = finish_packet(packet, out, now);
  for (int64_t id : packet.set_aside) {
    if (Stream* s = find(id)) schedule(*s);
  }
  return *n;
}

// Stream frames, best stream first, until the packet is full (its size),
// ngtcp2 can send nothing now (0), fails (an error), or no stream has more
// for it (nullopt: the packet stays open).
std::optional<ngtcp2_ssize> ConnCore::write_stream_frames(Packet& packet, std::span<uint8_t> out,
                                                          Timestamp now) {
  while (!send_queue_.empty()) {
    Stream& stream = *find(send_queue_.begin()->id);
    unschedule(stream);
    const int64_t id = stream.id;

    std::span<const uint8_t> spans[kMaxVecs];
    size_t count = stream.send.unsent_spans(spans);
    ngtcp2_vec vecs[kMaxVecs];
    size_t offered = 0;
    for (size_t i = 0; i < count; ++i) {
      vecs[i] = {const_cast<uint8_t*>(spans[i].data()), spans[i].size()};
      offered += spans[i].size();
    }
    bool offers_fin = stream.fin_queued && offered == stream.send.unsent();
    uint32_t flags =
        NGTCP2_WRITE_STREAM_FLAG_MORE | (offers_fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &packet.path.path, &packet.info, out.data(),
                                               out.size(), &accepted, flags, id, vecs, count, now);
    // Callbacks inside the write may have let go of the stream.
    Stream* s = find(id);
    bool progressed = false;
    if (accepted >= 0 && s != nullptr) {
      s->send.mark_sent(static_cast<size_t>(accepted));
      if (offers_fin && static_cast<size_t>(accepted) == offered) {
        s->fin_sent = true;
        changed(id);
      }
      packet.has_stream_data = true;
      progressed = accepted > 0 || s->fin_sent;
    }
    switch (n) {
      case NGTCP2_ERR_WRITE_MORE:
        if (s == nullptr) continue;
        // Round robin: a stream that sent goes behind its equals; one that
        // could add nothing waits for the next packet.
        if (progressed) {
          schedule(*s);
        } else {
          packet.set_aside.push_back(id);
        }
        continue;
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        if (s != nullptr) s->flow_blocked = true;
        continue;
      case NGTCP2_ERR_STREAM_SHUT_WR:
        // The peer stopped the stream; its STOP_SENDING normally came with
        // its code already (apply_peer_stops).
        if (s != nullptr) mark_stopped(*s, 0);
        continue;
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        continue;
      default:
        if (s != nullptr) schedule(*s);
        return n;
    }
  }
  return std::nullopt;
}

// Datagrams, oldest first, on the same terms as write_stream_frames.
std::optional<ngtcp2_ssize> ConnCore::write_datagram_frames(Packet& packet, std::span<uint8_t> out,
                                                            Timestamp now) {
  while (!datagrams_out_.empty()) {
    const std::vector<uint8_t>& front = datagrams_out_.front();
    ngtcp2_vec vec{const_cast<uint8_t*>(front.data()), front.size()};
    int accepted = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(
        conn_, &packet.path.path, &packet.info, out.data(), out.size(), &accepted,
        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_datagram_id_, &vec, 1, now);
    if (accepted) {
      datagrams_out_.pop();
      ++next_datagram_id_;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      // Over the peer's frame limit, or the peer takes no datagrams:
      // dropped, never retried.
      log::debug("quic.datagram_dropped", {{"size", front.size()}});
      datagrams_out_.pop();
      continue;
    }
    if (n == 0 && !accepted && !packet.has_stream_data) {
      // An empty packet could not take it. Unless the congestion window is
      // what stopped it, it is larger than the path allows now: drop it.
      size_t max = max_datagram_size().value_or(0);
      if (front.size() > max || ngtcp2_conn_get_cwnd_left(conn_) > front.size() + kMaxUdpPayload) {
        log::debug("quic.datagram_dropped", {{"size", front.size()}, {"max", max}});
        datagrams_out_.pop();
        continue;
      }
    }
    return n;
  }
  return std::nullopt;
}

// Closes the packet with what ngtcp2 has of its own (acknowledgements,
// flow control, handshake, probes), or writes one of those alone.
ngtcp2_ssize ConnCore::finish_packet(Packet& packet, std::span<uint8_t> out, Timestamp now) {
  return ngtcp2_conn_writev_stream(conn_, &packet.path.path, &packet.info, out.data(), out.size(),
                                   nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
}

void ConnCore::schedule(Stream& s) {
  if (s.queued || s.flow_blocked || !s.wants_to_send()) return;
  s.queued = SendSlot{-s.priority, ++send_sequence_, s.id};
  send_queue_.insert(*s.queued);
}

void ConnCore::unschedule(Stream& s) {
  if (!s.queued) return;
  send_queue_.erase(*s.queued);
  s.queued.reset();
}

// ---------------------------------------------------------------------------
// Ending

void ConnCore::fail(ConnectionError error) {
  if (!error_) error_ = std::move(error);
}

// The peer stopped answering, or cannot be reached: a close tells it, in
// case only its answers are lost, so that it lets go of the connection now
// rather than at its idle timeout.
void ConnCore::fail_unanswered(ConnectionError error, Timestamp now) {
  std::string reason = to_string(error);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error(
      &ccerr, NGTCP2_NO_ERROR, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  set_close_packet(ccerr, now);
  fail(std::move(error));
}

void ConnCore::set_close_packet(const ngtcp2_connection_close_error& ccerr, Timestamp now) {
  close_packet_.resize(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                      close_packet_.size(), &ccerr, now);
  close_packet_.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

void ConnCore::fail_with_liberr(int liberr, Timestamp now) {
  if (error_) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed the connection.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      fail(from_close_error(ccerr));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      fail(ConnectionError::locally_closed());
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      fail(ConnectionError::version_mismatch());
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      fail(ConnectionError::timed_out());
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail(ConnectionError::internal(ngtcp2_strerror(liberr)));
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      std::string reason = tls_->verification_failure();
      if (reason.empty()) {
        const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
        reason = name != nullptr ? name : "TLS handshake failed";
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, alert, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      set_close_packet(ccerr, now);
      fail(ConnectionError::transport_error(kCryptoErrorFirst | alert, std::move(reason)));
      return;
    }
    default: {
      std::string reason = ngtcp2_strerror(liberr);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(
          &ccerr, liberr, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      if (liberr != NGTCP2_ERR_NOMEM) set_close_packet(ccerr, now);
      fail(liberr == NGTCP2_ERR_NOMEM
               ? ConnectionError::internal(std::move(reason))
               : ConnectionError::transport_error(ccerr.error_code, std::move(reason)));
      return;
    }
  }
}

std::vector<uint8_t> ConnCore::close(uint64_t code, std::string_view reason, Timestamp now) {
  if (error_) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  set_close_packet(ccerr, now);
  fail(ConnectionError::locally_closed());
  std::vector<uint8_t> packet = std::move(close_packet_);
  close_packet_.clear();
  if (!packet.empty()) {
    ++stats_.udp_tx_datagrams;
    stats_.udp_tx_bytes += packet.size();
  }
  return packet;
}

// ---------------------------------------------------------------------------
// Streams

ConnCore::Stream* ConnCore::find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const ConnCore::Stream* ConnCore::find(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

ConnCore::Stream& ConnCore::add_stream(int64_t id, bool remote) {
  auto stream = std::make_unique<Stream>();
  stream->id = id;
  stream->remote = remote;
  // The side a unidirectional stream lacks counts as released.
  if (is_uni(id)) {
    if (remote) {
      stream->send_released = true;
    } else {
      stream->recv_released = true;
    }
  }
  Stream& ref = *stream;
  streams_[id] = std::move(stream);
  return ref;
}

StreamError ConnCore::lost() const {
  return StreamError::connection_lost(*error_);
}

Result<std::optional<int64_t>, OpenStreamError> ConnCore::open_stream(StreamKind kind) {
  if (error_) return Fail(OpenStreamError::connection_lost(*error_));
  int64_t id = -1;
  int rv = kind == StreamKind::kBidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                     : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<int64_t>();
  if (rv != 0) {
    return Fail(OpenStreamError::connection_lost(ConnectionError::internal(ngtcp2_strerror(rv))));
  }
  add_stream(id, false);
  return std::optional<int64_t>(id);
}

std::optional<int64_t> ConnCore::accept_stream(StreamKind kind) {
  std::deque<int64_t>& incoming = kind == StreamKind::kBidi ? incoming_bidi_ : incoming_uni_;
  if (incoming.empty()) return std::nullopt;
  int64_t id = incoming.front();
  incoming.pop_front();
  return id;
}

size_t ConnCore::readable_bytes(int64_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : s->recv_bytes;
}

Result<ReadOutcome, StreamError> ConnCore::read(int64_t id, std::span<uint8_t> out) {
  Stream* s = find(id);
  if (s == nullptr || s->read_stopped || s->recv_released) {
    return Fail(StreamError::closed_stream());
  }
  size_t copied = 0;
  while (copied < out.size() && !s->recv_chunks.empty()) {
    std::vector<uint8_t>& chunk = s->recv_chunks.front();
    size_t n = std::min(out.size() - copied, chunk.size() - s->recv_skip);
    std::memcpy(out.data() + copied, chunk.data() + s->recv_skip, n);
    copied += n;
    s->recv_skip += n;
    if (s->recv_skip == chunk.size()) {
      s->recv_chunks.pop_front();
      s->recv_skip = 0;
    }
  }
  s->recv_bytes -= copied;
  if (copied > 0) {
    if (!error_) {
      // Consumed bytes, and only those, open the windows again; the
      // connection's also for a stream ngtcp2 has closed since (reset, or
      // finished with bytes left to read).
      if (!s->transport_closed) ngtcp2_conn_extend_max_stream_offset(conn_, id, copied);
      ngtcp2_conn_extend_max_offset(conn_, copied);
    }
    return ReadOutcome{copied, false};
  }
  // A reset ends the stream after the bytes that came before it, so what a
  // reader sees does not depend on whether it read them before the
  // RESET_STREAM arrived.
  if (s->reset_code && s->recv_bytes == 0) return Fail(StreamError::reset(*s->reset_code));
  if (s->fin_received) return ReadOutcome{0, true};
  if (error_) return Fail(lost());
  return ReadOutcome{0, false};
}

void ConnCore::stop(int64_t id, uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || s->read_stopped) return;
  s->read_stopped = true;
  // Another task may be waiting to read it (see StreamStopper): it must
  // wake, fail and let go, or the stream would keep its slot.
  changed(id);
  drop_unread(*s);
  if (!error_ && !s->transport_closed && !s->fin_received && !s->reset_code) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  }
}

Result<size_t, StreamError> ConnCore::write(int64_t id, std::span<const uint8_t> data) {
  Stream* s = find(id);
  if (s == nullptr || s->fin_queued || s->write_reset) {
    return Fail(StreamError::closed_stream());
  }
  if (s->stopped_code) return Fail(StreamError::stopped(*s->stopped_code));
  if (error_) return Fail(lost());
  size_t room = params_.transport.send_window_bytes -
                std::min(unacked_stream_bytes_, params_.transport.send_window_bytes);
  size_t taken = std::min(room, data.size());
  s->send.append(data.first(taken));
  unacked_stream_bytes_ += taken;
  schedule(*s);
  return taken;
}

Result<void, StreamError> ConnCore::finish(int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || s->fin_queued || s->write_reset) {
    return Fail(StreamError::closed_stream());
  }
  if (s->stopped_code) return Fail(StreamError::stopped(*s->stopped_code));
  if (error_) return Fail(lost());
  s->fin_queued = true;
  schedule(*s);
  return {};
}

void ConnCore::reset(int64_t id, uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || s->write_reset) return;
  s->write_reset = true;
  if (!error_ && !s->transport_closed) ngtcp2_conn_shutdown_stream_write(conn_, id, code);
}

void ConnCore::set_priority(int64_t id, int32_t priority) {
  Stream* s = find(id);
  if (s == nullptr || s->priority == priority) return;
  s->priority = priority;
  if (s->queued) {
    unschedule(*s);
    schedule(*s);
  }
}

Result<SendProgress, StreamError> ConnCore::send_progress(int64_t id) const {
  const Stream* s = find(id);
  if (s == nullptr) return Fail(StreamError::closed_stream());
  SendProgress progress;
  progress.stopped_code = s->stopped_code;
  progress.all_acknowledged = s->fin_sent && s->send.retained() == 0;
  if (!progress.stopped_code && !progress.all_acknowledged && error_) return Fail(lost());
  return progress;
}

void ConnCore::release_send(int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || s->send_released) return;
  s->send_released = true;
  if (!s->fin_queued && !s->write_reset && !s->stopped_code) {
    s->fin_queued = true;
    schedule(*s);
  }
  maybe_forget(id);
}

void ConnCore::release_recv(int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || s->recv_released) return;
  stop(id, 0);
  s->recv_released = true;
  maybe_forget(id);
}

void ConnCore::maybe_forget(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // ngtcp2 0.12 never reports a peer's unidirectional stream as closed, and
  // after our STOP_SENDING hands it nothing more (it credits and drops the
  // later bytes itself), so its end is our stop, which releasing its
  // receive side makes: waiting for the peer's FIN or reset instead would
  // leave a stream whose sender never ends it holding its slot until the
  // connection ends.
  bool uni_receive_done = s.remote && is_uni(id) && s.read_stopped;
  bool transport_done = s.transport_closed || uni_receive_done || error_.has_value();
  if (!transport_done || !s.send_released || !s.recv_released) return;
  bool remote = s.remote;
  unacked_stream_bytes_ -= std::min(unacked_stream_bytes_, window_bytes(s));
  unschedule(s);
  streams_.erase(it);
  if (!remote || error_) return;
  if (is_uni(id)) {
    if (uni_credit_ > 0) --uni_credit_;
    top_up_uni_credit();
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
}

void ConnCore::top_up_uni_credit() {
  if (error_ || uni_credit_ >= uni_limit_) return;
  ngtcp2_conn_extend_max_streams_uni(conn_, uni_limit_ - uni_credit_);
  uni_credit_ = uni_limit_;
}

void ConnCore::set_max_incoming_uni_streams(uint64_t limit) {
  uni_limit_ = std::min(limit, params_.transport.max_incoming_uni_streams_ceiling);
  top_up_uni_credit();
}

int ConnCore::on_stream_open(int64_t id) {
  if (!is_remote(id)) return 0;
  add_stream(id, true);
  (is_uni(id) ? incoming_uni_ : incoming_bidi_).push_back(id);
  changed(CoreChanges::kIncoming);
  return 0;
}

int ConnCore::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  Stream* s = find(id);
  if (s == nullptr || s->read_stopped || s->recv_released) {
    // Nobody will read it; keep the peer's window moving.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0) s->recv_chunks.emplace_back(data, data + len);
  s->recv_bytes += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  changed(id);
  return 0;
}

int ConnCore::on_acked_stream_data(int64_t id, uint64_t len) {
  Stream* s = find(id);
  if (s == nullptr) return 0;
  s->send.acknowledge(static_cast<size_t>(len));
  unacked_stream_bytes_ -= std::min<size_t>(unacked_stream_bytes_, len);
  changed(id);
  changed(CoreChanges::kSendRoom);
  return 0;
}

int ConnCore::on_stream_close(uint32_t flags, int64_t id, uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr) return 0;
  s->transport_closed = true;
  changed(id);
  uint64_t app_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  bool has_receive_side = !is_uni(id) || s->remote;
  if (has_receive_side && !s->fin_received && !s->reset_code && !s->read_stopped) {
    s->reset_code = app_code;
  }
  // A stream that closes with our side still sending was stopped by the
  // peer (its STOP_SENDING normally told us already).
  if (!error_) mark_stopped(*s, app_code);
  maybe_forget(id);
  return 0;
}

// The bytes received before the reset stay readable (see read()); ngtcp2
// hands over nothing after it.
int ConnCore::on_stream_reset(int64_t id, uint64_t code) {
  if (Stream* s = find(id)) {
    s->reset_code = code;
    changed(id);
  }
  return 0;
}

// Bytes nobody will read give their room in the connection window back:
// ngtcp2 does that for what it has not handed over yet (on a reset or our
// stop), these it handed over to us. The stream's own window no longer
// matters.
void ConnCore::drop_unread(Stream& s) {
  if (s.recv_bytes > 0 && !error_) ngtcp2_conn_extend_max_offset(conn_, s.recv_bytes);
  s.recv_chunks.clear();
  s.recv_skip = 0;
  s.recv_bytes = 0;
}

int ConnCore::on_extend_max_stream_data(int64_t id) {
  if (Stream* s = find(id); s != nullptr && s->flow_blocked) {
    s->flow_blocked = false;
    schedule(*s);
  }
  return 0;
}

void ConnCore::on_decrypted(std::span<const uint8_t> payload) {
  // A payload that does not scan is refused by ngtcp2 as well.
  scan_stop_sending(payload, peer_stops_);
}

// ngtcp2 has reset our sending side of each stopped stream (RFC 9000,
// section 3.5); the peer's code goes to the application at once.
void ConnCore::apply_peer_stops() {
  for (const StopSendingFrame& stop : peer_stops_) {
    if (Stream* s = find(stop.stream_id)) mark_stopped(*s, stop.app_error_code);
  }
  peer_stops_.clear();
}

// The peer reads no more of the stream. Its unsent bytes will never go and
// leave the connection's send window now, or they would hold it for good;
// the sent ones stay until acknowledged or the stream is forgotten, since
// ngtcp2 keeps pointers to them for retransmission.
void ConnCore::mark_stopped(Stream& s, uint64_t code) {
  if (!s.send_open()) return;
  s.stopped_code = code;
  unschedule(s);
  unacked_stream_bytes_ -= std::min(unacked_stream_bytes_, s.send.unsent());
  changed(s.id);
  changed(CoreChanges::kSendRoom);
}

// What the stream holds of the connection's send window.
size_t ConnCore::window_bytes(const Stream& s) {
  return s.stopped_code ? s.send.retained() - s.send.unsent() : s.send.retained();
}

// ---------------------------------------------------------------------------
// Datagrams and statistics

int ConnCore::on_recv_datagram(const uint8_t* data, size_t len) {
  if (size_t dropped = datagrams_in_.push({data, len}); dropped > 0) {
    log::debug("quic.datagrams_in_dropped", {{"count", dropped}});
  }
  changed(CoreChanges::kDatagramIn);
  return 0;
}

Result<void, DatagramError> ConnCore::send_datagram(std::span<const uint8_t> data) {
  if (error_) return Fail(DatagramError::connection_lost(*error_));
  std::optional<size_t> max = max_datagram_size();
  if (!max) return Fail(DatagramError::unsupported_by_peer());
  if (data.size() > *max) return Fail(DatagramError::too_large());
  if (size_t dropped = datagrams_out_.push(data); dropped > 0) {
    log::debug("quic.datagrams_out_dropped", {{"count", dropped}});
  }
  return {};
}

std::optional<std::vector<uint8_t>> ConnCore::recv_datagram() {
  return datagrams_in_.pop();
}

std::optional<size_t> ConnCore::max_datagram_size() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return std::nullopt;
  size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t header = kShortHeaderFixedOverhead + ngtcp2_conn_get_dcid(conn_)->datalen;
  size_t by_path = udp > header ? datagram_payload_for(udp - header) : 0;
  return std::min(by_path, datagram_payload_for(remote->max_datagram_frame_size));
}

void ConnCore::observe_congestion() {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  uint64_t start = cstat.congestion_recovery_start_ts;
  if (start != UINT64_MAX && start != 0 && start != last_recovery_start_) {
    ++stats_.congestion_events;
    last_recovery_start_ = start;
  }
}

Stats ConnCore::stats() const {
  Stats out = stats_;
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  out.cwnd = cstat.cwnd;
  out.rtt_ns = cstat.smoothed_rtt;
  return out;
}

}  // namespace varn::quic
