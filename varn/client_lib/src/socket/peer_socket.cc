/*
 * Sends go out from any thread. A reliable send counts its bytes in unsent_ and queues them on a
 * channel to a writer task, started with the first message. An unreliable send encodes one
 * datagram and hands it to the QUIC connection. Both first check that the room still runs on the
 * connection cell the socket was made with. Inbound sockets also keep, under streams_mutex_, the
 * read streams the remote side writes on, and stop them outside that lock on close, on let-go, or
 * when older ones sit idle.
 */
#include "varn/client_lib/src/socket/peer_socket.h"

#include <algorithm>
#include <iterator>

#include "varn/client_lib/src/ground/object_id.h"
#include "varn/client_lib/src/session/reliable_writer.h"
#include "varn/client_lib/src/socket/socket_stream_stop.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/room_datagram.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/socket/socket_hello.h"

namespace varn::client {
namespace {

SocketSendError closed() {
  return SocketSendError{SocketSendError::Kind::kClosed};
}

SocketSendError too_large(uint64_t limit) {
  return SocketSendError{SocketSendError::Kind::kMessageTooLarge, limit};
}

// The session's quarter stream id as a QUIC varint, then the socket datagram.
// Empty when it does not fit `limit` bytes.
std::vector<uint8_t> socket_datagram(uint64_t session_id, const SocketDatagram& datagram,
                                     size_t limit) {
  std::vector<uint8_t> out;
  // The writer is given `limit`, so encoding fails instead of producing a datagram the connection
  // cannot send; that failure becomes the empty result.
  out.reserve(limit);
  append_room_datagram_prefix(session_id, out);
  msgpack::MsgpackWriter writer(out, msgpack::RecordForm::kMap, limit);
  if (!encode_media_datagram(MediaDatagram(datagram), writer)) return {};
  return out;
}

// The largest message a socket datagram of at most `limit` bytes carries:
// the limit less the prefix and header, which depend on the socket's
// address, priority and label.
uint64_t largest_message(uint64_t session_id, SocketDatagram datagram, size_t limit) {
  // With the payload cleared, the encoded size is the header alone; for example, a limit of 1,200
  // and a header of 20 leave 1,180.
  datagram.payload = {};
  const size_t header = socket_datagram(session_id, datagram, limit).size();
  // A header of 0 means even an empty payload does not fit, so no message fits.
  return header == 0 ? 0 : limit - header;
}

}  // namespace

uint64_t socket_map_key(SocketAddress own_address) {
  // Bit 0 is the inbound flag that is_inbound reads; flipping it gives the address as the remote
  // side writes it.
  return own_address.word ^ 1;
}

PeerSocket::PeerSocket(SocketKind kind, std::weak_ptr<SocketTable> table,
                       std::shared_ptr<ConnectionCell> cell, SocketAddress address,
                       int32_t priority, int32_t label)
    : kind_(kind),
      table_(std::move(table)),
      cell_(std::move(cell)),
      address_(address),
      priority_(priority),
      label_(label),
      id_(next_object_id()),
      unsent_(std::make_shared<std::atomic<uint64_t>>(0)) {}

PeerSocket::~PeerSocket() = default;

SocketInfo PeerSocket::info() const {
  // Unsent bytes are reported only for a reliable socket.
  return SocketInfo{kind_,     is_inbound(), remote_peer_id(),
                    priority_, label_,       kind_ == SocketKind::kReliable ? unsent_->load() : 0};
}

Result<void, SocketSendError> PeerSocket::send(std::span<const uint8_t> message) {
  if (kind_ == SocketKind::kReliable) return send_reliable(message);
  return send_unreliable(message);
}

void PeerSocket::close() {
  // Only the first close goes on; later calls return at once.
  if (closed_.exchange(true)) return;
  WriterSlot released;
  {
    std::lock_guard lock(writer_mutex_);
    // Later reliable sends find Stopped and fail as closed. The released sender is destroyed when
    // the function returns, outside writer_mutex_.
    released = std::exchange(writer_, Stopped{});
  }
  // A started writer writes what is queued, then ends.
  if (!is_inbound()) return;
  if (auto table = table_.lock()) {
    // The table hears of the close before the streams are stopped.
    table->inbound_socket_closed(
        SocketMapKey{static_cast<uint8_t>(kind_), socket_map_key(address_)}, this);
  }
  stop_streams();
}

bool PeerSocket::keep_stream(ReadStream stream) {
  std::lock_guard lock(streams_mutex_);
  // Once stop_streams has run, nothing is kept, and the caller must stop its own stream.
  if (streams_stopped_) return false;
  streams_.push_back(std::move(stream));
  return true;
}

void PeerSocket::forget_stream(int64_t stream_id) {
  // The vector is declared before the lock guard, so it is destroyed after the unlock, and the
  // places are given back outside the lock.
  std::vector<ReadStream> forgotten;  // gives its place back after unlocking
  std::lock_guard lock(streams_mutex_);
  for (auto kept = streams_.begin(); kept != streams_.end();) {
    // Every entry with this id is removed, not only the first.
    if (kept->stopper.id() == stream_id) {
      forgotten.push_back(std::move(*kept));
      kept = streams_.erase(kept);
    } else {
      ++kept;
    }
  }
}

bool PeerSocket::reading_first_message() {
  std::lock_guard lock(streams_mutex_);
  return !streams_.empty() && !delivered_.load();
}

StreamPulse::Clock::time_point PeerSocket::last_heard(StreamPulse::Clock::time_point now,
                                                      bool program_leaves_unread) {
  std::lock_guard lock(streams_mutex_);
  // The clock's minimum is returned when no stream is kept.
  auto last = StreamPulse::Clock::time_point::min();
  for (const auto& stream : streams_) {
    last = std::max(last, stream.pulse->last_heard(now, program_leaves_unread));
  }
  return last;
}

size_t PeerSocket::stop_idle_older_streams() {
  std::vector<ReadStream> older;
  {
    std::lock_guard lock(streams_mutex_);
    if (streams_.size() < 2) return 0;
    for (const auto& stream : streams_) {
      // If any stream is partway through a message, all streams are left alone.
      if (stream.pulse->in_message()) return 0;
    }
    // Kept in the order they came: the newest is the last.
    older.assign(std::make_move_iterator(streams_.begin()),
                 std::make_move_iterator(streams_.end() - 1));
    // Only the newest stream stays kept.
    streams_.erase(streams_.begin(), streams_.end() - 1);
  }
  stop_read_streams(older, stop_code(SocketStreamStop::kIdleBeside));
  return older.size();
}

void PeerSocket::stop_streams() {
  std::vector<ReadStream> streams;
  {
    std::lock_guard lock(streams_mutex_);
    streams_stopped_ = true;
    // The list is emptied and streams_stopped_ is set under one lock, so no stream can be kept
    // after this point and then missed.
    streams = std::exchange(streams_, {});
  }
  stop_read_streams(streams, stop_code(SocketStreamStop::kLetGo));
}

void PeerSocket::stop_read_streams(const std::vector<ReadStream>& streams, uint64_t code) {
  // Outside the socket's lock: a stop takes the connection's.
  for (const auto& stream : streams) {
    stream.stopper.stop(code);
    if (auto reader = stream.reader.lock()) reader->stop();
  }
}

std::shared_ptr<PeerSocket> PeerSocket::program_handle() {
  // An own socket is handed as a plain shared pointer, with no let-go tracking.
  if (!is_inbound()) return shared_from_this();
  if (auto handle = program_handle_.lock()) return handle;
  // The handle's own count keeps the socket; the last copy's release
  // passes that on before telling the room, so the socket is no longer in
  // use when the room looks.
  std::shared_ptr<PeerSocket> handle(this, [socket = shared_from_this()](PeerSocket*) mutable {
    auto let_go = std::move(socket);
    let_go->let_go_by_program();
  });
  // Only a weak reference is stored: while any copy lives, later calls return it, and after the
  // last copy goes, the next call makes a new handle.
  program_handle_ = handle;
  return handle;
}

void PeerSocket::let_go_by_program() {
  auto table = table_.lock();
  auto pool = table ? table->pool().lock() : nullptr;
  if (!pool) return;
  // The task captures the weak table and the peer id, not the socket, and does nothing if the
  // table is gone by the time it runs on the pool thread.
  pool->runtime().post([table = table_, peer_id = remote_peer_id()] {
    if (auto held = table.lock()) held->socket_let_go(peer_id);
  });
}

std::shared_ptr<SocketTable> PeerSocket::table_on_own_connection() const {
  auto table = table_.lock();
  auto room = table ? table->room() : nullptr;
  // After a reconnect the room's current cell differs from cell_, so sends fail as closed.
  if (!room || room->current_connection() != cell_) return nullptr;
  return table;
}

Result<void, SocketSendError> PeerSocket::send_reliable(std::span<const uint8_t> message) {
  // The size check comes first, so an oversize message never touches unsent_.
  if (message.size() > kSocketMessageLimitBytes) return Fail(too_large(kSocketMessageLimitBytes));
  auto table = table_on_own_connection();
  if (!table) return Fail(closed());
  // The bytes are counted before queuing, so info shows them, and the count is undone below if the
  // queue refuses them.
  unsent_->fetch_add(message.size());
  std::lock_guard lock(writer_mutex_);
  if (std::holds_alternative<NotStarted>(writer_)) {
    auto messages = start_writer(*table);
    // A failed start leaves the slot Stopped, so later sends fail without starting the writer
    // again.
    writer_ = messages ? WriterSlot(Started{std::move(*messages)}) : WriterSlot(Stopped{});
  }
  auto* started = std::get_if<Started>(&writer_);
  if (started == nullptr || !started->messages.send({message.begin(), message.end()})) {
    unsent_->fetch_sub(message.size());
    return Fail(closed());
  }
  return {};
}

std::optional<runtime::Sender<std::vector<uint8_t>>> PeerSocket::start_writer(
    const SocketTable& table) {
  auto pool = table.pool().lock();
  if (!pool) return std::nullopt;
  std::vector<uint8_t> hello;
  msgpack::MsgpackWriter writer(hello);
  // The hello, holding the address, priority and label, is handed to the writer together with the
  // queue.
  encode_uni_hello_socket(HelloSocket{address_, priority_, label_}, writer);
  auto [sender, receiver] = runtime::make_channel<std::vector<uint8_t>>();
  bool started = pool->runtime().spawn(run_reliable_writer(ReliableWriterIo{
      cell_->socket_target(), std::move(receiver), unsent_, std::move(hello), priority_}));
  if (!started) return std::nullopt;
  // The writer waits on the queue; the queue's sender must not outlive the
  // pool's io_context.
  pool_end_hook_ = std::make_shared<PoolRuntime::EndHook>([socket = weak_from_this()] {
    if (auto held = socket.lock()) held->close();
  });
  pool->runtime().add_end_hook(pool_end_hook_);
  return std::move(sender);
}

Result<void, SocketSendError> PeerSocket::send_unreliable(std::span<const uint8_t> message) {
  // Only unreliable sends look at closed_; a reliable send is refused through the Stopped writer
  // slot instead.
  if (closed_.load()) return Fail(closed());
  if (!table_on_own_connection()) return Fail(closed());
  auto connection = cell_->get();
  // An empty cell means the room is still connecting: the send succeeds and the message is
  // dropped.
  if (!connection) return {};  // still connecting: dropped
  auto quic = connection->connection.lock();
  if (!quic) return Fail(closed());
  auto limit = quic->max_datagram_size();
  if (!limit) return Fail(closed());
  // Priority and label are written unsigned; create_socket refuses
  // negative ones for unreliable sockets.
  SocketDatagram datagram{address_, static_cast<uint32_t>(priority_), static_cast<uint32_t>(label_),
                          message};
  std::vector<uint8_t> bytes = socket_datagram(connection->session_id, datagram, *limit);
  if (bytes.empty()) {
    // The error carries the largest message this socket's header leaves room for under the current
    // limit.
    return Fail(too_large(largest_message(connection->session_id, datagram, *limit)));
  }
  if (!quic->send_datagram(bytes)) return Fail(closed());
  return {};
}

std::shared_ptr<PeerSocket> open_socket(SocketTable& table, SocketKind kind,
                                        uint32_t remote_peer_id, uint32_t port, int32_t priority,
                                        int32_t label) {
  auto address = socket_address_new(remote_peer_id, port);
  // There is no address when the port is out of range.
  if (!address) return nullptr;
  // A reliable socket needs the pool to run its writer task.
  if (kind == SocketKind::kReliable && table.pool().expired()) return nullptr;
  return table.register_own_socket(kind, *address, priority, label);
}

}  // namespace varn::client
