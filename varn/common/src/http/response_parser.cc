#include "varn/common/src/http/response_parser.h"

#include <algorithm>
#include <cstring>

#include "varn/common/src/http/ascii.h"

namespace varn::http {
namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// token characters of a field name (RFC 9110, section 5.6.2).
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Field values, reason phrases and chunk extensions: HTAB, SP, visible
// ASCII and obs-text; no other control character.
bool is_text_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on each non-empty element of a comma-separated list.
template <class F>
void for_each_element(std::string_view list, F&& f) {
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view element = trim_ows(list.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

std::string too_large_body(size_t limit) {
  return "response body exceeds " + std::to_string(limit) + " bytes";
}

}  // namespace

std::optional<std::string_view> ResponseHead::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

ResponseParser::ResponseParser(ResponseLimits limits, bool head_request)
    : limits_(limits), head_request_(head_request) {}

Failure<HttpError> ResponseParser::fail(HttpErrorKind kind, std::string detail) {
  state_ = State::kFailed;
  error_ = HttpError{kind, std::move(detail)};
  return Fail(*error_);
}

Result<size_t, HttpError> ResponseParser::take_line(std::span<const uint8_t> bytes,
                                                    size_t max_bytes, bool& done) {
  const auto* lf = static_cast<const uint8_t*>(std::memchr(bytes.data(), kLf, bytes.size()));
  const size_t used = lf ? static_cast<size_t>(lf - bytes.data()) + 1 : bytes.size();
  if (line_.size() + used > max_bytes) {
    if (state_ == State::kChunkSize) {
      return fail(
          HttpErrorKind::kTooLarge,
          "chunk size line exceeds " + std::to_string(limits_.max_chunk_line_bytes) + " bytes");
    }
    return fail(HttpErrorKind::kTooLarge, "response header section exceeds " +
                                              std::to_string(limits_.max_head_bytes) + " bytes");
  }
  line_.append(reinterpret_cast<const char*>(bytes.data()), lf ? used - 1 : used);
  done = lf != nullptr;
  if (done) {
    // A line ends in CR LF; a lone LF is accepted as well (RFC 9112,
    // section 2.2), but a CR anywhere else is not.
    if (!line_.empty() && static_cast<uint8_t>(line_.back()) == kCr) line_.pop_back();
    if (line_.find(static_cast<char>(kCr)) != std::string::npos) {
      return fail(HttpErrorKind::kInvalidResponse, "bare CR in line");
    }
  }
  return used;
}

Result<void, HttpError> ResponseParser::on_status_line() {
  const std::string_view line = line_;
  // HTTP-version SP status-code [SP reason-phrase]
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ') {
    return fail(HttpErrorKind::kInvalidResponse, "malformed status line");
  }
  if (line[5] != '1' || !is_digit(line[7])) {
    return fail(HttpErrorKind::kInvalidResponse, "unsupported HTTP version");
  }
  if (!is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return fail(HttpErrorKind::kInvalidResponse, "malformed status code");
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (status < 100 || status > 599) {
    return fail(HttpErrorKind::kInvalidResponse, "status code out of range");
  }
  const std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
  if (!std::all_of(reason.begin(), reason.end(), is_text_char)) {
    return fail(HttpErrorKind::kInvalidResponse, "control character in reason phrase");
  }
  head_.version_minor = line[7] - '0';
  head_.status = status;
  head_.reason = std::string(reason);
  return {};
}

Result<void, HttpError> ResponseParser::on_header_line(bool trailer) {
  const std::string_view line = line_;
  if (is_ows(line.front())) {
    // obs-fold: a continuation of the previous field's value, which a
    // recipient replaces by a space (RFC 9112, section 5.2).
    if (head_.headers.empty() || trailer) {
      return fail(HttpErrorKind::kInvalidResponse, "line folding without a field");
    }
    const std::string_view more = trim_ows(line);
    if (!std::all_of(more.begin(), more.end(), is_text_char)) {
      return fail(HttpErrorKind::kInvalidResponse, "control character in header value");
    }
    std::string& value = head_.headers.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return {};
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return fail(HttpErrorKind::kInvalidResponse, "header line without colon");
  }
  const std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) {
    return fail(HttpErrorKind::kInvalidResponse, "invalid header name");
  }
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), is_text_char)) {
    return fail(HttpErrorKind::kInvalidResponse, "control character in header value");
  }
  if (++header_count_ > limits_.max_header_count) {
    return fail(
        HttpErrorKind::kTooLarge,
        "response has more than " + std::to_string(limits_.max_header_count) + " header fields");
  }
  // Trailer fields are checked but not kept: nothing here needs them.
  if (!trailer) head_.headers.push_back({std::string(name), std::string(value)});
  return {};
}

Result<void, HttpError> ResponseParser::on_head_end() {
  const int status = head_.status;
  if (status < 200) {
    if (status == 101) {
      return fail(HttpErrorKind::kInvalidResponse, "unexpected switch to another protocol");
    }
    // An interim response; the final one follows.
    head_ = {};
    header_count_ = 0;
    state_ = State::kStatusLine;
    return {};
  }
  if (head_request_ || status == 204 || status == 304) {
    state_ = State::kComplete;
    return {};
  }

  bool has_transfer_encoding = false;
  std::vector<std::string_view> codings;
  for (const Header& header : head_.headers) {
    if (!iequals(header.name, "transfer-encoding")) continue;
    has_transfer_encoding = true;
    for_each_element(header.value, [&](std::string_view c) { codings.push_back(c); });
  }
  if (has_transfer_encoding) {
    // Transfer-Encoding overrides Content-Length. The request offers no
    // transfer coding, so chunked is the only acceptable one.
    if (codings.size() != 1 || !iequals(codings.front(), "chunked")) {
      return fail(HttpErrorKind::kInvalidResponse, "unsupported transfer coding");
    }
    state_ = State::kChunkSize;
    return {};
  }

  std::optional<uint64_t> length;
  bool invalid_length = false;
  bool too_large = false;
  bool conflicting = false;
  for (const Header& header : head_.headers) {
    if (!iequals(header.name, "content-length")) continue;
    // Repeated identical values ("5, 5") are one length (RFC 9110,
    // section 8.6); anything else is an error, not a choice.
    bool empty = true;
    for_each_element(header.value, [&](std::string_view text) {
      empty = false;
      uint64_t value = 0;
      for (char c : text) {
        if (!is_digit(c)) {
          invalid_length = true;
          return;
        }
        if (value > limits_.max_body_bytes) {
          too_large = true;
          continue;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value > limits_.max_body_bytes) too_large = true;
      if (length && *length != value) conflicting = true;
      length = value;
    });
    if (empty) invalid_length = true;
  }
  if (invalid_length) return fail(HttpErrorKind::kInvalidResponse, "invalid Content-Length");
  if (conflicting) return fail(HttpErrorKind::kInvalidResponse, "conflicting Content-Length");
  if (too_large) return fail(HttpErrorKind::kTooLarge, too_large_body(limits_.max_body_bytes));
  if (length) {
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::kComplete : State::kFixedBody;
    return {};
  }
  state_ = State::kUntilClose;
  return {};
}

Result<void, HttpError> ResponseParser::on_chunk_size_line() {
  const std::string_view line = line_;
  size_t pos = 0;
  uint64_t size = 0;
  const uint64_t room = limits_.max_body_bytes - body_.size();
  for (; pos < line.size() && hex_value(line[pos]) >= 0; ++pos) {
    if (size > (room >> 4)) {
      return fail(HttpErrorKind::kTooLarge, too_large_body(limits_.max_body_bytes));
    }
    size = (size << 4) | static_cast<uint64_t>(hex_value(line[pos]));
  }
  if (pos == 0) return fail(HttpErrorKind::kInvalidResponse, "invalid chunk size");
  if (size > room) return fail(HttpErrorKind::kTooLarge, too_large_body(limits_.max_body_bytes));
  // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS value ] ): extensions
  // carry nothing we use, so they are checked for stray bytes and skipped.
  while (pos < line.size() && is_ows(line[pos])) ++pos;
  if (pos < line.size()) {
    if (line[pos] != ';') return fail(HttpErrorKind::kInvalidResponse, "invalid chunk size");
    const std::string_view ext = line.substr(pos);
    if (!std::all_of(ext.begin(), ext.end(), is_text_char)) {
      return fail(HttpErrorKind::kInvalidResponse, "control character in chunk extension");
    }
  }
  remaining_ = size;
  state_ = size == 0 ? State::kTrailers : State::kChunkData;
  return {};
}

Result<size_t, HttpError> ResponseParser::take_body_bytes(std::span<const uint8_t> bytes,
                                                          uint64_t limit) {
  const size_t used = static_cast<size_t>(std::min<uint64_t>(bytes.size(), limit));
  if (body_.size() + used > limits_.max_body_bytes) {
    return fail(HttpErrorKind::kTooLarge, too_large_body(limits_.max_body_bytes));
  }
  body_.append(reinterpret_cast<const char*>(bytes.data()), used);
  return used;
}

Result<size_t, HttpError> ResponseParser::feed(std::span<const uint8_t> bytes) {
  if (error_) return Fail(*error_);
  size_t used = 0;
  while (used < bytes.size() && state_ != State::kComplete) {
    const std::span<const uint8_t> rest = bytes.subspan(used);
    switch (state_) {
      case State::kStatusLine:
      case State::kHeaders:
      case State::kTrailers: {
        bool done = false;
        // line_ holds the part of this line already counted in head_bytes_.
        auto n = take_line(rest, limits_.max_head_bytes - head_bytes_ + line_.size(), done);
        if (!n) return Fail(n.error());
        used += *n;
        head_bytes_ += *n;
        if (!done) break;
        Result<void, HttpError> step;
        if (state_ == State::kStatusLine) {
          step = on_status_line();
          if (step) state_ = State::kHeaders;
        } else if (line_.empty()) {
          if (state_ == State::kTrailers) {
            state_ = State::kComplete;
          } else {
            step = on_head_end();
          }
        } else {
          step = on_header_line(state_ == State::kTrailers);
        }
        line_.clear();
        if (!step) return Fail(step.error());
        break;
      }
      case State::kChunkSize: {
        bool done = false;
        auto n = take_line(rest, limits_.max_chunk_line_bytes, done);
        if (!n) return Fail(n.error());
        used += *n;
        if (!done) break;
        auto step = on_chunk_size_line();
        line_.clear();
        if (!step) return Fail(step.error());
        break;
      }
      case State::kFixedBody:
      case State::kChunkData: {
        auto n = take_body_bytes(rest, remaining_);
        if (!n) return Fail(n.error());
        used += *n;
        remaining_ -= *n;
        if (remaining_ == 0) {
          state_ = state_ == State::kFixedBody ? State::kComplete : State::kChunkDataEnd;
        }
        break;
      }
      case State::kChunkDataEnd: {
        // Exactly CR LF (or a lone LF) ends the chunk's data.
        const uint8_t byte = rest.front();
        if (byte == kCr && line_.empty()) {
          line_.push_back('\r');
        } else if (byte == kLf) {
          line_.clear();
          state_ = State::kChunkSize;
        } else {
          return fail(HttpErrorKind::kInvalidResponse, "missing line break after chunk data");
        }
        ++used;
        break;
      }
      case State::kUntilClose: {
        auto n = take_body_bytes(rest, rest.size());
        if (!n) return Fail(n.error());
        used += *n;
        break;
      }
      case State::kComplete:
      case State::kFailed:
        break;
    }
  }
  return used;
}

Result<void, HttpError> ResponseParser::finish() {
  if (error_) return Fail(*error_);
  switch (state_) {
    case State::kComplete:
      return {};
    case State::kUntilClose:
      state_ = State::kComplete;
      return {};
    case State::kStatusLine:
      if (head_bytes_ == 0) return fail(HttpErrorKind::kIncomplete, "no response received");
      [[fallthrough]];
    case State::kHeaders:
      return fail(HttpErrorKind::kIncomplete, "in the response head");
    default:
      return fail(HttpErrorKind::kIncomplete, "in the response body");
  }
}

}  // namespace varn::http
