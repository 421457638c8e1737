/*
 * Tests the jitter buffer's per-pop log files. Each test points a JitterBuffer, or an
 * OpusDecoderState through KAVO_JITTER_LOG, at a fresh temporary directory. It pushes and pops
 * packets, then reads back the directory listing, the file names and the JSON lines written. The
 * fixture creates and deletes the directory around every test. The free helpers split a file name
 * and a log line into the fields the assertions check.
 */
#include "oru/src/audio/jitter_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oru/src/audio/jitter.h"
#include "oru/src/audio/opus.h"

namespace oru::audio {
namespace {

namespace fs = std::filesystem;

class JitterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "jitter_log_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then kept as
    // the directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  }

  // Reads the file line by line without newlines. A file that cannot be opened gives an empty list
  // rather than an error.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

// Whole seconds since the epoch, used to bracket the seconds in the file name and each line's
// timestamp.
int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// "time" and "timestamp" of a line, and the rest from "pushes" on.
struct Line {
  int64_t time;
  double timestamp;
  std::string pushes;
};

// The parts of "jitter_{ssrc_id}_{seconds}_{number}.json".
struct LogName {
  uint32_t ssrc_id;
  int64_t seconds;
  uint64_t number;
};

// A count of 4 from sscanf proves all four parts were read, and %7s takes whatever follows the
// number. Rebuilding the name with JitterLog::file_name and comparing then rules out extra zeros,
// signs or other spellings.
LogName parse_name(const fs::path& file) {
  const std::string name = file.filename().string();
  LogName out{};
  char tail[8] = {};
  EXPECT_EQ(std::sscanf(name.c_str(), "jitter_%u_%ld_%lu%7s", &out.ssrc_id, &out.seconds,
                        &out.number, tail),
            4)
      << name;
  EXPECT_STREQ(tail, ".json") << name;
  EXPECT_EQ(name, JitterLog::file_name(out.ssrc_id, out.seconds, out.number));
  return out;
}

// The line is cut at its known keys rather than parsed as JSON. Time is the text between the time
// and timestamp keys. stod stops at the comma after the timestamp. Pushes keeps everything after
// its key, including the line's closing brace, so an empty list reads as "[]}".
Line parse(const std::string& line) {
  Line out{};
  const std::string time_key = "{\"time\":";
  const std::string timestamp_key = ",\"timestamp\":";
  const std::string pushes_key = ",\"pushes\":";
  // rfind at position 0 only matches a prefix, so this checks that the line starts with the time
  // key.
  EXPECT_EQ(line.rfind(time_key, 0), 0u) << line;
  const size_t timestamp_at = line.find(timestamp_key);
  const size_t pushes_at = line.find(pushes_key);
  EXPECT_NE(pushes_at, std::string::npos) << line;
  out.time = std::stoll(line.substr(time_key.size(), timestamp_at - time_key.size()));
  out.timestamp = std::stod(line.substr(timestamp_at + timestamp_key.size()));
  out.pushes = line.substr(pushes_at + pushes_key.size());
  return out;
}

TEST_F(JitterLogTest, EveryPopWritesOneLineWithThePushesSinceThePrevious) {
  const int64_t before = unix_seconds();
  {
    JitterBuffer buffer(dir_.string());
    const uint8_t payload[] = {0, 1, 2};
    const double qos[] = {1.5, NAN};
    JitterPacket first;
    first.payload = payload;
    first.ssrc_id = 42;
    // The maximum sequence number and a time point past 2^31 check that both are written as signed
    // 32-bit values, -1 and a negative time.
    first.sequence_number = 0xFFFFFFFF;
    first.time_point = 0x80000000u + 3600;
    first.is_end_of_spurt = true;
    first.qos = qos;
    buffer.push(first);
    JitterPacket second;
    second.ssrc_id = 42;
    second.sequence_number = 5;
    second.time_point = 0x80000000u + 5400;
    second.full_rtt_hint = {3, 7};
    buffer.push(second);
    // Three pops: the first logs both pushes and the other two find none new.
    buffer.pop();
    buffer.pop();
    buffer.pop();
  }
  const int64_t after = unix_seconds();

  const auto files = files_in(dir_);
  ASSERT_EQ(files.size(), 1u);
  const LogName name = parse_name(files[0]);
  EXPECT_EQ(name.ssrc_id, 42u);
  EXPECT_GE(name.seconds, before);
  EXPECT_LE(name.seconds, after);

  const auto lines = lines_of(files[0]);
  ASSERT_EQ(lines.size(), 3u);
  const Line first = parse(lines[0]);
  EXPECT_EQ(first.time, -2147481848);  // 2^31 + 1800 as a signed number
  EXPECT_GE(first.timestamp, before);
  // One second of slack, since the timestamp keeps its fraction while after is truncated.
  EXPECT_LE(first.timestamp, after + 1);
  EXPECT_NE(std::floor(first.timestamp), first.timestamp);  // fractions of a second kept
  // The payload bytes 0, 1, 2 appear base64 encoded, NAN in qos appears as null, and the unset
  // hint of the first packet logs as 0.1 s. The second packet, with no payload and no qos, logs an
  // empty string and null.
  EXPECT_EQ(first.pushes,
            "[{\"ssrc_id\":42,\"sequence_number\":-1,\"time_point\":-2147480048,"
            "\"payload\":\"AAEC\",\"is_end_of_spurt\":true,"
            "\"full_rtt_hint\":{\"secs\":0,\"nanos\":100000000},\"qos\":[1.5,null]},"
            "{\"ssrc_id\":42,\"sequence_number\":5,\"time_point\":-2147478248,"
            "\"payload\":\"\",\"is_end_of_spurt\":false,"
            "\"full_rtt_hint\":{\"secs\":3,\"nanos\":7},\"qos\":null}]}");
  // Each pop moves the logged time on by 1800 ticks.
  EXPECT_EQ(parse(lines[1]).time, first.time + 1800);
  EXPECT_EQ(parse(lines[1]).pushes, "[]}");
  EXPECT_EQ(parse(lines[2]).pushes, "[]}");
}

// Decoders made in the same second log the same stream id (0), so the
// number is what keeps their files apart.
TEST_F(JitterLogTest, EachLogWritesItsOwnFileAndOverwritesNone) {
  JitterBuffer first(dir_.string());
  first.pop();
  const auto first_files = files_in(dir_);
  ASSERT_EQ(first_files.size(), 1u);
  const LogName taken = parse_name(first_files[0]);

  // Files already there under the names the next logs would try.
  std::vector<fs::path> kept;
  // Fills numbers one to three past the first log's, for its second and the two after. Logs
  // created later must find free names beyond all of these.
  for (int64_t seconds = taken.seconds; seconds <= taken.seconds + 2; ++seconds) {
    for (uint64_t number = taken.number + 1; number <= taken.number + 3; ++number) {
      kept.push_back(dir_ / JitterLog::file_name(0, seconds, number));
      std::ofstream(kept.back()) << "kept\n";
    }
  }
  JitterBuffer second(dir_.string());
  JitterBuffer third(dir_.string());
  for (int k = 0; k < 3; ++k) {
    first.pop();
    second.pop();
    third.pop();
  }
  for (const auto& file : kept) EXPECT_EQ(lines_of(file), std::vector<std::string>{"kept"});

  const auto files = files_in(dir_);
  // Three logs are expected beside the kept files. Their line counts are 3, 3 and 4, because the
  // first buffer popped once more.
  ASSERT_EQ(files.size(), kept.size() + 3);
  std::vector<size_t> line_counts;
  for (const auto& file : files) {
    if (std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
    const auto lines = lines_of(file);
    for (const auto& line : lines) EXPECT_EQ(parse(line).pushes, "[]}");
    line_counts.push_back(lines.size());
  }
  std::sort(line_counts.begin(), line_counts.end());
  EXPECT_EQ(line_counts, (std::vector<size_t>{3, 3, 4}));
}

TEST_F(JitterLogTest, ADirectoryThatCannotBeOpenedLosesLinesUntilItCan) {
  const fs::path later = dir_ / "later";
  // The directory does not exist yet, so the first two pops have nowhere to write.
  JitterBuffer buffer(later.string());
  JitterPacket packet;
  packet.time_point = 9000;
  buffer.push(packet);
  buffer.pop();
  buffer.pop();
  fs::create_directory(later);
  // The same packet as before, pushed again after the directory appears.
  buffer.push(packet);  // a repeat, still logged
  buffer.pop();
  const auto files = files_in(later);
  ASSERT_EQ(files.size(), 1u);
  const auto lines = lines_of(files[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(parse(lines[0]).pushes, "[]}");  // the push since the lost lines
}

TEST_F(JitterLogTest, AnEmptyDirectoryIsTheCurrentOne) {
  const fs::path cwd = fs::current_path();
  // The working directory changes for the whole process. It is restored before the assertion so a
  // failure cannot leave it changed.
  fs::current_path(dir_);
  {
    JitterBuffer buffer(std::string{});
    buffer.pop();
  }
  fs::current_path(cwd);
  EXPECT_EQ(files_in(dir_).size(), 1u);
}

// Sets KAVO_JITTER_LOG (or unsets it for nullptr) until destroyed.
class ScopedJitterLogVariable {
 public:
  explicit ScopedJitterLogVariable(const char* value) {
    // The value is copied because the pointer from getenv may not survive the setenv or unsetenv
    // below.
    if (const char* saved = std::getenv("KAVO_JITTER_LOG")) saved_ = saved;
    set(value);
  }
  // Puts back the saved value, or removes the variable if there was none before.
  ~ScopedJitterLogVariable() { set(saved_ ? saved_->c_str() : nullptr); }
  static void set(const char* value) {
    if (value) {
      setenv("KAVO_JITTER_LOG", value, 1);
    } else {
      unsetenv("KAVO_JITTER_LOG");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(JitterLogTest, ADecoderReadsTheVariableWhenItIsCreated) {
  // The variable is restored before decode_next runs. A file in dir_ therefore shows that the
  // directory was fixed when the decoder was created.
  auto decoder = [&] {
    ScopedJitterLogVariable variable(dir_.c_str());
    return OpusDecoderState::create();
  }();
  ASSERT_TRUE(decoder);
  ASSERT_TRUE(decoder->decode_next());
  EXPECT_EQ(files_in(dir_).size(), 1u);
}

TEST(JitterLogEnvironmentTest, TheVariableNamesTheDirectory) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> directory;
  };
  // An unset variable and a value that is not UTF-8 both give no directory. Any other value is
  // taken as it stands.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", ""},
      {"/var/log/kavo", "/var/log/kavo"},
      {"/tmp/\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedJitterLogVariable variable(c.value);
    EXPECT_EQ(JitterBuffer::log_directory_from_environment(), c.directory)
        << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace oru::audio
