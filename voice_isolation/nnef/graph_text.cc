/*
 * Parses NNEF graph text into a GraphText with a recursive-descent Parser over a string_view and
 * one position. document reads the version, any extension lines, the graph header with its input
 * and output names, then statements up to the closing brace. After that brace only space or
 * comments may follow. Every reader skips space and '#' comments before reading. The first
 * mismatch returns an error naming what was expected and the line reached. Names and values are
 * copied into the result, so it does not refer to the input afterwards.
 */
#include "voice_isolation/nnef/graph_text.h"

#include <cctype>
#include <charconv>
#include <string>

namespace kavo::nnef {

// This is a linear search in argument order. With a repeated key the first one wins, and a missing
// key gives null.
const Literal* Statement::find(std::string_view key) const {
  for (const auto& [name, value] : named) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

// Nesting of arrays and tuples deeper than this is refused, so hostile text
// cannot exhaust the stack.
constexpr int kMaxDepth = 16;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<GraphText> document() {
    GraphText graph;
    if (!keyword("version")) return error("'version'");
    auto version = number_text();
    if (!version) return varn::Fail(std::move(version.error()));
    graph.version = *version;
    if (!punct(';')) return error("';'");
    while (keyword("extension")) {
      std::string names;
      // Names run to the next ';', so a line with no names gives an empty entry. Reaching the end
      // of the text first fails as a missing name.
      while (!peek(';')) {
        auto name = identifier();
        if (name.empty()) return error("an extension name");
        if (!names.empty()) names += ' ';
        names += name;
      }
      // This cannot fail: the loop stopped at ';'.
      punct(';');
      graph.extensions.push_back(std::move(names));
    }
    if (!keyword("graph")) return error("'graph'");
    graph.name = identifier();
    if (graph.name.empty()) return error("the graph name");
    if (!id_list('(', ')', graph.inputs)) return error("the input list");
    // '->' is read as two separate marks, so space between them is accepted.
    if (!punct('-') || !punct('>')) return error("'->'");
    if (!id_list('(', ')', graph.outputs)) return error("the output list");
    if (!punct('{')) return error("'{'");
    // punct returns false at the end of the text, so at_end is what stops an unclosed body.
    while (!punct('}')) {
      if (at_end()) return error("'}'");
      auto statement = this->statement();
      if (!statement) return varn::Fail(std::move(statement.error()));
      graph.body.push_back(std::move(*statement));
    }
    skip_space();
    if (!at_end()) return error("the end of the text");
    return graph;
  }

 private:
  Result<Statement> statement() {
    Statement st;
    // A list on the left gives several outputs; '(' closes with ')' and '[' with ']'.
    if (peek('(') || peek('[')) {
      char open = text_[pos_];
      if (!id_list(open, open == '(' ? ')' : ']', st.outputs)) return error("an output list");
    } else {
      auto name = identifier();
      if (name.empty()) return error("a statement");
      st.outputs.push_back(std::move(name));
    }
    if (!punct('=')) return error("'='");
    st.op = identifier();
    if (st.op.empty()) return error("an operation name");
    if (punct('<')) {
      st.type = identifier();
      if (st.type.empty() || !punct('>')) return error("a type in '<>'");
    }
    if (!punct('(')) return error("'('");
    if (!punct(')')) {
      do {
        // The mark lets the parser rewind when an identifier is not followed by '='. That
        // identifier is then read again as a positional value, such as a name or true.
        size_t mark = pos_;
        std::string key = identifier();
        if (!key.empty() && punct('=')) {
          auto value = literal(0);
          if (!value) return varn::Fail(std::move(value.error()));
          st.named.emplace_back(std::move(key), std::move(*value));
          continue;
        }
        pos_ = mark;
        // Positional arguments must all come before the first named one.
        if (!st.named.empty()) return error("a named argument");
        auto value = literal(0);
        if (!value) return varn::Fail(std::move(value.error()));
        st.args.push_back(std::move(*value));
      } while (punct(','));
      if (!punct(')')) return error("')'");
    }
    if (!punct(';')) return error("';'");
    return st;
  }

  Result<Literal> literal(int depth) {
    // The check runs before anything is read, so even a plain number at depth 17 is refused.
    if (depth > kMaxDepth) return error("less deeply nested values");
    skip_space();
    Literal value;
    if (at_end()) return error("a value");
    char c = text_[pos_];
    if (c == '[' || c == '(') {
      char close = c == '[' ? ']' : ')';
      value.kind = c == '[' ? Literal::Kind::kArray : Literal::Kind::kTuple;
      ++pos_;
      if (!punct(close)) {
        do {
          auto item = literal(depth + 1);
          // item is a failure here, and it is returned as is.
          if (!item) return item;
          value.items.push_back(std::move(*item));
        } while (punct(','));
        if (!punct(close)) return error(std::string("'") + close + "'");
      }
      return value;
    }
    if (c == '\'' || c == '"') {
      // There are no escapes: a string ends at the next matching quote, so it cannot contain its
      // own quote character.
      size_t end = text_.find(c, pos_ + 1);
      if (end == std::string_view::npos) return error("the end of a string");
      value.kind = Literal::Kind::kString;
      value.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return value;
    }
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
      auto number = number_text();
      if (!number) return varn::Fail(std::move(number.error()));
      const std::string& digits = *number;
      // from_chars does not accept a leading '+', so it is stepped over; a '-' stays.
      const char* begin = digits.data() + (digits[0] == '+' ? 1 : 0);
      auto [ptr, ec] = std::from_chars(begin, digits.data() + digits.size(), value.number);
      // number_text also accepts texts like '.' or '1e'. from_chars rejects these or stops short
      // of their end, so they fail here.
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return error("a number");
      // Without '.', 'e' or 'E' the value is an integer: 3 is one, while 3.0 and 1e2 are not.
      value.is_integer = digits.find_first_of(".eE") == std::string::npos;
      return value;
    }
    std::string name = identifier();
    if (name.empty()) return error("a value");
    if (name == "true" || name == "false") {
      value.kind = Literal::Kind::kBool;
      value.boolean = name == "true";
    } else {
      value.kind = Literal::Kind::kIdentifier;
      value.text = std::move(name);
    }
    return value;
  }

  Result<std::string> number_text() {
    skip_space();
    size_t start = pos_;
    auto digit = [&](size_t i) {
      return i < text_.size() && std::isdigit(static_cast<unsigned char>(text_[i]));
    };
    // The scan takes sign, digits, fraction and exponent without requiring any digit. Only an
    // empty match is refused.
    if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
    while (digit(pos_)) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
      while (digit(pos_)) ++pos_;
    }
    if (pos_ == start) return error("a number");
    return std::string(text_.substr(start, pos_ - start));
  }

  bool id_list(char open, char close, std::vector<std::string>& out) {
    if (!punct(open)) return false;
    if (punct(close)) return true;
    do {
      auto name = identifier();
      if (name.empty()) return false;
      out.push_back(std::move(name));
    } while (punct(','));
    return punct(close);
  }

  std::string identifier() {
    skip_space();
    size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = text_[pos_];
      // A digit is allowed only after the first character, so no identifier starts with one. An
      // empty result means no identifier was found.
      bool ok = std::isalpha(c) || c == '_' || (pos_ > start && std::isdigit(c));
      if (!ok) break;
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  bool keyword(std::string_view word) {
    size_t mark = pos_;
    // Whole identifiers are compared, so 'graphs' does not match 'graph'.
    if (identifier() == word) return true;
    pos_ = mark;
    return false;
  }

  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool punct(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // '#' starts a comment that runs to the end of the line.
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  varn::Failure<NnefError> error(std::string expected) const {
    size_t line = 1;
    // The line number is counted by scanning up to the current position, and only when an error is
    // built.
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return nnef_fail("graph.nnef line " + std::to_string(line) + ": expected " + expected);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<GraphText> parse_graph_text(std::string_view text) {
  return Parser(text).document();
}

}  // namespace kavo::nnef
