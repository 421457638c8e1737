/*
 * Copies each pushed packet, then at every pop writes those copies as one JSON line to a
 * per-stream file. record_pop drives the work: it opens the file through open_file, builds the
 * line in the reused line_ string with append_push, hands it to write_all and empties pushes_. The
 * descriptor stays open until destruction.
 */
#include "oru/src/audio/jitter_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/json/writer.h"
#include "varn/common/src/base64.h"

namespace oru::audio {
namespace {

// Seconds since the Unix epoch on the wall clock (negative before it).
double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// JSON has no NaN or infinity, so non-finite values, such as a NaN qos entry, are written as null
// to keep each line parseable.
void append_number(std::string& out, double value) {
  if (std::isfinite(value)) {
    varn::json::append_f64(out, value);
  } else {
    out += "null";
  }
}

// A write may take only part of the text, so this loops. An interrupted call is retried; any other
// error or a zero-byte write gives up silently, leaving the line partly written.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

JitterLog::JitterLog(std::string directory) : directory_(std::move(directory)) {}

JitterLog::~JitterLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string JitterLog::file_name(uint32_t ssrc_id, int64_t unix_seconds, uint64_t number) {
  return "jitter_" + std::to_string(ssrc_id) + "_" + std::to_string(unix_seconds) + "_" +
         std::to_string(number) + ".json";
}

void JitterLog::open_file(double now) {
  // Numbers are shared by every log of the process; a name another process
  // (or an earlier run) already took is passed over for the next number.
  static std::atomic<uint64_t> next_number{0};
  constexpr int kAttempts = 16;
  // Before the epoch the name takes 0 seconds; the log goes on.
  const int64_t seconds = now > 0 ? static_cast<int64_t>(now) : 0;
  // O_EXCL makes an existing name fail with EEXIST, which moves on to the next number. Any other
  // error stops at once.
  for (int attempt = 0; attempt < kAttempts && fd_ < 0; ++attempt) {
    const uint64_t number = next_number.fetch_add(1, std::memory_order_relaxed);
    const auto path = std::filesystem::path(directory_) / file_name(ssrc_id_, seconds, number);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) return;
  }
}

void JitterLog::record_push(const JitterPacket& packet) {
  ssrc_id_ = packet.ssrc_id;
  std::optional<std::vector<double>> qos;
  // The qos values and payload are copied out of the packet's spans, so the record does not depend
  // on that memory when the next pop writes it.
  if (packet.qos) qos.emplace(packet.qos->begin(), packet.qos->end());
  pushes_.push_back({packet.ssrc_id, packet.sequence_number, packet.time_point,
                     std::vector<uint8_t>(packet.payload.begin(), packet.payload.end()),
                     packet.is_end_of_spurt, packet.full_rtt_hint, std::move(qos)});
}

void JitterLog::record_pop(uint32_t time) {
  const double now = wall_clock_seconds();
  if (fd_ < 0) open_file(now);
  if (fd_ >= 0) {
    line_.clear();
    line_ += "{\"time\":";
    // Time points go out as signed 32-bit numbers, so values from 2^31 up appear negative; for
    // example, 4294965496 is written as -1800.
    varn::json::append_int(line_, static_cast<int32_t>(time));
    line_ += ",\"timestamp\":";
    append_number(line_, now);
    line_ += ",\"pushes\":[";
    for (size_t k = 0; k < pushes_.size(); ++k) {
      if (k > 0) line_ += ',';
      append_push(pushes_[k]);
    }
    line_ += "]}\n";
    write_all(fd_, line_);
  }
  // Cleared even when no file is open, so a failed open drops these pushes instead of letting them
  // pile up for a later line.
  pushes_.clear();
}

void JitterLog::append_push(const Push& push) {
  line_ += "{\"ssrc_id\":";
  varn::json::append_uint(line_, push.ssrc_id);
  line_ += ",\"sequence_number\":";
  varn::json::append_int(line_, static_cast<int32_t>(push.sequence_number));
  line_ += ",\"time_point\":";
  varn::json::append_int(line_, static_cast<int32_t>(push.time_point));
  line_ += ",\"payload\":";
  varn::json::append_string(line_, varn::base64::encode_standard(push.payload));
  line_ += ",\"is_end_of_spurt\":";
  line_ += push.is_end_of_spurt ? "true" : "false";
  line_ += ",\"full_rtt_hint\":{\"secs\":";
  varn::json::append_uint(line_, push.full_rtt_hint.secs);
  line_ += ",\"nanos\":";
  varn::json::append_uint(line_, push.full_rtt_hint.nanos);
  line_ += "},\"qos\":";
  if (push.qos) {
    line_ += '[';
    for (size_t k = 0; k < push.qos->size(); ++k) {
      if (k > 0) line_ += ',';
      append_number(line_, (*push.qos)[k]);
    }
    line_ += ']';
  } else {
    line_ += "null";
  }
  line_ += '}';
}

}  // namespace oru::audio
