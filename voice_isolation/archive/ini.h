// A small INI reader: "[section]" headers and "key = value" lines. Blank
// lines and lines starting with ';' or '#' are ignored; keys and values are
// trimmed of spaces and tabs (a value may be empty); names are case
// sensitive; keys before the first header belong to a section named "".
// Of repeated keys in one section the last counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn/base/src/result.h"

namespace kavo::archive {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;

  const std::string* find(std::string_view key) const;
};

struct Ini {
  std::vector<IniSection> sections;

  // The first section of that name (a repeated header continues it).
  const IniSection* section(std::string_view name) const;
};

// Errors: "line N: ..." for a header without its closing bracket or a line
// that is neither a header, a comment nor a key = value pair.
varn::Result<Ini, std::string> parse_ini(std::string_view text);

}  // namespace kavo::archive
