/*
 * Splits INI text into lines, trims each line, and builds sections in the order their headers
 * first appear, each holding key/value pairs in file order. A repeated header appends to the
 * existing section, and find() searches from the back, so the last of repeated keys wins.
 */
#include "voice_isolation/archive/ini.h"

namespace kavo::archive {
namespace {

// Only the end is stripped of '\r', which removes CRLF line endings.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

const std::string* IniSection::find(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const IniSection* Ini::section(std::string_view name) const {
  for (const auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

varn::Result<Ini, std::string> parse_ini(std::string_view text) {
  Ini ini;
  IniSection* current = nullptr;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without '\n' gives npos, so substr takes the rest and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The count goes up before blank and comment lines are skipped, so error messages carry the
    // 1-based line number in the file.
    ++line_number;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Tested on the trimmed line: "[a]  " passes, but "[a] ; note" fails.
      if (line.back() != ']') {
        return varn::Fail("line " + std::to_string(line_number) + ": section header without ']'");
      }
      std::string name(trim(line.substr(1, line.size() - 2)));
      current = nullptr;
      // A repeated header reattaches to the section already there instead of adding a second one.
      for (auto& s : ini.sections) {
        if (s.name == name) current = &s;
      }
      if (current == nullptr) {
        ini.sections.push_back(IniSection{std::move(name), {}});
        // The pointer is taken after push_back, because push_back may move the vector's elements.
        current = &ini.sections.back();
      }
      continue;
    }
    // Only the first '=' splits the line, so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      return varn::Fail("line " + std::to_string(line_number) + ": expected key = value");
    }
    // The "" section is created only when a key comes before any header.
    if (current == nullptr) {
      ini.sections.push_back(IniSection{"", {}});
      current = &ini.sections.back();
    }
    current->entries.emplace_back(std::string(trim(line.substr(0, eq))),
                                  std::string(trim(line.substr(eq + 1))));
  }
  return ini;
}

}  // namespace kavo::archive
