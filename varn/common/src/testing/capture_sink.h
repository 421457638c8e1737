// A log sink for tests: keeps every record so a test can look for one.
#pragma once

#include <mutex>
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
  // How many records of `event` arrived so far (they stay).
  size_t count(std::string_view event) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const log::Record& record : records_) n += record.event == event;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<log::Record> records_;
};

}  // namespace varn::testing
