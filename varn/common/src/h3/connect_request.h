// The extended CONNECT (RFC 9220) that opens a WebTransport session, and how
// its response is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/frame.h"

namespace varn::h3 {

// Room API versions a CONNECT path can name.
enum class ApiVersion : uint8_t { kV1, kV2 };
// "v1" or "v2".
std::string_view to_string(ApiVersion version);

// Processor architecture and operating system of this build, e.g. "aarch64"
// and "linux"; the CONNECT path names them as "aarch64-linux".
std::string_view build_architecture();
std::string_view build_operating_system();

// The :path of the CONNECT: "<path>?api-version=<v>&version=<client
// version>&platform=<arch>-<os>&uid=<uid>", where <path> is `address_path`
// up to its first "?" ("/" when that is empty). Returns nullopt when the
// result is not a valid header value (a byte below 0x20 other than tab, or
// 0x7F); the caller reports the address's path and query as invalid.
std::optional<std::string> format_connect_path(std::string_view address_path,
                                               ApiVersion api_version,
                                               std::string_view client_version,
                                               std::string_view uid);

// The request head: :method CONNECT, :scheme https, :authority "." (a single
// dot, not the host name), :path `path`, :protocol webtransport, and the one
// regular field origin: null.
HeaderBlock webtransport_connect_request(std::string_view path);

// Appends the request as one HEADERS frame. Errors: kVarintTooLarge.
Result<void, EncodeError> encode_webtransport_connect(std::string_view path,
                                                      std::vector<uint8_t>& out);

// What the first frame of the CONNECT stream answered.
struct ConnectResponse {
  enum class Kind : uint8_t {
    kAccepted,               // HEADERS with :status exactly "200"
    kUnsupportedApiVersion,  // HEADERS with :status "501"
    kRejected,               // anything else; `status` holds the status
  };
  Kind kind;
  // The response status; "444" for HEADERS without :status and for any frame
  // other than HEADERS. Regular response fields are not looked at.
  std::string status;
  friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;
};
ConnectResponse classify_connect_response(const Frame& frame);

// A header value in its debug form: enclosed in double quotes, a double quote
// inside escaped with a backslash, bytes other than 0x20..0x7E and tab
// written as \x and lowercase hex digits. Shown for a rejected status.
std::string quoted_header_value(std::string_view value);

}  // namespace varn::h3
