#include "varn/common/src/http/request_writer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "varn/common/src/http/ascii.h"

namespace varn::http {
namespace {

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  });
}

bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

constexpr std::array<std::string_view, 5> kClientFields = {"host", "user-agent", "content-length",
                                                           "connection", "transfer-encoding"};

Failure<HttpError> invalid(std::string detail) {
  return Fail(HttpError{HttpErrorKind::kInvalidRequest, std::move(detail)});
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

Result<std::string, HttpError> write_request(std::string_view method, const Url& url,
                                             std::string_view user_agent,
                                             const std::vector<Header>& headers,
                                             std::string_view body, TargetForm form) {
  if (!is_token(method)) return invalid("invalid method");
  if (!is_field_value(user_agent)) return invalid("invalid value of header User-Agent");
  bool has_accept = false;
  for (const Header& header : headers) {
    if (!is_token(header.name)) return invalid("invalid header name");
    // The name is a token, so it is safe to show; the value may be a
    // credential and is never shown.
    if (!is_field_value(header.value)) return invalid("invalid value of header " + header.name);
    for (std::string_view own : kClientFields) {
      if (iequals(header.name, own))
        return invalid("header " + header.name + " is set by the client");
    }
    has_accept = has_accept || iequals(header.name, "accept");
  }

  std::string out;
  out.reserve(256 + body.size());
  out += method;
  out += ' ';
  if (form == TargetForm::kAbsolute) {
    out += url.scheme == Scheme::kHttps ? "https://" : "http://";
    out += url.authority();
  }
  out += url.target;
  out += " HTTP/1.1\r\n";
  append_field(out, "Host", url.authority());
  if (!user_agent.empty()) append_field(out, "User-Agent", user_agent);
  if (!has_accept) append_field(out, "Accept", "*/*");
  for (const Header& header : headers) append_field(out, header.name, header.value);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    append_field(out, "Content-Length", std::to_string(body.size()));
  }
  append_field(out, "Connection", "close");
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace varn::http
