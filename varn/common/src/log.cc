#include "varn/common/src/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varn::log {
namespace {

// Records waiting for the stderr writer; more are dropped, so a stalled
// stderr can never hold up a networking or audio thread.
constexpr size_t kMaxQueuedLines = 1024;

class StderrSink final : public Sink {
 public:
  void write(Record record) override {
    std::string line = format(record);
    line += '\n';
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueuedLines) return;
      queue_.push_back(std::move(line));
      if (!writer_started_) {
        writer_started_ = true;
        // Started on the first record, not at load: importing the module
        // must start no thread. Detached because the sink lives forever.
        std::thread([this] { run(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        line = std::move(queue_.front());
        queue_.pop_front();
      }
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

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool writer_started_ = false;
};

std::shared_ptr<Sink> default_sink() {
  // Leaked on purpose: the detached writer thread may outlive static
  // destruction at process exit.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *sink;
}

struct Facade {
  std::atomic<std::shared_ptr<Sink>> sink{default_sink()};
  std::atomic<uint8_t> max_level{static_cast<uint8_t>(Level::kWarn)};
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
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

Field::Field(std::string_view key, double value) : key(key) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  this->value.assign(buf, ec == std::errc() ? end : buf);
}

std::string_view to_string(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

std::string format(const Record& record) {
  std::string out;
  out += to_string(record.level);
  out += " kavo_voice ";
  out += record.event;
  for (const auto& [key, value] : record.fields) {
    out += ' ';
    out += key;
    out += '=';
    append_value(out, value);
  }
  return out;
}

void set_sink(std::shared_ptr<Sink> sink, Level max_level) {
  Facade& f = facade();
  if (!sink) {
    sink = default_sink();
    max_level = Level::kWarn;
  }
  f.sink.store(std::move(sink));
  f.max_level.store(static_cast<uint8_t>(max_level));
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
  for (const Field& field : fields) record.fields.emplace_back(field.key, field.value);
  if (suppressed > 0) record.fields.emplace_back("suppressed", std::to_string(suppressed));
  facade().sink.load()->write(std::move(record));
}

}  // namespace

void emit(Level level, std::string_view event, std::initializer_list<Field> fields) {
  emit_with(level, event, fields, 0);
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
