// Reader of the NNEF graph text subset the converted networks use:
//
//   version 1.0;
//   extension kavo_stream;
//   graph NAME( in, ... ) -> ( out, ... )
//   {
//       out = op<type>(positional, ..., key = value, ...);
//       ( a, b ) = op(...);
//   }
//
// Values are numbers, 'strings' (or "strings"), true/false, identifiers,
// [arrays] and (tuples), nested freely; '#' starts a comment to the end of
// the line. Fragment definitions are not part of the subset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voice_isolation/nnef/nnef_error.h"

namespace kavo::nnef {

struct Literal {
  enum class Kind : uint8_t { kNumber, kBool, kString, kIdentifier, kArray, kTuple };
  Kind kind = Kind::kNumber;
  double number = 0;
  bool is_integer = false;  // written without a fraction or exponent
  bool boolean = false;
  std::string text;  // string or identifier
  std::vector<Literal> items;
};

struct Statement {
  std::vector<std::string> outputs;
  std::string op;
  std::string type;  // the <type> of external/variable, empty elsewhere
  std::vector<Literal> args;
  std::vector<std::pair<std::string, Literal>> named;

  const Literal* find(std::string_view key) const;
};

struct GraphText {
  std::string version;
  std::vector<std::string> extensions;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Statement> body;
};

// Parses the text. Errors name the line and what was expected there.
Result<GraphText> parse_graph_text(std::string_view text);

}  // namespace kavo::nnef
