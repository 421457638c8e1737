#include "varn/base/src/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varn::log {
namespace {

// Records waiting for the writer thread; more are dropped (and counted), so a
// stalled writer can never hold up a networking or audio thread.
constexpr size_t kMaxQueuedRecords = 1024;

// How often an idle writer thread calls its writer with an empty batch.
constexpr auto kIdleCall = std::chrono::seconds(1);

// Writes each record as one line to stderr.
class StderrWriter final : public Writer {
 public:
  void write(std::vector<Record> batch) override {
    for (const Record& record : batch) {
      std::string line = format(record);
      line += '\n';
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
  }
};

// The default sink: a bounded queue and the thread that empties it into the
// installed writer.
class QueueSink final : public Sink {
 public:
  void write(Record record) override {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueuedRecords) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(record));
      start_locked();
    }
    ready_.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const uint64_t target = taken_ + queue_.size() + (dropped_ > 0 ? 1 : 0);
    return written_.wait_for(lock, timeout, [&] { return written_count_ >= target; });
  }

  void set_writer(std::shared_ptr<Writer> writer) {
    {
      std::lock_guard lock(mutex_);
      writer_ = writer ? std::move(writer) : std::make_shared<StderrWriter>();
      start_locked();
    }
    ready_.notify_one();
  }

 private:
  // Started on the first record or writer, not at load: importing the module
  // must start no thread. Detached because the sink lives forever.
  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::vector<Record> batch;
      std::shared_ptr<Writer> writer;
      uint64_t taken = 0;
      {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, kIdleCall, [this] { return !queue_.empty() || dropped_ > 0; });
        if (dropped_ > 0) {
          batch.push_back(
              Record{Level::kWarn, "log.records_dropped", {{"count", std::to_string(dropped_)}}});
          dropped_ = 0;
        }
        batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.end()));
        queue_.clear();
        writer = writer_;
        taken_ += batch.size();
        taken = taken_;
      }
      // Outside the lock: the writer may block (the Python writer waits for
      // the interpreter lock) while emitting threads keep queueing.
      writer->write(std::move(batch));
      {
        std::lock_guard lock(mutex_);
        written_count_ = taken;
      }
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Record> queue_;
  uint64_t dropped_ = 0;
  // Records (a drop count as one) the writer thread has taken, and of those
  // the ones its writer has returned from; flush() waits on `written_`.
  uint64_t taken_ = 0;
  uint64_t written_count_ = 0;
  std::condition_variable written_;
  std::shared_ptr<Writer> writer_ = std::make_shared<StderrWriter>();
  bool started_ = false;
};

QueueSink& queue_sink() {
  // Leaked on purpose: the detached writer thread may outlive static
  // destruction at process exit.
  static auto* sink = new QueueSink;
  return *sink;
}

std::shared_ptr<Sink> default_sink() {
  static auto* sink = new std::shared_ptr<Sink>(&queue_sink(), [](Sink*) {});
  return *sink;
}

struct Facade {
  std::atomic<std::shared_ptr<Sink>> sink{default_sink()};
  std::atomic<uint8_t> max_level{static_cast<uint8_t>(Level::kWarn)};
  std::atomic<uint8_t> default_level{static_cast<uint8_t>(Level::kWarn)};
};

Facade& facade() {
  static auto* instance = new Facade;
  return *instance;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string Field::format() const {
  switch (kind_) {
    case kText:
      return std::string(text_);
    case kBool:
      return unsigned_ != 0 ? "true" : "false";
    case kSigned:
      return std::to_string(signed_);
    case kUnsigned:
      return std::to_string(unsigned_);
    case kDouble: {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double_);
      return std::string(buf, ec == std::errc() ? end : buf);
    }
    case kComputed:
      return compute_();
  }
  return {};
}

std::string_view to_string(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "?";
}

std::string format_event(const Record& record) {
  std::string out = record.event;
  for (const auto& [key, value] : record.fields) {
    out += ' ';
    out += key;
    out += '=';
    append_value(out, value);
  }
  return out;
}

std::string format(const Record& record) {
  std::string out(to_string(record.level));
  out += " kavo_voice ";
  out += format_event(record);
  return out;
}

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
  Facade& f = facade();
  if (!sink) {
    sink = default_sink();
    max_level = static_cast<Level>(f.default_level.load());
  }
  f.sink.store(std::move(sink));
  f.max_level.store(static_cast<uint8_t>(max_level));
}

void set_writer(std::shared_ptr<Writer> writer) {
  queue_sink().set_writer(std::move(writer));
}

bool flush(std::chrono::milliseconds timeout) {
  return queue_sink().flush(timeout);
}

void set_default_level(Level max_level) {
  Facade& f = facade();
  f.default_level.store(static_cast<uint8_t>(max_level));
  if (f.sink.load() == default_sink()) f.max_level.store(static_cast<uint8_t>(max_level));
}

bool enabled(Level level) noexcept {
  return static_cast<uint8_t>(level) <= facade().max_level.load(std::memory_order_relaxed);
}

namespace {

void emit_with(Level level, std::string_view event, std::initializer_list<Field> fields,
               uint64_t suppressed) {
  if (!enabled(level)) return;
  Record record{level, std::string(event), {}};
  record.fields.reserve(fields.size() + 1);
  for (const Field& field : fields) record.fields.emplace_back(field.key(), field.format());
  if (suppressed > 0) record.fields.emplace_back("suppressed", std::to_string(suppressed));
  facade().sink.load()->write(std::move(record));
}

}  // namespace

void emit(Level level, std::string_view event, std::initializer_list<Field> fields) {
  emit_with(level, event, fields, 0);
}

namespace {

// What tests added to the steady clock of RateLimit::admit().
std::atomic<int64_t> rate_limit_clock_advanced_ns{0};

}  // namespace

std::optional<RateLimit::Admitted> RateLimit::admit() noexcept {
  return admit(Clock::now() + std::chrono::nanoseconds(
                                  rate_limit_clock_advanced_ns.load(std::memory_order_relaxed)));
}

void RateLimit::advance_clock_for_testing(std::chrono::nanoseconds by) noexcept {
  if (by.count() > 0) rate_limit_clock_advanced_ns.fetch_add(by.count(), std::memory_order_relaxed);
}

std::optional<RateLimit::Admitted> RateLimit::admit(Clock::time_point now) noexcept {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Of the threads that find the interval over, the one whose exchange wins
  // writes the line; the others count as refused.
  if (now_ns < next ||
      !next_ns_.compare_exchange_strong(next, now_ns + interval_ns_, std::memory_order_relaxed)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Admitted{suppressed_.exchange(0, std::memory_order_relaxed)};
}

void warn(std::string_view event, std::initializer_list<Field> fields,
          RateLimit::Admitted admitted) {
  emit_with(Level::kWarn, event, fields, admitted.suppressed);
}

}  // namespace varn::log
