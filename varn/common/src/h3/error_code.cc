/*
 * Maps this layer's error conditions to HTTP/3 wire codes and close reasons. to_string gives the
 * RFC name of a code, close_for gives the code and reason a connection is closed with, and
 * stream_code_for gives the code for stopping or resetting a single stream. Each function is a
 * plain switch with a fallback return for values outside its enumeration.
 */
#include "varn/common/src/h3/error_code.h"

namespace varn::h3 {

std::string_view to_string(H3ErrorCode code) {
  // There is no default label, so the compiler can warn when an enumerator has no case here.
  switch (code) {
    case H3ErrorCode::kNoError:
      return "H3_NO_ERROR";
    case H3ErrorCode::kGeneralProtocolError:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case H3ErrorCode::kInternalError:
      return "H3_INTERNAL_ERROR";
    case H3ErrorCode::kStreamCreationError:
      return "H3_STREAM_CREATION_ERROR";
    case H3ErrorCode::kClosedCriticalStream:
      return "H3_CLOSED_CRITICAL_STREAM";
    case H3ErrorCode::kFrameUnexpected:
      return "H3_FRAME_UNEXPECTED";
    case H3ErrorCode::kFrameError:
      return "H3_FRAME_ERROR";
    case H3ErrorCode::kExcessiveLoad:
      return "H3_EXCESSIVE_LOAD";
    case H3ErrorCode::kIdError:
      return "H3_ID_ERROR";
    case H3ErrorCode::kSettingsError:
      return "H3_SETTINGS_ERROR";
    case H3ErrorCode::kMissingSettings:
      return "H3_MISSING_SETTINGS";
    case H3ErrorCode::kRequestRejected:
      return "H3_REQUEST_REJECTED";
    case H3ErrorCode::kRequestCancelled:
      return "H3_REQUEST_CANCELLED";
    case H3ErrorCode::kRequestIncomplete:
      return "H3_REQUEST_INCOMPLETE";
  }
  // Reached only for a value cast from outside the enumeration, e.g. 0x10e.
  return "unknown";
}

// The reasons are string literals, which have static storage, so the returned string_view stays
// valid for the program's life.
ConnectionClose close_for(H3Fault fault) {
  // The codes are the ones deployed peers already see for each condition;
  // keep them stable.
  switch (fault) {
    case H3Fault::kControlStreamNotCreated:
      return {H3ErrorCode::kStreamCreationError, "unable to create control stream"};
    case H3Fault::kSettingsNotSent:
      return {H3ErrorCode::kGeneralProtocolError, "unable to send settings over control"};
    // The names cross here: the kMissingSettings fault uses the kSettingsError code, and
    // kDatagramsDisabled uses the kMissingSettings code.
    case H3Fault::kMissingSettings:
      return {H3ErrorCode::kSettingsError, "first frame must be a valid settings frame"};
    case H3Fault::kDatagramsDisabled:
      return {H3ErrorCode::kMissingSettings, "datagrams must be enabled"};
    case H3Fault::kForbiddenControlFrame:
      return {H3ErrorCode::kFrameUnexpected, "received forbidden frame in control stream"};
    case H3Fault::kUnknownControlFrame:
      return {H3ErrorCode::kFrameUnexpected, "received unknown frame in control stream"};
    case H3Fault::kControlStreamClosed:
      return {H3ErrorCode::kClosedCriticalStream, "control stream closed"};
    case H3Fault::kControlStreamError:
      return {H3ErrorCode::kFrameError, "unexpected error"};
    case H3Fault::kFrameTooLarge:
      return {H3ErrorCode::kExcessiveLoad, "frame too large"};
    // Shares code 0x103 with kControlStreamNotCreated; only the reason text tells the two apart.
    case H3Fault::kMultipleControlStreams:
      return {H3ErrorCode::kStreamCreationError, "multiple control streams per connection"};
    // A session ending is a normal close, so it uses kNoError.
    case H3Fault::kSessionClosed:
      return {H3ErrorCode::kNoError, "webtransport session was closed"};
    case H3Fault::kReplyNotSent:
      return {H3ErrorCode::kRequestIncomplete, "failed sending reply"};
  }
  // Fallback for a fault value outside the enumeration.
  return {H3ErrorCode::kInternalError, "internal error"};
}

H3ErrorCode stream_code_for(StreamFault fault) {
  switch (fault) {
    // Both unidirectional-stream faults use the same creation error.
    case StreamFault::kPushStream:
    case StreamFault::kUnknownStreamType:
      return H3ErrorCode::kStreamCreationError;
    case StreamFault::kDataOnKeptOpenStream:
      return H3ErrorCode::kInternalError;
    case StreamFault::kNoInitialHeaders:
    case StreamFault::kHelloTimedOut:
      return H3ErrorCode::kRequestIncomplete;
    case StreamFault::kHelloTooLarge:
      return H3ErrorCode::kExcessiveLoad;
    case StreamFault::kMalformedHello:
      return H3ErrorCode::kGeneralProtocolError;
    case StreamFault::kForeignSession:
    case StreamFault::kUnexpectedRequestFrame:
      return H3ErrorCode::kRequestRejected;
    // Refusing a request after an error reply is no protocol fault, so the stream is stopped with
    // kNoError.
    case StreamFault::kRefusedRequest:
      return H3ErrorCode::kNoError;
  }
  return H3ErrorCode::kInternalError;
}

}  // namespace varn::h3
