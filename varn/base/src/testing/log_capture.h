// A log sink for tests: keeps every record it receives as its formatted
// line ("LEVEL kavo_voice event key=value ..."). The sink is called on the
// emitting thread, so a test reads what its own calls logged as soon as
// they return.
//
//   auto capture = std::make_shared<LogCapture>();
//   log::set_sink(capture, log::Level::kTrace);
//   ...
//   EXPECT_EQ(capture->lines(), expected);
//   log::set_sink(nullptr, log::Level::kWarn);  // the default sink again
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "varn/base/src/log.h"

namespace varn::testing {

class LogCapture final : public log::Sink {
 public:
  void write(log::Record record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(log::format(record));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace varn::testing
