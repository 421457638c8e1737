// The QUIC client connection without I/O: ngtcp2 plus the stream buffers,
// datagram queues and stream credit the rest of the system relies on.
//
// The caller feeds received UDP payloads and timer expiries with the current
// time, and pulls UDP payloads to send plus the next deadline. No sockets,
// clocks, threads or locks live here; ngtcp2 is not thread-safe, so the
// owner serialises every call (see Connection).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/quic/datagram_queue.h"
#include "varn/common/src/quic/quic_error.h"
#include "varn/common/src/quic/send_buffer.h"
#include "varn/common/src/quic/stop_sending_scan.h"
#include "varn/common/src/quic/stream_limits.h"
#include "varn/common/src/tls/tls_client.h"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;

namespace varn::quic {

// Nanoseconds on a monotonic clock.
using Timestamp = uint64_t;
inline constexpr Timestamp kNever = UINT64_MAX;
inline constexpr uint64_t kNanosPerMilli = 1'000'000;
inline constexpr uint64_t kNanosPerSecond = 1'000'000'000;

struct TransportConfig {
  Timestamp idle_timeout_ns = 30 * kNanosPerSecond;
  // A PING goes out once nothing that asks for an acknowledgement has for
  // this long, so a quiet connection is never idle at either end (the idle
  // timeout stays 30 s). 0: no keep-alive.
  Timestamp keep_alive_ns = 5 * kNanosPerSecond;
  // How soon an unanswered keep-alive is repeated, until the peer is heard:
  // ngtcp2 0.12 sends no probe after its PING, so a lost PING or a lost
  // answer would otherwise wait for the next keep-alive.
  Timestamp keep_alive_retry_ns = 500 * kNanosPerMilli;
  // Once the handshake is done, the connection counts as lost when nothing
  // has come from the peer for this long while a packet of ours waits for
  // its acknowledgement (and has had three probe timeouts to get it).
  // Twice the keep-alive: an unanswered keep-alive is repeated every
  // keep_alive_retry_ns for the whole second half. At 10% loss each way a
  // try fails about one time in five, and all of some ten tries about once
  // in 10^7 quiet periods.
  Timestamp liveness_limit_ns = 10 * kNanosPerSecond;
  // ... or when the connected socket reports the peer's port unreachable
  // this many times in a row, with nothing received between. A report
  // counts only once nothing has come from the peer for
  // unreachable_quiet_ns, or three probe timeouts if that is longer: anyone
  // on the path can forge one, and a peer that is heard from is alive. A
  // dead port on a quiet connection is still noticed at its next three
  // packets; on a busy one within this quiet time.
  uint32_t unreachable_limit = 3;
  Timestamp unreachable_quiet_ns = 1 * kNanosPerSecond;
  // Concurrent streams the peer may open. Unidirectional credit follows
  // set_max_incoming_uni_streams at run time, up to
  // max_incoming_uni_streams_ceiling; bidirectional credit is re-granted as
  // streams close.
  uint64_t max_incoming_uni_streams = 20;
  uint64_t max_incoming_uni_streams_ceiling = kMaxIncomingUniStreams;
  uint64_t max_incoming_bidi_streams = 100;
  // Receive windows: what a stream, and the whole connection, may hold that
  // the application has not read. They move on only as it reads (or drops
  // what it will not read), so unread data is bounded by the connection
  // window, which connection_receive_window() derives from these.
  uint64_t stream_receive_window = 1'250'000;
  uint64_t uni_stream_receive_window = 262'144;
  // Largest DATAGRAM frame we accept (RFC 9221).
  uint64_t max_datagram_frame_size = 65535;
  size_t datagram_receive_queue_bytes = 1'250'000;
  size_t datagram_send_queue_bytes = 1'048'576;
  // Unacknowledged stream bytes across the connection before writes wait.
  size_t send_window_bytes = 10'000'000;
  // Probe for paths larger than 1200 bytes (up to 1452); the maximum
  // datagram size grows when a probe succeeds.
  bool path_mtu_discovery = true;

  // The connection's receive window. Streams the application stops reading
  // (a peer's socket data the room leaves unread) must not hold up the
  // others: the held ones are at most every unidirectional stream the peer
  // may have open, full (128 x 262,144 = 33,554,432 bytes by default), and
  // the room stream and one more stream need a whole bidirectional window
  // each (2 x 1,250,000). ngtcp2 grants more of the connection window only
  // once less than half of it is unread, so the window is twice their sum
  // (72,108,864 bytes by default). Derived rather than stored, so that a
  // changed stream window or ceiling cannot leave it too small.
  constexpr uint64_t connection_receive_window() const {
    return 2 * (max_incoming_uni_streams_ceiling * uni_stream_receive_window +
                2 * stream_receive_window);
  }
};

// Counters since the connection started. ngtcp2 0.12 counts neither lost
// packets nor congestion events: lost_packets counts DATAGRAM frames declared
// lost and congestion_events counts new congestion recovery periods seen
// after each input (so two within one input count once).
struct Stats {
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_datagrams = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t lost_packets = 0;
  uint64_t congestion_events = 0;
  uint64_t cwnd = 0;
  uint64_t rtt_ns = 0;  // smoothed round-trip time
};

// What a read returned: n bytes; fin once the stream is over and drained.
enum class StreamKind : uint8_t { kBidi, kUni };

struct ReadOutcome {
  size_t bytes = 0;
  bool fin = false;
};

// State of the sending side, for waiting on the peer.
struct SendProgress {
  std::optional<uint64_t> stopped_code;  // the peer sent STOP_SENDING
  bool all_acknowledged = false;         // finished and every byte acknowledged
};

// What changed since the owner last asked, so that it wakes only the
// waiters whose condition may now hold. Changes come from the peer, the
// clock and what write_packet() sent; of the application's own calls only
// stop() records one (another task may be reading the stream it stops).
// Once error() is set, every waiter is concerned.
struct CoreChanges {
  enum Event : uint8_t {
    kHandshake = 1 << 0,     // handshake completed
    kDatagramIn = 1 << 1,    // a datagram arrived
    kIncoming = 1 << 2,      // the peer opened a stream
    kStreamCredit = 1 << 3,  // the peer allows us more streams
    kSendRoom = 1 << 4,      // acknowledgements freed send window
  };
  // Streams with new data, an end, a reset, a stop, acknowledgements or
  // their FIN sent; an id may repeat.
  std::vector<int64_t> streams;
  uint8_t events = 0;
  bool empty() const { return streams.empty() && events == 0; }
};

// A stream's place in the send queue: higher priority first, then the one
// queued earlier (a stream that sent goes to the back of its priority).
struct SendSlot {
  int32_t neg_priority = 0;
  uint64_t sequence = 0;
  int64_t id = 0;
  friend auto operator<=>(const SendSlot&, const SendSlot&) = default;
};

class ConnCore {
 public:
  struct Params {
    TransportConfig transport;
    std::shared_ptr<const tls::TlsClientConfig> tls;
    std::string server_name;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    Timestamp now = 0;
  };

  // Starts a client connection; the first write_packet() produces the
  // Initial packet. Errors: kQuicConnect (TLS session or ngtcp2 setup failed).
  static Result<std::unique_ptr<ConnCore>, ConnectError> create(Params params);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Largest UDP payload write_packet() may produce; size its buffer so.
  static constexpr size_t kMaxUdpPayload = 1500;

  // Input: one received UDP payload. After a fatal error error() is set and a
  // CONNECTION_CLOSE may be pending for write_packet().
  void receive(std::span<const uint8_t> packet, Timestamp now);
  // Input: the deadline from expiry() passed.
  void handle_expiry(Timestamp now);
  // Input: the socket reported the peer's port unreachable (ICMP). Enough of
  // these in a row, once the handshake is done and the peer has been quiet
  // for a while (see TransportConfig), end the connection.
  void port_unreachable(Timestamp now);
  // Output: writes the next UDP payload into out (at least kMaxUdpPayload
  // bytes) and returns its size, or 0 when there is nothing to send now.
  // A packet carries stream frames (higher priority first, round robin among
  // equals), then datagrams, then what ngtcp2 adds of its own; pending
  // acknowledgements ride along.
  size_t write_packet(std::span<uint8_t> out, Timestamp now);
  // When handle_expiry() is due next; kNever when the connection is over.
  Timestamp expiry() const;

  bool handshake_completed() const { return handshake_completed_; }
  // Why the connection is over, once it is.
  const std::optional<ConnectionError>& error() const { return error_; }
  // Over and nothing left to send: the owner may stop its I/O.
  bool finished() const { return error_.has_value() && close_packet_.empty(); }
  // The ALPN protocol the server chose.
  std::string alpn() const;

  // Closes with an application error code and reason. Returns the
  // CONNECTION_CLOSE packet, which the caller must send right away; empty
  // when the connection is already over. Idempotent.
  std::vector<uint8_t> close(uint64_t code, std::string_view reason, Timestamp now);

  // --- streams ---
  // Opens a stream; nullopt while the peer's stream limit is reached.
  Result<std::optional<int64_t>, OpenStreamError> open_stream(StreamKind kind);
  // Takes the next stream of that kind the peer opened, if any.
  std::optional<int64_t> accept_stream(StreamKind kind);

  // Received bytes of the stream not yet read (0 for an unknown stream).
  size_t readable_bytes(int64_t id) const;
  // Copies received bytes of the stream into out. bytes == 0 and !fin means
  // nothing is ready yet. Errors: kReset (once the bytes received before the
  // peer's reset are read), kConnectionLost, kClosedStream.
  Result<ReadOutcome, StreamError> read(int64_t id, std::span<uint8_t> out);
  // Asks the peer to stop sending (STOP_SENDING); later reads fail. Records
  // a change of the stream, so that a reader waiting on it wakes.
  void stop(int64_t id, uint64_t code);

  // Queues bytes on the stream; returns how many were taken (0 while the
  // send window is full). Errors: kStopped, kConnectionLost, kClosedStream.
  Result<size_t, StreamError> write(int64_t id, std::span<const uint8_t> data);
  // Ends the stream after the queued bytes. Errors as write().
  Result<void, StreamError> finish(int64_t id);
  // Abandons the stream's unsent bytes and sends RESET_STREAM.
  void reset(int64_t id, uint64_t code);
  // Streams with higher priority send first; default 0.
  void set_priority(int64_t id, int32_t priority);
  Result<SendProgress, StreamError> send_progress(int64_t id) const;

  // The application let go of one side of a stream. Releasing an unfinished
  // send side finishes it; an unfinished receive side is stopped with code 0.
  // Once both sides are released and the transport is done with the stream,
  // it is forgotten and a peer-opened stream's credit is given back.
  void release_send(int64_t id);
  void release_recv(int64_t id);

  // Sets how many unidirectional streams the peer may have open at once, at
  // most max_incoming_uni_streams_ceiling. Raising grants credit at once;
  // lowering withholds credit as streams close (QUIC cannot take credit
  // back).
  void set_max_incoming_uni_streams(uint64_t limit);

  // --- datagrams ---
  // Queues a datagram; never waits: a full queue drops its oldest entries.
  // Errors: kUnsupportedByPeer, kTooLarge (over max_datagram_size()),
  // kConnectionLost.
  Result<void, DatagramError> send_datagram(std::span<const uint8_t> data);
  std::optional<std::vector<uint8_t>> recv_datagram();
  // Largest datagram payload send_datagram() accepts now; nullopt when the
  // peer takes no datagrams (or its transport parameters have not arrived).
  std::optional<size_t> max_datagram_size() const;

  Stats stats() const;

  // The changes recorded since the last call (see CoreChanges).
  CoreChanges take_changes() { return std::exchange(changes_, {}); }

 private:
  struct Stream;
  struct Packet;
  friend struct CoreCallbacks;

  explicit ConnCore(Params params);
  Stream* find(int64_t id);
  const Stream* find(int64_t id) const;
  Stream& add_stream(int64_t id, bool remote);
  void maybe_forget(int64_t id);
  void drop_unread(Stream& s);
  void top_up_uni_credit();
  void fail(ConnectionError error);
  void fail_with_liberr(int liberr, Timestamp now);
  void fail_unanswered(ConnectionError error, Timestamp now);
  void set_close_packet(const ::ngtcp2_connection_close_error& ccerr, Timestamp now);
  void observe_congestion();
  void observe_in_flight(Timestamp now);
  void adjust_keep_alive(Timestamp now);
  Timestamp liveness_deadline() const;
  StreamError lost() const;

  // Sending: the queue of streams with something to send, and the parts of
  // one packet (see write_packet).
  bool data_held_by_congestion(Timestamp now);
  void schedule(Stream& s);
  void unschedule(Stream& s);
  void mark_stopped(Stream& s, uint64_t code);
  static size_t window_bytes(const Stream& s);
  std::ptrdiff_t write_ngtcp2_packet(std::span<uint8_t> out, Timestamp now);
  std::optional<std::ptrdiff_t> write_stream_frames(Packet& packet, std::span<uint8_t> out,
                                                    Timestamp now);
  std::optional<std::ptrdiff_t> write_datagram_frames(Packet& packet, std::span<uint8_t> out,
                                                      Timestamp now);
  std::ptrdiff_t finish_packet(Packet& packet, std::span<uint8_t> out, Timestamp now);
  size_t write_close_packet(std::span<uint8_t> out);
  size_t count_sent(size_t bytes, Timestamp now);

  // ngtcp2 callbacks.
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked_stream_data(int64_t id, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(uint32_t flags, int64_t id, uint64_t code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_extend_max_stream_data(int64_t id);
  void on_decrypted(std::span<const uint8_t> payload);
  void apply_peer_stops();
  int on_recv_datagram(const uint8_t* data, size_t len);
  void changed(int64_t id) { changes_.streams.push_back(id); }
  void changed(CoreChanges::Event event) { changes_.events |= event; }

  Params params_;
  std::unique_ptr<tls::TlsSession> tls_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  ngtcp2_conn* conn_ = nullptr;

  bool handshake_completed_ = false;
  std::optional<ConnectionError> error_;
  std::vector<uint8_t> close_packet_;  // CONNECTION_CLOSE still to be sent

  std::map<int64_t, std::unique_ptr<Stream>> streams_;
  // Streams with bytes or a FIN to send that flow control lets through, best
  // first (see SendSlot); each stream at most once.
  std::set<SendSlot> send_queue_;
  uint64_t send_sequence_ = 0;
  std::deque<int64_t> incoming_bidi_;
  std::deque<int64_t> incoming_uni_;
  uint64_t uni_limit_;
  uint64_t uni_credit_;  // granted peer uni streams not yet given back
  size_t unacked_stream_bytes_ = 0;
  // STOP_SENDING frames of the packet being read, acted on once ngtcp2 has
  // taken the packet.
  std::vector<StopSendingFrame> peer_stops_;

  // Liveness: when the peer was last heard from, since when a packet of ours
  // has waited for its acknowledgement, and port-unreachable reports since
  // the last packet came in.
  Timestamp last_receive_ = 0;
  std::optional<Timestamp> waiting_since_;
  Timestamp keep_alive_set_ns_ = 0;  // the keep-alive timeout ngtcp2 has now
  uint32_t unreachable_reports_ = 0;
  // Since when packets have been held back for data the congestion window
  // holds (see data_held_by_congestion).
  std::optional<Timestamp> held_since_;

  DatagramQueue datagrams_in_;
  DatagramQueue datagrams_out_;
  uint64_t next_datagram_id_ = 0;

  Stats stats_;
  uint64_t last_recovery_start_ = 0;
  CoreChanges changes_;
};

}  // namespace varn::quic
