// Structured logging facade for the native code.
//
// An event is a level, a dotted name and a list of fields:
//
//   log::warn("quic.datagram_dropped", {{"size", size}, {"limit", limit}});
//
// Emitting never blocks and never touches the Python interpreter: records go
// to the installed sink, and the default sink queues warn and error records
// for a writer thread that prints them to stderr (dropping records while its
// queue is full). No log text is part of any interface; never log secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::log {

enum class Level : uint8_t { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

std::string_view to_string(Level level);

struct Field {
  Field(std::string_view key, std::string_view value) : key(key), value(value) {}
  Field(std::string_view key, const char* value) : key(key), value(value) {}
  Field(std::string_view key, const std::string& value) : key(key), value(value) {}
  Field(std::string_view key, bool value) : key(key), value(value ? "true" : "false") {}
  Field(std::string_view key, double value);
  template <class I>
    requires std::is_integral_v<I>
  Field(std::string_view key, I value) : key(key), value(std::to_string(value)) {}

  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Formats a record as one line: "LEVEL event key=value ...". Values holding
// spaces, quotes or control characters are quoted and escaped.
std::string format(const Record& record);

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread; must return quickly and never block.
  virtual void write(Record record) = 0;
};

// Installs the sink that receives every record at or below max_level.
// Passing nullptr restores the default stderr sink (warn and error).
void set_sink(std::shared_ptr<Sink> sink, Level max_level);

bool enabled(Level level) noexcept;
void emit(Level level, std::string_view event, std::initializer_list<Field> fields);

inline void error(std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::kError, event, fields);
}
inline void warn(std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, event, fields);
}
// Limits one kind of line to one per interval; meant for warnings that what
// peers or the server send can cause, so a flood of bad input costs a line a
// second instead of a line per datagram. One instance per kind, usually a
// function-local static at the call site:
//
//   static log::RateLimit limit;
//   if (auto line = limit.admit()) {
//     log::warn("room.datagram_dropped", {{"reason", reason}}, *line);
//   }
//
// Build the fields only inside the `if`: a refused line then costs a clock
// read and two atomic operations, with no lock and no allocation, so it is
// fit for a per-datagram path and an audio hop. Thread-safe.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(1);

  // A line that may be written, and how many were refused since the last one.
  struct Admitted {
    uint64_t suppressed = 0;
  };

  constexpr explicit RateLimit(std::chrono::nanoseconds interval = kDefaultInterval) noexcept
      : interval_ns_(interval.count()) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Admits the first line, then one per interval; every refused line is
  // counted and the count handed to the next admitted one. `now` must not go
  // backwards by more than an interval (the steady clock does not at all).
  std::optional<Admitted> admit(Clock::time_point now) noexcept;
  std::optional<Admitted> admit() noexcept { return admit(Clock::now()); }

 private:
  const int64_t interval_ns_;
  // Nanoseconds on the steady clock before which lines are refused.
  std::atomic<int64_t> next_ns_{INT64_MIN};
  std::atomic<uint64_t> suppressed_{0};
};

// A warning admitted by a RateLimit: the fields, then suppressed=N when lines
// of its kind were refused before it.
void warn(std::string_view event, std::initializer_list<Field> fields,
          RateLimit::Admitted admitted);

inline void info(std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, event, fields);
}
inline void debug(std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, event, fields);
}
inline void trace(std::string_view event, std::initializer_list<Field> fields = {}) {
  emit(Level::kTrace, event, fields);
}

}  // namespace varn::log
