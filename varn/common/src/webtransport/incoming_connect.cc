/*
 * Validates a peer's WebTransport CONNECT and decides its reply. parse_connect_target checks the
 * :path bytes, reads the version, api-version and uid query keys and derives the API version;
 * check_webtransport_connect adds the pseudo-header, draft02 and supported-version checks to give
 * a ConnectCheck. reply_for turns that check, and whether a session exists, into a status that
 * encode_connect_reply writes as a HEADERS frame. first_request_frame_action separately decides
 * what the first frame on a request stream leads to.
 */
#include "varn/common/src/webtransport/incoming_connect.h"

#include <cassert>
#include <type_traits>
#include <variant>

#include "varn/common/src/h3/frame.h"

namespace varn::webtransport {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric version part: digits, no leading zero, fits in 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  // Empty text is refused; "0" passes while "01" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow is caught before multiplying: for digit 6 the bound is (UINT64_MAX - 6) / 10 =
    // 1844674407370955160, so 18446744073709551616 is refused while 18446744073709551615 passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated non-empty identifiers; pre-release numbers carry no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // With no dot left, the substring runs to the end of the text.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty identifier, as in "1..2", a leading dot or a trailing dot, fails the whole text.
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // Only all-digit pre-release identifiers refuse a leading zero: "01" fails, "0" and "0a" pass,
    // and a build identifier may be "01".
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" a byte; a "%"
// not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" appends 4 * 16 + 1 = 65, the byte 'A'.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool valid_path_and_query(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    // Only visible ASCII passes; a space, a control byte, a byte above 0x7e or a '#' refuses the
    // whole path.
    if (c < 0x21 || c > 0x7e || c == '#') return false;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build is cut off first, so a '-' after '+' belongs to it: "1.2.3+b-1" has build "b-1" and
  // no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release, so "1.2.3-rc-1" has pre-release "rc-1".
  size_t minus = text.find('-');
  if (minus != std::string_view::npos) {
    std::string_view pre = text.substr(minus + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    version.pre_release = std::string(pre);
    text = text.substr(0, minus);
  }
  size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, dot1));
  auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::optional<ConnectTarget> parse_connect_target(std::string_view path) {
  if (!valid_path_and_query(path)) return std::nullopt;
  ConnectTarget target;
  target.path = std::string(path);
  std::optional<std::string> version_text;
  std::optional<std::string> api_text;

  size_t question = path.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
  size_t start = 0;
  while (!query.empty()) {
    // Pairs are split on '&'; empty pairs from "&&" or a trailing '&' are skipped.
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Keys are decoded before comparing, so "api%2Dversion" matches api-version; a pair without
      // '=' gets an empty value.
      std::string key = form_decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      // The first occurrence of each key wins; later duplicates and any other keys are ignored.
      if (key == "version" && !version_text) {
        version_text = std::move(value);
      } else if (key == "api-version" && !api_text) {
        api_text = std::move(value);
      } else if (key == "uid" && !target.uid) {
        target.uid = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }

  if (version_text) {
    auto version = parse_semantic_version(*version_text);
    // An ill-formed version fails the whole target, which check_webtransport_connect reports as
    // kInvalidTarget.
    if (!version) return std::nullopt;
    target.client_version = std::move(*version);
  }
  // Without api-version the client's major version decides: 1.0.0 gives kV2, 0.9.1 gives kV1.
  if (!api_text) {
    target.api_version =
        target.client_version.major != 0 ? h3::ApiVersion::kV2 : h3::ApiVersion::kV1;
  } else if (*api_text == "v1") {
    target.api_version = h3::ApiVersion::kV1;
  } else if (*api_text == "v2") {
    target.api_version = h3::ApiVersion::kV2;
  }
  return target;
}

ConnectCheck check_webtransport_connect(const h3::HeaderBlock& request,
                                        std::span<const h3::ApiVersion> supported) {
  const h3::PseudoHeaders& pseudo = request.pseudo;
  ConnectCheck check;
  // A request that is not a CONNECT for webtransport over https with a path returns the check as
  // default-constructed, before draft02 or the target is looked at.
  if (pseudo.method != "CONNECT" || pseudo.scheme != "https" || pseudo.protocol != "webtransport" ||
      !pseudo.path) {
    return check;
  }
  const std::string* draft = request.fields.first("sec-webtransport-http3-draft02");
  // Only the exact value "1" in the first such field sets draft02, and it stays set even if the
  // target then fails.
  check.draft02 = draft != nullptr && *draft == "1";
  auto target = parse_connect_target(*pseudo.path);
  if (!target) {
    check.kind = ConnectCheck::Kind::kInvalidTarget;
    return check;
  }
  check.target = std::move(*target);
  bool supported_version = false;
  // Accepted when the target's API version equals any listed one; an empty list always gives
  // kUnsupportedApi.
  for (h3::ApiVersion version : supported) {
    supported_version = supported_version || check.target.api_version == version;
  }
  check.kind =
      supported_version ? ConnectCheck::Kind::kAccepted : ConnectCheck::Kind::kUnsupportedApi;
  return check;
}

ConnectReply reply_for(const ConnectCheck& check, bool has_session) {
  switch (check.kind) {
    case ConnectCheck::Kind::kNotWebTransport:
      return {"421"};
    case ConnectCheck::Kind::kInvalidTarget:
      return {"400"};
    case ConnectCheck::Kind::kUnsupportedApi:
      return {"501"};
    case ConnectCheck::Kind::kAccepted:
      // Even a valid connect is refused with 421 when has_session is set.
      if (has_session) return {"421"};
      // Only a 200 reply can carry the draft header, and only when the request sent draft02.
      return {"200", check.draft02};
  }
  // Reached only for a kind value outside the enumerators.
  return {"421"};
}

void encode_connect_reply(const ConnectReply& reply, std::vector<uint8_t>& out) {
  h3::HeadersFrame frame;
  frame.block.pseudo.status = std::string(reply.status);
  if (reply.draft02_header) frame.block.fields.append("sec-webtransport-http3-draft", "draft02");
  auto encoded = h3::encode_h3_frame(frame, out);
  // A type, a length below 2^62 and a short payload always encode.
  (void)encoded;
  assert(encoded);
}

FirstFrameAction first_request_frame_action(const h3::FrameReadResult& result,
                                            std::optional<uint64_t> session_id) {
  using Kind = FirstFrameAction::Kind;
  constexpr std::string_view kReadFailed = "webtransport.request_frame_unreadable";
  constexpr std::string_view kNoHeaders = "webtransport.request_without_headers";
  // Every stop uses the no-initial-headers stream code; only the log event differs.
  auto stop = [](std::string_view log_event) {
    return FirstFrameAction{Kind::kStopReceiving,
                            h3::stream_code_for(h3::StreamFault::kNoInitialHeaders),
                            {},
                            log_event};
  };
  return std::visit(
      [&](const auto& value) -> FirstFrameAction {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, h3::NeedMoreData>) {
          // A partial frame gives a default-constructed action, so reading goes on.
          return {};
        } else if constexpr (std::is_same_v<T, h3::EndOfStream> ||
                             std::is_same_v<T, h3::FrameError>) {
          // A stream that ends or a frame that fails before any headers stops receiving on this
          // stream.
          return stop(kReadFailed);
        } else if constexpr (std::is_same_v<T, h3::FrameTooLarge>) {
          // An oversized frame closes the whole connection with the frame-too-large close rather
          // than just this stream.
          return {Kind::kCloseConnection, h3::H3ErrorCode::kNoError,
                  h3::close_for(h3::H3Fault::kFrameTooLarge), kReadFailed};
        } else {
          if (std::holds_alternative<h3::HeadersFrame>(value)) {
            return {Kind::kCheckRequest, h3::H3ErrorCode::kNoError, {}, {}};
          }
          const auto* stream = std::get_if<h3::WebTransportBidiStreamFrame>(&value);
          // A bidi-stream frame naming another session, or any such frame when session_id is
          // empty, resets the sending side; one naming the current session falls through to the
          // no-headers stop.
          if (stream && stream->session_id != session_id) {
            return {Kind::kResetSending,
                    h3::stream_code_for(h3::StreamFault::kForeignSession),
                    {},
                    "webtransport.request_for_unknown_session"};
          }
          // Any other first frame is treated as a request without headers.
          return stop(kNoHeaders);
        }
      },
      result);
}

}  // namespace varn::webtransport
