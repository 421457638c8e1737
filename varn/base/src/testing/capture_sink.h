// A log sink for tests: keeps every record so a test can look for one. The
// sink is called on the emitting thread, so a test reads what its own calls
// logged as soon as they return.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/log.h"

namespace varn::testing {

class CaptureSink final : public log::Sink {
 public:
  void write(log::Record record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  // The records so far; later ones keep arriving.
  std::vector<log::Record> take() {
    std::lock_guard lock(mutex_);
    return std::move(records_);
  }
  // A copy of the records so far (they stay).
  std::vector<log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records so far as their formatted lines ("LEVEL kavo_voice event
  // key=value ..."; they stay).
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.reserve(records_.size());
    for (const log::Record& record : records_) lines.push_back(log::format(record));
    return lines;
  }
  // The same without the level and "kavo_voice": "event key=value ...", as
  // Python's logging shows them.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> events;
    events.reserve(records_.size());
    for (const log::Record& record : records_) events.push_back(log::format_event(record));
    return events;
  }
  // How many records of `event` arrived so far (they stay).
  size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const log::Record& record : records_) n += record.event == event;
    return n;
  }
  // The records of a rate-limited `event` so far, each as the number of
  // lines held back before it (its "suppressed" field; 0 without one).
  std::vector<uint64_t> held_back(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> lines;
    for (const log::Record& record : records_) {
      if (record.event != event) continue;
      uint64_t suppressed = 0;
      for (const auto& [key, value] : record.fields) {
        if (key == "suppressed") suppressed = std::stoull(value);
      }
      lines.push_back(suppressed);
    }
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<log::Record> records_;
};

}  // namespace varn::testing
