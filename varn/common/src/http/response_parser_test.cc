/*
 * Checks ResponseParser against whole, truncated, malformed and oversized responses. The parse
 * helper drives one parser as a client would: it feeds bytes in fixed-size pieces, stops once the
 * parser reports completion, can call finish() to signal that the connection closed, and gathers
 * the status, headers, body, error and byte count used. The table-driven tests run each case at
 * several piece sizes, so every result must hold wherever the input is split, including between CR
 * and LF. Failures are checked by kind and by their exact detail text.
 */
#include "varn/common/src/http/response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::http {
namespace {

// Outcome of one parse call. ok is set only when the parser reached complete(). Otherwise error
// holds the failure, or stays default when the input ran out and no close was signalled.
struct Parsed {
  bool ok = false;
  HttpError error{};
  int status = 0;
  std::string reason;
  std::string body;
  std::vector<Header> headers;
  // Sum of the feed() return values, so bytes that follow a complete response are not counted.
  size_t used = 0;
};

// Feeds `raw` in pieces of `piece` bytes, then signals the end of the
// connection when `close` is set.
Parsed parse(std::string_view raw, size_t piece, bool close = true, ResponseLimits limits = {},
             bool head_request = false) {
  ResponseParser parser(limits, head_request);
  Parsed out;
  // The loop stops as soon as the response is complete, so later pieces are never fed. substr
  // clips the last piece when raw.size() is not a multiple of piece.
  for (size_t pos = 0; pos < raw.size() && !parser.complete(); pos += piece) {
    auto used = parser.feed(raw.substr(pos, piece));
    // The first failing feed ends the parse, so the status, headers and body stay at their
    // defaults.
    if (!used) {
      out.error = used.error();
      return out;
    }
    out.used += *used;
  }
  // finish() runs only when the caller asks for a close and the bytes alone did not complete the
  // response. For a body that runs until close, this call is what completes it.
  if (close && !parser.complete()) {
    auto done = parser.finish();
    if (!done) {
      out.error = done.error();
      return out;
    }
  }
  // Without a close, an unterminated response returns with ok false and a default error.
  if (!parser.complete()) return out;
  out.ok = true;
  out.status = parser.head().status;
  out.reason = parser.head().reason;
  out.headers = parser.head().headers;
  out.body = parser.take_body();
  return out;
}

struct ValidCase {
  const char* name;
  std::string raw;
  int status;
  std::string body;
  // False for responses whose body ends only when the connection closes. The test then closes
  // after the last byte and does not compare used.
  bool delimited = true;  // complete without the connection closing
  bool head_request = false;
};

std::vector<ValidCase> valid_cases() {
  return {
      {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"no_reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"http10_until_close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", false},
      {"until_close_empty", "HTTP/1.1 500 Oops\r\nServer: x\r\n\r\n", 500, "", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "7\r\n, world\r\n0\r\n\r\n",
       200, "hello, world"},
      {"chunked_upper_hex_and_ext",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "A;name=value;q=\"quoted; text\"\r\n0123456789\r\n0 ; last\r\n\r\n",
       200, "0123456789"},
      {"chunked_with_trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "Checksum: 1\r\nMore: 2\r\n\r\n",
       200, "abc"},
      {"chunked_overrides_length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       200, "ok"},
      {"bare_lf_lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "hi"},
      {"interim_then_final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
       201, "x"},
      {"no_content_ignores_length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204,
       ""},
      {"not_modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"head_request", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, "", true, true},
      {"repeated_equal_lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\ncontent-length: 3\r\n\r\nabc", 200, "abc"},
      {"binary_body", std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\0\r\n\xff", 42),
       200, std::string("\0\r\n\xff", 4)},
  };
}

TEST(ResponseParser, ParsesValidResponsesInAnyPieces) {
  for (const ValidCase& c : valid_cases()) {
    // The whole input, then 1-, 2- and 7-byte pieces, so across the cases every CR LF and field
    // boundary gets split somewhere.
    for (size_t piece : {c.raw.size(), size_t{1}, size_t{2}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      // Closing only for the undelimited cases proves that the delimited ones complete from their
      // bytes alone, without finish().
      const Parsed p = parse(c.raw, piece, !c.delimited, {}, c.head_request);
      ASSERT_TRUE(p.ok) << to_string(p.error);
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.body, c.body);
      if (c.delimited) {
        // A delimited response must consume every byte it was given.
        EXPECT_EQ(p.used, c.raw.size());
      }
    }
  }
}

TEST(ResponseParser, KeepsHeadFields) {
  const Parsed p = parse(
      "HTTP/1.1 200 Fine  Thanks\r\nX-Empty:\r\nX-Pad: \t padded \t\r\n"
      "X-Fold: first\r\n   second\r\n\tthird\r\nContent-Length: 0\r\n\r\n",
      3);
  ASSERT_TRUE(p.ok) << to_string(p.error);
  // The reason phrase keeps its inner double space; only header values lose surrounding
  // whitespace.
  EXPECT_EQ(p.reason, "Fine  Thanks");
  // The fields are X-Empty, X-Pad, X-Fold and Content-Length. The two continuation lines merge
  // into X-Fold instead of adding fields.
  ASSERT_EQ(p.headers.size(), 4u);
  EXPECT_EQ(p.headers[0].name, "X-Empty");
  EXPECT_EQ(p.headers[0].value, "");
  EXPECT_EQ(p.headers[1].value, "padded");
  // Folded lines are joined with single spaces.
  EXPECT_EQ(p.headers[2].value, "first second third");

  // find() runs on a head built by hand, so it needs only the header list. The lookup ignores case
  // and gives no value for an absent name.
  ResponseHead head;
  head.headers = p.headers;
  EXPECT_EQ(head.find("content-LENGTH"), "0");
  EXPECT_FALSE(head.find("content-type").has_value());
}

TEST(ResponseParser, EveryTruncatedPrefixIsIncomplete) {
  for (const ValidCase& c : valid_cases()) {
    // Undelimited cases are skipped, because any prefix of them is a valid shorter response once
    // the connection closes.
    if (!c.delimited) continue;
    // Every length from 0 to size minus 1 is fed in one call, so the cut falls at every byte,
    // including between CR and LF.
    for (size_t len = 0; len < c.raw.size(); ++len) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(len));
      ResponseParser parser({}, c.head_request);
      auto used = parser.feed(std::string_view(c.raw).substr(0, len));
      // A prefix must never be refused as malformed; it may only be left unfinished.
      ASSERT_TRUE(used) << to_string(used.error());
      EXPECT_FALSE(parser.complete());
      auto done = parser.finish();
      ASSERT_FALSE(done);
      // finish() on an unfinished, delimited response must report kIncomplete, never a syntax
      // error.
      EXPECT_EQ(done.error().kind, HttpErrorKind::kIncomplete);
    }
  }
}

TEST(ResponseParser, BodyUntilCloseKeepsEveryReceivedByte) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "0123456789abcdef";
  // Body lengths 0 through 16 are fed in 5-byte pieces. Length 0 checks that a head followed by a
  // close gives an empty body, not an error.
  for (size_t len = 0; len <= body.size(); ++len) {
    const Parsed p = parse(head + body.substr(0, len), 5);
    ASSERT_TRUE(p.ok) << to_string(p.error);
    EXPECT_EQ(p.body, body.substr(0, len));
  }
}

TEST(ResponseParser, StopsAtTheEndOfTheResponse) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ResponseParser parser;
  // The 40-byte response is followed by the 17-byte start of another one. Of the 57 bytes fed,
  // used must be 40, and the rest is left to the caller.
  auto used = parser.feed(response + "HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, response.size());
  EXPECT_TRUE(parser.complete());
  EXPECT_EQ(parser.take_body(), "ok");
}

struct InvalidCase {
  const char* name;
  std::string raw;
  HttpErrorKind kind;
  const char* detail;
};

TEST(ResponseParser, RefusesMalformedResponses) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each case must fail during feed, even in 1-byte pieces. parse closes afterwards, so a case
  // caught only by finish() would come back as kIncomplete with another detail and fail the
  // checks.
  const std::vector<InvalidCase> cases = {
      {"not_http", "ICY 200 OK\r\n\r\n", HttpErrorKind::kInvalidResponse, "malformed status line"},
      {"http2", "HTTP/2.0 200 OK\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "unsupported HTTP version"},
      {"two_digit_status", "HTTP/1.1 20 OK\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "malformed status code"},
      {"status_glued_to_reason", "HTTP/1.1 200OK\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "malformed status code"},
      {"status_too_high", "HTTP/1.1 600 Odd\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "status code out of range"},
      {"status_too_low", "HTTP/1.1 099 Odd\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "status code out of range"},
      {"control_in_reason", "HTTP/1.1 200 O\x01K\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "control character in reason phrase"},
      {"bare_cr", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "bare CR in line"},
      {"no_colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "header line without colon"},
      {"space_before_colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "invalid header name"},
      {"empty_name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "invalid header name"},
      {"nul_in_value", std::string("HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n", 27),
       HttpErrorKind::kInvalidResponse, "control character in header value"},
      {"fold_first", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "line folding without a field"},
      {"switching", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "unexpected switch to another protocol"},
      {"gzip_coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "unsupported transfer coding"},
      {"chunked_twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "unsupported transfer coding"},
      {"empty_coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "unsupported transfer coding"},
      {"length_not_digits", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "invalid Content-Length"},
      {"length_negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "invalid Content-Length"},
      {"length_empty", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "invalid Content-Length"},
      {"length_conflict", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "conflicting Content-Length"},
      {"length_list_conflict", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n",
       HttpErrorKind::kInvalidResponse, "conflicting Content-Length"},
      {"chunk_size_not_hex", chunked + "zz\r\n", HttpErrorKind::kInvalidResponse,
       "invalid chunk size"},
      {"chunk_size_missing", chunked + "\r\n", HttpErrorKind::kInvalidResponse,
       "invalid chunk size"},
      {"chunk_size_negative", chunked + "-5\r\n", HttpErrorKind::kInvalidResponse,
       "invalid chunk size"},
      {"chunk_size_trailing_junk", chunked + "5 x\r\n", HttpErrorKind::kInvalidResponse,
       "invalid chunk size"},
      {"chunk_size_0x_prefix", chunked + "0x5\r\n", HttpErrorKind::kInvalidResponse,
       "invalid chunk size"},
      {"chunk_ext_control", chunked + "5;a=\x01\r\n", HttpErrorKind::kInvalidResponse,
       "control character in chunk extension"},
      {"chunk_data_overrun", chunked + "3\r\nabcd\r\n", HttpErrorKind::kInvalidResponse,
       "missing line break after chunk data"},
      {"chunk_data_cr_only", chunked + "3\r\nabc\r\r\n", HttpErrorKind::kInvalidResponse,
       "missing line break after chunk data"},
      {"bad_trailer", chunked + "0\r\nBad Trailer\r\n\r\n", HttpErrorKind::kInvalidResponse,
       "header line without colon"},
  };
  for (const InvalidCase& c : cases) {
    // The whole input and then single bytes, which split every token in turn.
    for (size_t piece : {c.raw.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      const Parsed p = parse(c.raw, piece);
      ASSERT_FALSE(p.ok);
      EXPECT_EQ(p.error.kind, c.kind);
      EXPECT_EQ(p.error.detail, c.detail);
    }
  }
}

// The limits are small enough to reach with short inputs. The same limits then admit a response
// sitting exactly on each of them.
TEST(ResponseParser, RefusesWhatExceedsItsLimits) {
  ResponseLimits limits;
  limits.max_head_bytes = 200;
  limits.max_header_count = 3;
  limits.max_body_bytes = 16;
  limits.max_chunk_line_bytes = 32;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Worked sizes: hex 11 is 17, one byte over the 16-byte body limit. Chunks of 8 and 9 sum to 17.
  // "1;" plus 40 bytes is a 42-byte chunk line against 32. Twenty 25-byte interim heads total 500
  // bytes, over 200 only because they share one budget. Sizes too large for 64 bits also come back
  // as kTooLarge, not as invalid.
  const std::vector<InvalidCase> cases = {
      {"long_header", "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a') + "\r\n\r\n",
       HttpErrorKind::kTooLarge, "response header section exceeds 200 bytes"},
      {"endless_line", "HTTP/1.1 200 OK\r\nX: " + std::string(500, 'a'), HttpErrorKind::kTooLarge,
       "response header section exceeds 200 bytes"},
      // Many small interim responses share one budget.
      {"interim_flood",
       [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       HttpErrorKind::kTooLarge, "response header section exceeds 200 bytes"},
      {"many_headers", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       HttpErrorKind::kTooLarge, "response has more than 3 header fields"},
      {"many_trailers", chunked + "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", HttpErrorKind::kTooLarge,
       "response has more than 3 header fields"},
      {"length_above_limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n",
       HttpErrorKind::kTooLarge, "response body exceeds 16 bytes"},
      {"length_huge", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
       HttpErrorKind::kTooLarge, "response body exceeds 16 bytes"},
      {"until_close_above_limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'),
       HttpErrorKind::kTooLarge, "response body exceeds 16 bytes"},
      {"chunk_above_limit", chunked + "11\r\n", HttpErrorKind::kTooLarge,
       "response body exceeds 16 bytes"},
      {"chunks_sum_above_limit", chunked + "8\r\n12345678\r\n9\r\n", HttpErrorKind::kTooLarge,
       "response body exceeds 16 bytes"},
      {"chunk_size_overflow", chunked + "10000000000000000000000\r\n", HttpErrorKind::kTooLarge,
       "response body exceeds 16 bytes"},
      {"chunk_line_too_long", chunked + "1;" + std::string(40, 'e') + "\r\n",
       HttpErrorKind::kTooLarge, "chunk size line exceeds 32 bytes"},
  };
  for (const InvalidCase& c : cases) {
    for (size_t piece : {c.raw.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      // The limits go to the parser through parse(), and a close follows, as for the malformed
      // cases.
      const Parsed p = parse(c.raw, piece, true, limits);
      ASSERT_FALSE(p.ok);
      EXPECT_EQ(p.error.kind, c.kind);
      EXPECT_EQ(p.error.detail, c.detail);
    }
  }
  // Right at the limits everything is accepted, however the bytes arrive.
  const std::string head = "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 16\r\n";
  // head is 17 + 6 + 20 = 43 bytes. The B field adds 3 + 150 + 2 bytes and the empty line adds 2,
  // so the header section is exactly 200 bytes (the 7 is "B: " plus the two CR LF). It holds 3
  // fields, the maximum, and the body is exactly 16 bytes.
  const std::string at_limit =
      head + "B: " + std::string(200 - head.size() - 7, 'b') + "\r\n\r\n" + std::string(16, 'b');
  for (size_t piece : {at_limit.size(), size_t{1}, size_t{3}}) {
    const Parsed p = parse(at_limit, piece, true, limits);
    EXPECT_TRUE(p.ok) << piece << ": " << to_string(p.error);
  }
}

// One failure fixes the parser's result: later feed and finish calls return the first error, even
// for valid input.
TEST(ResponseParser, ErrorsAreSticky) {
  ResponseParser parser;
  ASSERT_FALSE(parser.feed(std::string_view("HTTP/9.9 200 OK\r\n")));
  // This input would be a valid head on a fresh parser, yet the version error from the first call
  // comes back.
  auto again = parser.feed(std::string_view("HTTP/1.1 200 OK\r\n\r\n"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail, "unsupported HTTP version");
  auto done = parser.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail, "unsupported HTTP version");
  EXPECT_FALSE(parser.complete());
}

// The kIncomplete detail names where the bytes stopped: before any byte, inside the head, or
// inside a body whose Content-Length of 9 got only 3 bytes.
TEST(ResponseParser, ReportsWhereTheResponseWasCutOff) {
  EXPECT_EQ(parse("", 1).error.detail, "no response received");
  EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nA: b", 4).error.detail, "in the response head");
  EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 4).error.detail,
            "in the response body");
  EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 4).error.kind,
            HttpErrorKind::kIncomplete);
}

}  // namespace
}  // namespace varn::http
