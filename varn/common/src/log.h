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

#include <cstdint>
#include <initializer_list>
#include <memory>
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
