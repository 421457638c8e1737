#include "varn/common/src/quic/connection.h"

#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "varn/base/src/log.h"
#include "varn/common/src/quic/udp_batch.h"
#include "varn/common/src/runtime/context_lifetime.h"

namespace varn::quic {
namespace {

using Clock = std::chrono::steady_clock;

Timestamp now_ns() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(Timestamp ts) {
  if (ts == kNever) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(ts));
}

}  // namespace

// What a waiter waits for: changes of one stream, connection events
// (CoreChanges::Event bits), or both. The connection's end concerns all.
struct WaitOn {
  std::optional<int64_t> stream = std::nullopt;
  uint8_t events = 0;
};

// A coroutine waiting for a change, on a timer that a wake cancels. The
// timer never expires, so one waiter can serve wait after wait. `registered`
// and `woken` are read and written under the driver's lock.
struct ChangeWaiter {
  ChangeWaiter(const asio::any_io_executor& ex, WaitOn on)
      : timer(ex, std::chrono::steady_clock::time_point::max()), on(on) {}
  asio::steady_timer timer;
  WaitOn on;
  bool registered = false;
  bool woken = false;
};

Result<QuicClientConfig, ConnectError> build_quic_client_config(const tls::TlsOptions& options) {
  auto tls = tls::TlsClientConfig::build({"h3"}, options);
  if (!tls) {
    if (tls.error().code == tls::TlsError::Code::kNoInitialCipherSuite) {
      return Fail(ConnectError::no_initial_cipher_suite());
    }
    return Fail(ConnectError::quic_configuration(tls::to_string(tls.error())));
  }
  return QuicClientConfig{std::move(*tls), TransportConfig{}, nullptr};
}

// Owns the socket and the ConnCore; every access to the core holds mu_.
class ConnectionDriver : public std::enable_shared_from_this<ConnectionDriver> {
 public:
  ConnectionDriver(asio::any_io_executor ex, asio::ip::udp::socket socket,
                   std::unique_ptr<ConnCore> core, std::shared_ptr<PathReports> path_reports)
      : share_(runtime::ContextShare::of(ex)),
        ex_(ex),
        socket_(std::move(socket)),
        timer_(ex),
        core_(std::move(core)),
        path_reports_(std::move(path_reports)),
        datagram_waiter_(
            std::make_shared<ChangeWaiter>(ex_, WaitOn{.events = CoreChanges::kDatagramIn})) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(
        ex_, [self] { return self->read_loop(); }, asio::detached);
    asio::co_spawn(
        ex_, [self] { return self->timer_loop(); }, asio::detached);
    post_flush();
  }

  const asio::any_io_executor& executor() const { return ex_; }
  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  asio::ip::udp::endpoint remote_endpoint() const { return remote_; }
  void set_endpoints(asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote) {
    local_ = local;
    remote_ = remote;
  }

  // Runs f on the core under the lock, from any thread, without sending.
  template <class F>
  auto peek(F&& f) const {
    std::lock_guard lock(mu_);
    return f(*core_);
  }

  // Executor only: runs f under the lock, then sends what it produced and
  // wakes the waiters that sending concerns (a FIN sent, a stop noticed).
  // What f does itself wakes nobody but the readers of a stream it stops:
  // the application's other calls cannot satisfy another waiter.
  template <class F>
  auto act(F&& f) {
    std::unique_lock lock(mu_);
    if constexpr (std::is_void_v<decltype(f(*core_))>) {
      f(*core_);
      after_change_locked();
    } else {
      auto result = f(*core_);
      after_change_locked();
      return result;
    }
  }

  // Any thread: runs f under the lock and asks the executor to send.
  template <class F>
  auto act_from_any_thread(F&& f) {
    decltype(f(*core_)) result = peek(std::forward<F>(f));
    post_flush();
    return result;
  }

  // Executor only: waits until f(core) yields a value, re-checking after
  // each change that `on` names and after the connection's end. A value
  // that is there already costs no wait; otherwise one waiter serves the
  // whole call: `kept` (a waiter kept for a loop of such calls, with the
  // same `on`) unless another call is using it, else one of its own. The
  // frame holds `kept`: whoever keeps it may let go during the wait.
  // Cancellation unwinds at the next wait.
  template <class F>
  auto wait_for(WaitOn on, F f, std::shared_ptr<ChangeWaiter> kept = nullptr)
      -> asio::awaitable<typename decltype(f(std::declval<ConnCore&>()))::value_type> {
    assert(!kept || (kept->on.stream == on.stream && kept->on.events == on.events));
    std::optional<ChangeWaiter> own;
    ChangeWaiter* waiter = nullptr;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        auto value = f(*core_);
        after_change_locked();
        if (value) co_return std::move(*value);
        // A read abandoned by a time limit may still hold `kept` while it
        // unwinds.
        if (!waiter) waiter = kept && !kept->registered ? kept.get() : &own.emplace(ex_, on);
        // Registered under the same lock as the check: no change slips
        // between them.
        register_locked(*waiter);
      }
      // Made before anything can throw: a cancelled coroutine throws at
      // its next co_await, and its waiter must leave the lists then too.
      WaiterRegistration registration(*this, *waiter);
      asio::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Executor only: the next datagram. Errors: the connection's end.
  asio::awaitable<Result<std::vector<uint8_t>, ConnectionError>> read_datagram() {
    using R = Result<std::vector<uint8_t>, ConnectionError>;
    co_return co_await wait_for(
        datagram_waiter_->on,
        [](ConnCore& core) -> std::optional<R> {
          if (auto datagram = core.recv_datagram()) return R(std::move(*datagram));
          if (core.error()) return R(Fail(*core.error()));
          return std::nullopt;
        },
        datagram_waiter_);
  }

  // Waiters of a stream woken so far (diagnostics: tests count them).
  uint64_t stream_wakeups() const {
    std::lock_guard lock(mu_);
    return stream_wakeups_;
  }

  void close_from_any_thread(uint64_t code, std::string_view reason) {
    {
      std::lock_guard lock(mu_);
      std::vector<uint8_t> packet = core_->close(code, reason, now_ns());
      // Sent here rather than by the executor so that the close reaches the
      // wire even if the runtime goes away right after.
      if (!packet.empty() && !io_closed_) send_locked(packet);
    }
    auto self = shared_from_this();
    share_.post(ex_, [self] {
      std::lock_guard lock(self->mu_);
      self->after_change_locked();
    });
  }

  void release_send(int64_t id) {
    peek([id](ConnCore& core) { core.release_send(id); });
    post_flush();
  }
  void release_recv(int64_t id) {
    peek([id](ConnCore& core) { core.release_recv(id); });
    post_flush();
  }
  void stop_recv(int64_t id, uint64_t code) {
    peek([id, code](ConnCore& core) { core.stop(id, code); });
    post_flush();
  }

 private:
  // Waits until datagrams are queued, then takes every queued one (in
  // batches, up to kMaxReceiveBatches) before sending and waking once.
  asio::awaitable<void> read_loop() {
    constexpr int kMaxReceiveBatches = 4;
    for (;;) {
      asio::error_code ec;
      co_await socket_.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lock(mu_);
      if (io_closed_) co_return;
      UdpReceiveBatch& batch = thread_receive_batch();
      for (int round = 0; round < kMaxReceiveBatches; ++round) {
        size_t count = batch.receive(socket_.native_handle());
        Timestamp now = now_ns();
        for (size_t i = 0; i < count; ++i) core_->receive(batch.datagram(i), now);
        if (batch.port_unreachable()) port_unreachable_locked(now);
        if (count < kUdpBatchDatagrams) break;
      }
      after_change_locked();
    }
  }

  // The timer is re-armed early only when the deadline moves earlier. One
  // that moved later (every packet received pushes the idle and keep-alive
  // deadlines back) is left to fire at the old time and re-armed then, so
  // a packet costs no cancel and re-arm of the timer.
  asio::awaitable<void> timer_loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (io_closed_) co_return;
        armed_expiry_ = core_->expiry();
        timer_.expires_at(to_time_point(armed_expiry_));
      }
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lock(mu_);
      if (io_closed_) co_return;
      if (ec) continue;  // re-armed
      Timestamp now = now_ns();
      if (core_->expiry() > now) continue;  // the deadline moved later
      core_->handle_expiry(now);
      after_change_locked();
    }
  }

  // Takes a waiter off the lists when its wait ends, however it ends.
  class WaiterRegistration {
   public:
    WaiterRegistration(ConnectionDriver& driver, ChangeWaiter& waiter)
        : driver_(driver), waiter_(waiter) {}
    ~WaiterRegistration() {
      std::lock_guard lock(driver_.mu_);
      driver_.unregister_locked(waiter_);
    }
    WaiterRegistration(const WaiterRegistration&) = delete;
    WaiterRegistration& operator=(const WaiterRegistration&) = delete;

   private:
    ConnectionDriver& driver_;
    ChangeWaiter& waiter_;
  };

  void register_locked(ChangeWaiter& waiter) {
    waiter.registered = true;
    waiter.woken = false;
    if (waiter.on.stream) stream_waiters_[*waiter.on.stream].push_back(&waiter);
    if (waiter.on.events != 0 || !waiter.on.stream) event_waiters_.push_back(&waiter);
  }

  void unregister_locked(ChangeWaiter& waiter) {
    waiter.registered = false;
    auto drop = [&waiter](std::vector<ChangeWaiter*>& list) { std::erase(list, &waiter); };
    if (waiter.on.stream) {
      if (auto it = stream_waiters_.find(*waiter.on.stream); it != stream_waiters_.end()) {
        drop(it->second);
        if (it->second.empty()) stream_waiters_.erase(it);
      }
    }
    drop(event_waiters_);
  }

  void wake_locked(ChangeWaiter& waiter) {
    if (waiter.woken) return;
    waiter.woken = true;
    if (waiter.on.stream) ++stream_wakeups_;
    waiter.timer.cancel();
  }

  // Wakes the waiters the core's changes concern; every waiter once the
  // connection is over.
  void wake_changed_locked() {
    CoreChanges changes = core_->take_changes();
    if (core_->error()) {
      for (auto& [id, waiters] : stream_waiters_) {
        for (ChangeWaiter* waiter : waiters) wake_locked(*waiter);
      }
      for (ChangeWaiter* waiter : event_waiters_) wake_locked(*waiter);
      return;
    }
    for (int64_t id : changes.streams) {
      auto it = stream_waiters_.find(id);
      if (it == stream_waiters_.end()) continue;
      for (ChangeWaiter* waiter : it->second) wake_locked(*waiter);
    }
    if (changes.events != 0) {
      for (ChangeWaiter* waiter : event_waiters_) {
        if (waiter->on.events & changes.events) wake_locked(*waiter);
      }
    }
  }

  // Executor only, lock held: send, re-arm the timer if the deadline moved
  // earlier, stop I/O once the connection is over, and wake the waiters
  // whose condition may have changed.
  void after_change_locked() {
    flush_locked();
    if (core_->finished()) {
      if (!io_closed_) {
        io_closed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
      }
    } else if (core_->expiry() < armed_expiry_) {
      timer_.cancel();
    }
    wake_changed_locked();
  }

  void flush_locked() {
    if (io_closed_) return;
    Timestamp now = now_ns();
    std::array<std::array<uint8_t, ConnCore::kMaxUdpPayload>, kUdpBatchDatagrams> buffers;
    std::array<std::span<const uint8_t>, kUdpBatchDatagrams> packets;
    for (;;) {
      size_t count = 0;
      while (count < kUdpBatchDatagrams) {
        size_t n = core_->write_packet(buffers[count], now);
        if (n == 0) break;
        packets[count] = std::span<const uint8_t>(buffers[count].data(), n);
        ++count;
      }
      if (count > 0) {
        size_t refused = send_batch(socket_.native_handle(), std::span(packets).first(count));
        for (size_t i = 0; i < refused; ++i) port_unreachable_locked(now);
      }
      if (count < kUdpBatchDatagrams) return;
    }
  }

  void port_unreachable_locked(Timestamp now) {
    if (path_reports_) path_reports_->port_unreachable();
    core_->port_unreachable(now);
  }

  void send_locked(std::span<const uint8_t> packet) {
    // The socket is connected to the peer. Never blocks: a full socket
    // buffer drops the packet and QUIC's loss recovery resends what matters.
    ssize_t rv = ::send(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT);
    if (rv < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
      log::debug("quic.send_failed", {{"errno", errno}});
    }
  }

  void post_flush() {
    if (flush_pending_.exchange(true)) return;
    auto self = shared_from_this();
    share_.post(ex_, [self] {
      self->flush_pending_ = false;
      std::lock_guard lock(self->mu_);
      self->after_change_locked();
    });
  }

  // Handles outlive the pool's thread (a Python thread may hold the last
  // one): the share keeps the context alive for the socket's and timer's
  // destruction and refuses posts once it has shut down.
  runtime::ContextShare share_;
  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  // Drives ConnCore's deadline.
  asio::steady_timer timer_;
  std::atomic<bool> flush_pending_{false};

  mutable std::mutex mu_;
  std::unique_ptr<ConnCore> core_;
  const std::shared_ptr<PathReports> path_reports_;  // may be null
  bool io_closed_ = false;
  Timestamp armed_expiry_ = kNever;
  // Coroutines waiting in wait_for(): by stream, and those waiting for
  // connection events (or only for the end).
  std::unordered_map<int64_t, std::vector<ChangeWaiter*>> stream_waiters_;
  std::vector<ChangeWaiter*> event_waiters_;
  uint64_t stream_wakeups_ = 0;
  // The waiter of read_datagram(), kept for the connection's life: a loop
  // of reads creates no timer per datagram.
  std::shared_ptr<ChangeWaiter> datagram_waiter_;
};

// ---------------------------------------------------------------------------
// Connection

asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> Connection::connect(
    asio::ip::udp::endpoint remote, std::string server_name, QuicClientConfig config) {
  auto ex = co_await asio::this_coro::executor;

  asio::ip::udp::socket socket(ex);
  asio::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return Fail(ConnectError::io(ec.message()));
  asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return Fail(ConnectError::io(ec.message()));

  ConnCore::Params params;
  params.transport = config.transport;
  params.tls = std::move(config.tls);
  params.server_name = server_name;
  std::memcpy(&params.local, local.data(), local.size());
  params.local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&params.remote, remote.data(), remote.size());
  params.remote_len = static_cast<socklen_t>(remote.size());
  params.now = now_ns();
  auto core = ConnCore::create(std::move(params));
  if (!core) co_return Fail(std::move(core.error()));

  log::debug("quic.connecting", {{"local", local.address().to_string()},
                                 {"server_name", server_name},
                                 {"remote", remote.address().to_string()}});
  auto driver = std::make_shared<ConnectionDriver>(ex, std::move(socket), std::move(*core),
                                                   std::move(config.path_reports));
  driver->set_endpoints(local, remote);
  driver->start();
  // From here on, leaving early (error or cancellation) closes it.
  std::shared_ptr<Connection> connection(new Connection(driver));

  auto outcome = co_await driver->wait_for(
      {.events = CoreChanges::kHandshake},
      [](ConnCore& core) -> std::optional<std::optional<ConnectionError>> {
        if (core.error()) return std::optional<ConnectionError>(*core.error());
        if (core.handshake_completed()) return std::optional<ConnectionError>();
        return std::nullopt;
      });
  if (outcome) co_return Fail(ConnectError::from_handshake(std::move(*outcome)));
  co_return connection;
}

Connection::~Connection() {
  driver_->close_from_any_thread(0, "");
}

asio::ip::udp::endpoint Connection::local_endpoint() const {
  return driver_->local_endpoint();
}
asio::ip::udp::endpoint Connection::remote_endpoint() const {
  return driver_->remote_endpoint();
}

std::string Connection::alpn() const {
  return driver_->peek([](ConnCore& core) { return core.alpn(); });
}

Result<void, DatagramError> Connection::send_datagram(std::span<const uint8_t> data) {
  return driver_->act_from_any_thread([data](ConnCore& core) { return core.send_datagram(data); });
}

std::optional<size_t> Connection::max_datagram_size() const {
  return driver_->peek([](ConnCore& core) { return core.max_datagram_size(); });
}

Stats Connection::stats() const {
  return driver_->peek([](ConnCore& core) { return core.stats(); });
}

void Connection::close(uint64_t code, std::string_view reason) {
  driver_->close_from_any_thread(code, reason);
}

void Connection::set_max_incoming_uni_streams(uint64_t limit) {
  driver_->act_from_any_thread([limit](ConnCore& core) {
    core.set_max_incoming_uni_streams(limit);
    return 0;
  });
}

std::optional<ConnectionError> Connection::close_reason() const {
  return driver_->peek([](ConnCore& core) { return core.error(); });
}

uint64_t Connection::stream_waiter_wakeups() const {
  return driver_->stream_wakeups();
}

asio::awaitable<Result<std::vector<uint8_t>, ConnectionError>> Connection::read_datagram() {
  // The frame owns the driver: the handle may go away during the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  co_return co_await driver->read_datagram();
}

namespace {

// The id of a stream we open, once the peer's stream limit allows it.
asio::awaitable<Result<int64_t, OpenStreamError>> open_stream_id(ConnectionDriver& driver,
                                                                 StreamKind kind) {
  using R = Result<int64_t, OpenStreamError>;
  co_return co_await driver.wait_for({.events = CoreChanges::kStreamCredit},
                                     [kind](ConnCore& core) -> std::optional<R> {
                                       auto opened = core.open_stream(kind);
                                       if (!opened) return R(Fail(opened.error()));
                                       if (*opened) return R(**opened);
                                       return std::nullopt;
                                     });
}

// The id of the next stream the peer opens.
asio::awaitable<Result<int64_t, ConnectionError>> accept_stream_id(ConnectionDriver& driver,
                                                                   StreamKind kind) {
  using R = Result<int64_t, ConnectionError>;
  co_return co_await driver.wait_for({.events = CoreChanges::kIncoming},
                                     [kind](ConnCore& core) -> std::optional<R> {
                                       if (auto accepted = core.accept_stream(kind))
                                         return R(*accepted);
                                       if (core.error()) return R(Fail(*core.error()));
                                       return std::nullopt;
                                     });
}

}  // namespace

asio::awaitable<Result<BiStream, OpenStreamError>> Connection::open_bi() {
  // The frame owns the driver: the handle may go away during the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  auto id = co_await open_stream_id(*driver, StreamKind::kBidi);
  if (!id) co_return Fail(id.error());
  co_return BiStream{SendStream(driver, *id), RecvStream(driver, *id)};
}

asio::awaitable<Result<SendStream, OpenStreamError>> Connection::open_uni() {
  std::shared_ptr<ConnectionDriver> driver = driver_;
  auto id = co_await open_stream_id(*driver, StreamKind::kUni);
  if (!id) co_return Fail(id.error());
  co_return SendStream(driver, *id);
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  std::shared_ptr<ConnectionDriver> driver = driver_;
  auto id = co_await accept_stream_id(*driver, StreamKind::kBidi);
  if (!id) co_return Fail(id.error());
  co_return BiStream{SendStream(driver, *id), RecvStream(driver, *id)};
}

asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  std::shared_ptr<ConnectionDriver> driver = driver_;
  auto id = co_await accept_stream_id(*driver, StreamKind::kUni);
  if (!id) co_return Fail(id.error());
  co_return RecvStream(driver, *id);
}

asio::awaitable<ConnectionError> Connection::closed() {
  // The frame owns the driver: the handle may go away during the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  co_return co_await driver->wait_for(
      {}, [](ConnCore& core) -> std::optional<ConnectionError> { return core.error(); });
}

// ---------------------------------------------------------------------------
// Streams

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (driver_) driver_->release_send(id_);
    driver_ = std::move(other.driver_);
    id_ = other.id_;
  }
  return *this;
}

SendStream::~SendStream() {
  if (driver_) driver_->release_send(id_);
}

asio::awaitable<Result<size_t, StreamError>> SendStream::write(std::span<const uint8_t> data) {
  using R = Result<size_t, StreamError>;
  int64_t id = id_;
  // The frame owns the driver: the handle may go away during the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  // Room in the send window comes from acknowledgements on any stream.
  co_return co_await driver->wait_for({.stream = id, .events = CoreChanges::kSendRoom},
                                      [id, data](ConnCore& core) -> std::optional<R> {
                                        auto taken = core.write(id, data);
                                        if (!taken) return R(Fail(taken.error()));
                                        if (*taken > 0 || data.empty()) return R(*taken);
                                        return std::nullopt;
                                      });
}

asio::awaitable<Result<void, StreamError>> SendStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto taken = co_await write(data);
    if (!taken) co_return Fail(taken.error());
    data = data.subspan(*taken);
  }
  co_return Result<void, StreamError>();
}

Result<void, StreamError> SendStream::finish() {
  int64_t id = id_;
  return driver_->act([id](ConnCore& core) { return core.finish(id); });
}

void SendStream::reset(uint64_t code) {
  int64_t id = id_;
  driver_->act([id, code](ConnCore& core) { core.reset(id, code); });
}

void SendStream::set_priority(int32_t priority) {
  int64_t id = id_;
  driver_->act([id, priority](ConnCore& core) { core.set_priority(id, priority); });
}

asio::awaitable<Result<std::optional<uint64_t>, StreamError>> SendStream::stopped() {
  using R = Result<std::optional<uint64_t>, StreamError>;
  int64_t id = id_;
  // The frame owns the driver: the handle may go away during the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  co_return co_await driver->wait_for({.stream = id}, [id](ConnCore& core) -> std::optional<R> {
    auto progress = core.send_progress(id);
    if (!progress) return R(Fail(progress.error()));
    if (progress->stopped_code) return R(progress->stopped_code);
    if (progress->all_acknowledged) return R(std::optional<uint64_t>());
    return std::nullopt;
  });
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (driver_) driver_->release_recv(id_);
    // The old waiter goes before the old driver, as in the destructor.
    waiter_ = std::move(other.waiter_);
    driver_ = std::move(other.driver_);
    id_ = other.id_;
  }
  return *this;
}

// The kept waiter may die here, on any thread, and that is safe: a read
// holds it for as long as it runs, so a waiter whose last holder is the
// handle has no read using it. It is off the driver's lists (no wake can
// touch it) and its timer has no pending wait, so destroying the timer
// at most looks at the reactor's timer queue under the reactor's lock.
// It goes before driver_, which keeps the timer's context alive.
RecvStream::~RecvStream() {
  if (driver_) driver_->release_recv(id_);
}

std::shared_ptr<ChangeWaiter> RecvStream::kept_waiter() {
  if (!waiter_)
    waiter_ = std::make_shared<ChangeWaiter>(driver_->executor(), WaitOn{.stream = id_});
  return waiter_;
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>, StreamError>> RecvStream::read_chunk(
    size_t max_bytes) {
  using R = Result<std::optional<std::vector<uint8_t>>, StreamError>;
  int64_t id = id_;
  // The frame owns the driver and the waiter: the handle may go away during
  // the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  std::shared_ptr<ChangeWaiter> waiter = kept_waiter();
  co_return co_await driver->wait_for(
      {.stream = id},
      [id, max_bytes](ConnCore& core) -> std::optional<R> {
        // A buffer only for bytes that are there.
        std::vector<uint8_t> chunk(std::min(max_bytes, core.readable_bytes(id)));
        auto outcome = core.read(id, chunk);
        if (!outcome) return R(Fail(outcome.error()));
        if (outcome->bytes > 0) {
          chunk.resize(outcome->bytes);
          return R(std::optional<std::vector<uint8_t>>(std::move(chunk)));
        }
        if (outcome->fin) return R(std::optional<std::vector<uint8_t>>());
        return std::nullopt;
      },
      waiter);
}

asio::awaitable<Result<void, StreamError>> RecvStream::read_exact(std::span<uint8_t> out) {
  using R = Result<size_t, StreamError>;
  int64_t id = id_;
  // The frame owns the driver and the waiter: the handle may go away during
  // the wait.
  std::shared_ptr<ConnectionDriver> driver = driver_;
  std::shared_ptr<ChangeWaiter> waiter = kept_waiter();
  while (!out.empty()) {
    R got = co_await driver->wait_for(
        {.stream = id},
        [id, out](ConnCore& core) -> std::optional<R> {
          auto outcome = core.read(id, out);
          if (!outcome) return R(Fail(outcome.error()));
          if (outcome->bytes > 0) return R(outcome->bytes);
          if (outcome->fin) return R(Fail(StreamError::finished_early()));
          return std::nullopt;
        },
        waiter);
    if (!got) co_return Fail(got.error());
    out = out.subspan(*got);
  }
  co_return Result<void, StreamError>();
}

void StreamStopper::stop(uint64_t code) const {
  if (auto driver = driver_.lock()) driver->stop_recv(id_, code);
}

void RecvStream::stop(uint64_t code) {
  int64_t id = id_;
  driver_->act([id, code](ConnCore& core) { core.stop(id, code); });
}

}  // namespace varn::quic
