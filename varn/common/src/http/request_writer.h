// Sans-I/O writer of one HTTP/1.1 request for a connection that carries
// only this request and closes after the response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"
#include "varn/common/src/http/response_parser.h"
#include "varn/common/src/http/url.h"

namespace varn::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Fields besides those the client writes itself (Host, User-Agent,
  // Content-Length, Connection, Transfer-Encoding); sent in this order.
  std::vector<Header> headers;
  std::string body;
};

// How the request line names the resource: by path and query to the
// origin itself, by the whole http:// URL to a proxy.
enum class TargetForm : uint8_t { kOrigin, kAbsolute };

// Returns the bytes of the request: the request line with the URL's
// target in `form`, Host, User-Agent, Accept "*/*" unless given, the
// caller's fields, Content-Length (when there is a body or the method is
// POST, PUT or PATCH), "Connection: close", the empty line and the body.
// Errors: kInvalidRequest when the method or a field name is not a token,
// a field value holds a control character other than HTAB (so nothing can
// smuggle a line break into the head), or a field the client writes itself
// is given.
Result<std::string, HttpError> write_request(std::string_view method, const Url& url,
                                             std::string_view user_agent,
                                             const std::vector<Header>& headers,
                                             std::string_view body,
                                             TargetForm form = TargetForm::kOrigin);

}  // namespace varn::http
