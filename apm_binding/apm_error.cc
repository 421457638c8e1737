/*
 * Maps module status codes to ApmError and gives each error a display text and a short name, both
 * taken from one table indexed by the enumerator's value.
 */
#include "apm_binding/apm_error.h"

#include <array>

namespace apm_binding {
namespace {

struct ErrorNames {
  std::string_view text;
  std::string_view debug;
};

// Indexed by the enumerator's value.
constexpr std::array<ErrorNames, 14> kNames = {{
    {"Ok", "NoError"},
    {"The given chunk size is not valid", "Unspecified"},
    {"Creation failed", "CreationFailed"},
    {"This component is not supported", "UnsupportedComponent"},
    {"This function is not supported", "UnsupportedFunction"},
    {"Null pointer in one of the buffers encountered", "NullPointer"},
    {"The given parameter is invalid", "BadParameter"},
    {"The given sample rate is not valid", "BadSampleRate"},
    {"The data length is invalid", "BadDataLength"},
    {"Invalid number of channels", "BadNumberChannels"},
    {"File error", "File"},
    {"The parameter on the stream is not set", "StreamParameterNotSet"},
    {"Not enabled", "NotEnabled"},
    {"The given stream parameter is invalid", "BadStreamParameter"},
}};

}  // namespace

ApmError apm_error_from_status(int status) {
  // Negating a status in -1..-13 gives its enumerator; for example, -8 becomes 8, which is
  // kBadDataLength. Zero, positive values and values below -13 all land on kUnspecified.
  if (status <= -1 && status >= -13) return static_cast<ApmError>(-status);
  return ApmError::kUnspecified;
}

std::string_view to_string(ApmError error) {
  // Every ApmError enumerator is in 0..13, so it always falls inside the table's 14 entries.
  return kNames[static_cast<size_t>(error)].text;
}

std::string_view debug_name(ApmError error) {
  return kNames[static_cast<size_t>(error)].debug;
}

}  // namespace apm_binding
