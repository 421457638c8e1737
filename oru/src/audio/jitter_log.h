// The jitter log that KAVO_JITTER_LOG turns on: one JSON line per pop with
// the packets pushed since the previous pop, for offline analysis.
//
// The file, "jitter_{ssrc_id}_{unix seconds}_{number}.json" in the log
// directory, is opened at the first pop (named with the stream id of the last
// push) and written through, one write per line. The number, counted across
// the process, keeps logs opened in the same second apart; a file that is
// already there is never opened, so no log overwrites another. Failures are
// not reported: a pop whose file cannot be opened loses its line and the next
// pop tries again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oru/src/audio/jitter.h"

namespace oru::audio {

class JitterLog {
 public:
  // An empty directory is the current one.
  explicit JitterLog(std::string directory);
  ~JitterLog();
  JitterLog(const JitterLog&) = delete;
  JitterLog& operator=(const JitterLog&) = delete;

  void record_push(const JitterPacket& packet);

  // Writes the line of a pop whose playout point is now `time` and forgets
  // the pushes recorded so far.
  void record_pop(uint32_t time);

  // The file name of the log numbered `number` opened at `unix_seconds`.
  static std::string file_name(uint32_t ssrc_id, int64_t unix_seconds, uint64_t number);

 private:
  struct Push {
    uint32_t ssrc_id;
    uint32_t sequence_number;
    uint32_t time_point;
    std::vector<uint8_t> payload;
    bool is_end_of_spurt;
    RttHint full_rtt_hint;
    std::optional<std::vector<double>> qos;
  };

  void append_push(const Push& push);
  void open_file(double now);

  std::string directory_;
  int fd_ = -1;
  uint32_t ssrc_id_ = 0;  // of the last push recorded
  std::vector<Push> pushes_;
  std::string line_;
};

}  // namespace oru::audio
