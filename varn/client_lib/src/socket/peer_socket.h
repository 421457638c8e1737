// Peer sockets: channels between the own peer and one other peer of a room.
//
// A reliable socket sends whole messages (up to 10 MiB) in order on a
// WebTransport unidirectional stream that its writer task opens with the
// first message; the other side's messages arrive on the stream it opened.
// An unreliable socket sends each message as one socket datagram of the
// room's connection. Sockets belong to the connection they were made on:
// after a reconnect every send fails with "socket closed".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/ground/pool_runtime.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/member_ledger.h"
#include "varn/client_lib/src/socket/stream_pulse.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/socket_address.h"

namespace varn::client {

enum class SocketKind : uint8_t { kReliable = 0, kUnreliable = 1 };

class SocketTable;

// How long the streams of a socket the program let go of must have brought
// nothing before another member's streams may have it closed (while the
// connection's stream slots are crowded): a sender still sending keeps its
// socket, and a socket whose streams fell quiet gives its slots back within
// seconds of the program letting go.
inline constexpr std::chrono::seconds kLetGoQuiet{3};

// What the binding shows of a socket (KavoSocket.info).
struct SocketInfo {
  SocketKind kind = SocketKind::kReliable;
  bool is_inbound = false;
  uint32_t remote_peer_id = 0;
  int32_t priority = 0;
  int32_t label = 0;
  uint64_t unsent_bytes = 0;  // always 0 for an unreliable socket
};

// The key a socket is stored under in its room's socket map. The address
// is the socket's own (inbound flag set for a socket the remote side
// opened); the key is the address the remote side writes for it, so a
// received address is looked up as it arrives: remote peer and port must
// both match.
uint64_t socket_map_key(SocketAddress own_address);

class PeerSocket : public std::enable_shared_from_this<PeerSocket> {
 public:
  // Made by the room's socket table, which stores it (SocketTable::
  // register_own_socket, insert_inbound_socket).
  PeerSocket(SocketKind kind, std::weak_ptr<SocketTable> table,
             std::shared_ptr<ConnectionCell> cell, SocketAddress address, int32_t priority,
             int32_t label);
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  uint32_t id() const { return id_; }
  SocketKind kind() const { return kind_; }
  SocketAddress address() const { return address_; }
  uint32_t remote_peer_id() const { return socket_address_peer_id(address_); }
  bool is_inbound() const { return (address_.word & 1) != 0; }
  SocketInfo info() const;

  // Any thread; never waits for the network. Reliable: the message is
  // queued for the socket's writer, which starts with the first message.
  // Unreliable: the message leaves as one datagram now (dropped while the
  // room is still connecting).
  // Errors: kMessageTooLarge with 10,485,760 (reliable) or the largest
  // message the connection's current datagram limit leaves room for after
  // this socket's datagram header (unreliable); kClosed once the socket is closed,
  // its room is gone or has reconnected since, its writer has ended, or the
  // connection refuses the datagram.
  Result<void, SocketSendError> send(std::span<const uint8_t> message);

  // Stops sending: a reliable writer still writes what is queued. An
  // inbound socket no longer counts against the room's share of open
  // inbound sockets, and the streams the remote side sends it on are
  // stopped (their senders' sockets fail), so that they give their slots of
  // the connection back. An own socket keeps receiving.
  void close();

  // A stream being read for this socket: what stops it, its place in its
  // peer's share of streams, its reader's part of the unread budget and
  // what the reader shows of it.
  struct ReadStream {
    quic::StreamStopper stopper;
    MemberLedger::StreamPlace place;
    std::weak_ptr<UnreadBytes::Assembly> reader;
    std::shared_ptr<const StreamPulse> pulse;
  };
  // The streams being read for this socket, for stop_streams. keep_stream
  // keeps nothing and returns false once the streams were stopped: the
  // caller stops its stream itself. Forgetting a stream gives its place
  // back. Any thread.
  bool keep_stream(ReadStream stream);
  void forget_stream(int64_t stream_id);
  // Stops the kept streams, and any kept later: the program closed the
  // socket or let go of it (no handle and no message of it left), or its
  // peer left. Their places are given back and their readers stopped
  // before it returns, so their slots count for nothing from then on.
  void stop_streams();
  // The socket as the program is handed it, in messages (and so in its
  // socket objects): of an inbound socket, one handle over all of them,
  // whose last copy let go tells the room (SocketTable::socket_let_go).
  // Pool thread.
  std::shared_ptr<PeerSocket> program_handle();
  // A message of the socket went to the program (so it has had a handle).
  void mark_delivered() { delivered_.store(true); }
  // Whether a stream is being read for a socket the program has never seen:
  // a socket nothing but the map holds is still in use then.
  bool reading_first_message();
  // When one of its streams was last heard from (StreamPulse::last_heard);
  // the clock's earliest time when it has none. Pool thread.
  StreamPulse::Clock::time_point last_heard(StreamPulse::Clock::time_point now,
                                            bool program_leaves_unread);
  // A socket with more than one stream and none of them inside a message
  // needs only its newest (a sender writes on one): the others are stopped
  // (H3_EXCESSIVE_LOAD), their places given back and their readers
  // stopped. How many were. Pool thread.
  size_t stop_idle_older_streams();

 private:
  struct NotStarted {};
  struct Started {
    runtime::Sender<std::vector<uint8_t>> messages;
  };
  struct Stopped {};
  using WriterSlot = std::variant<NotStarted, Started, Stopped>;

  // Stops `streams` (out of the list) with `code`: they give their places
  // back, and their readers end, also in a wait.
  static void stop_read_streams(const std::vector<ReadStream>& streams, uint64_t code);
  // The room's socket table while the room still runs on the connection
  // this socket was made on.
  std::shared_ptr<SocketTable> table_on_own_connection() const;
  Result<void, SocketSendError> send_reliable(std::span<const uint8_t> message);
  Result<void, SocketSendError> send_unreliable(std::span<const uint8_t> message);
  // Starts the writer task; the sender of its queue, none when the pool is
  // gone. Under writer_mutex_.
  std::optional<runtime::Sender<std::vector<uint8_t>>> start_writer(const SocketTable& table);
  // The program's last handle went: the room hears of it on the pool
  // thread, where handles are made, so that it never closes a socket a
  // message is being handed over on.
  void let_go_by_program();

  const SocketKind kind_;
  const std::weak_ptr<SocketTable> table_;
  const std::shared_ptr<ConnectionCell> cell_;
  const SocketAddress address_;
  const int32_t priority_;
  const int32_t label_;
  const uint32_t id_;
  // Reliable: bytes accepted by send and not yet handed to the stream.
  const std::shared_ptr<std::atomic<uint64_t>> unsent_;
  std::mutex writer_mutex_;  // leaf
  WriterSlot writer_ = NotStarted{};
  // Set by close (an unreliable socket's sends look at it).
  std::atomic<bool> closed_{false};
  // Closes the socket when its pool ends (see PoolRuntime::add_end_hook).
  std::shared_ptr<PoolRuntime::EndHook> pool_end_hook_;
  std::mutex streams_mutex_;  // leaf
  std::vector<ReadStream> streams_;
  bool streams_stopped_ = false;
  std::atomic<bool> delivered_{false};
  std::weak_ptr<PeerSocket> program_handle_;  // pool thread
};

// Opens a socket of `kind` to `remote_peer_id` on `port` and registers it in
// the room's socket table. None when the port is 2^20 or more, when the room
// has no open connection, or (reliable) when its pool is gone. Nothing is
// sent.
std::shared_ptr<PeerSocket> open_socket(SocketTable& table, SocketKind kind,
                                        uint32_t remote_peer_id, uint32_t port, int32_t priority,
                                        int32_t label);

}  // namespace varn::client
