// Structured logging facade for the native code.
//
// An event is a level, a dotted name and a list of fields:
//
//   log::warn("quic.datagram_dropped", {{"size", size}, {"limit", limit}});
//
// Emitting never blocks and never touches the Python interpreter. A field
// keeps its value unformatted until the record is known to be enabled, so a
// disabled debug or trace event costs a level check; a value that is costly
// to compute can be given as a callable returning the text, called only then.
//
// Records go to the installed sink. The default sink queues them (a bounded
// queue; records past it are dropped and counted) for one writer thread,
// which hands them to the installed Writer: stderr lines unless the Python
// module routes them into Python's `logging`. No log text is part of any
// interface; never log secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "varn/base/src/function_ref.h"

namespace varn::log {

enum class Level : uint8_t { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

std::string_view to_string(Level level);

// One field of an event: a key and a value that is formatted only when the
// record is emitted. Fields live for the one call they are written in.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), kind_(kText), text_(value) {}
  Field(std::string_view key, const char* value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, bool value) : key_(key), kind_(kBool), unsigned_(value ? 1 : 0) {}
  Field(std::string_view key, double value) : key_(key), kind_(kDouble), double_(value) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
      Field(std::string_view key, I value)
      : key_(key), kind_(kSigned), signed_(value) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      Field(std::string_view key, I value)
      : key_(key), kind_(kUnsigned), unsigned_(value) {}
  // A value computed only when the record is emitted.
  template <class F>
  requires std::is_invocable_r_v<std::string, const F&> Field(std::string_view key,
                                                              const F& compute)
      : key_(key), kind_(kComputed), compute_(compute) {}

  std::string_view key() const { return key_; }
  // The value as text: integers in decimal, booleans "true"/"false",
  // doubles in their shortest round-trip form.
  std::string format() const;

 private:
  enum Kind : uint8_t { kText, kBool, kSigned, kUnsigned, kDouble, kComputed };

  std::string_view key_;
  Kind kind_;
  union {
    std::string_view text_;
    int64_t signed_;
    uint64_t unsigned_;
    double double_;
    FunctionRef<std::string()> compute_;
  };
};

struct Record {
  Level level;
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Formats a record as one line: "LEVEL kavo_voice event key=value ...".
// Values holding spaces, quotes or control characters are quoted and escaped.
std::string format(const Record& record);
// The same line without the level and "kavo_voice": "event key=value ...".
std::string format_event(const Record& record);

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the emitting thread; must return quickly and never block.
  virtual void write(Record record) = 0;
};

// Installs the sink that receives every record at or below max_level.
// Passing nullptr restores the default queueing sink at the default level
// (warn, unless set_default_level changed it).
void set_sink(std::shared_ptr<Sink> sink, Level max_level);

// Where the default sink's writer thread delivers records. Runs on that
// thread only, so it may block (a stalled writer makes the queue drop).
class Writer {
 public:
  virtual ~Writer() = default;
  // A batch in the order emitted, possibly empty: the writer thread also
  // calls it about once a second while idle, so a writer can follow outside
  // configuration. Records dropped since the last batch lead the batch as
  // one warn record "log.records_dropped" with their count.
  virtual void write(std::vector<Record> batch) = 0;
};

// Installs the default sink's writer and starts its thread (nullptr: stderr
// lines again). Records already queued go to the new writer.
void set_writer(std::shared_ptr<Writer> writer);

// Waits until the default sink's writer has written every record queued
// before the call, and the count of those dropped before it; true when it
// has, false after `timeout`. Records queued meanwhile are not waited for.
// For an exit that must not lose what was logged last (the Python module
// calls it at interpreter exit), and for tests. Any thread but the writer's.
bool flush(std::chrono::milliseconds timeout);

// The level of the default sink: applies now when the default sink is
// installed, and whenever set_sink(nullptr, ...) restores it.
void set_default_level(Level max_level);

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
// read and three atomic operations, with no lock and no allocation, so it is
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
  // The same at the steady clock plus what advance_clock_for_testing added.
  std::optional<Admitted> admit() noexcept;

  // Moves the clock of every RateLimit's admit() forward by `by`, for tests
  // in the same process as the limiters at their call sites: advancing by
  // kDefaultInterval ends every interval in progress, so the next line of
  // each kind is admitted at once, whatever an earlier test logged, and a
  // test passes an interval without sleeping. Never moves it back.
  static void advance_clock_for_testing(std::chrono::nanoseconds by) noexcept;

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
