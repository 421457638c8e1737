/*
 * Turns the registered classes' member tables into the text of a Python stub file. type_stubs
 * writes the module docstring, an __all__ list, KavoError and the call and event stubs, then one
 * block per registered class from class_stub. class_stub adds a constructor and asks member_stub
 * for each member. member_stub uses the member's described signature to write a method, a property
 * (with a setter if the member has one) or a special method for a slot, and result_of chooses the
 * annotation. The first member with no description, an unsupported slot or an unannotated Ref
 * result stops the whole run with an error naming it.
 */
#include "python/stubs.h"

#include <string_view>

#include "python/call_event_stubs.h"
#include "python/class.h"
#include "python/module.h"
#include "python/stub_type.h"

namespace kavo::py {
namespace {

constexpr std::string_view kIndent = "    ";

// A docstring literal: every line after the first indented like the body,
// blank lines left blank.
std::string docstring(std::string_view doc, std::string_view indent) {
  // With indent "    ", the text "a\n\nb" becomes """a\n\n    b""": the blank line stays empty and
  // only the line after it is indented.
  std::string out = "\"\"\"";
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    // A quote is escaped where it could close the literal.
    if (c == '\\' || (c == '"' && (i + 1 == doc.size() || doc[i + 1] == '"'))) out += '\\';
    out += c;
    if (c == '\n' && i + 1 < doc.size() && doc[i + 1] != '\n') out += indent;
  }
  return out + "\"\"\"";
}

// The body of a definition: its docstring, or "..." on the same line.
std::string body(const char* doc, std::string_view indent) {
  // A missing or empty doc gives the one-line form "def f(self) -> int: ..."; otherwise the
  // docstring goes on its own line at the given indent.
  if (doc == nullptr || *doc == '\0') return " ...\n";
  std::string out = "\n";
  out += indent;
  out += docstring(doc, indent);
  out += '\n';
  return out;
}

std::string parameters_text(const StubSignature& signature, bool with_self) {
  // Without self, out starts empty, so the first parameter gets no leading comma. An empty default
  // marks a required parameter; e.g. kind with default "..." reads "kind: KavoSocketType = ...".
  std::string out = with_self ? "self" : "";
  for (const StubParameter& parameter : signature.parameters) {
    if (!out.empty()) out += ", ";
    out += std::string(parameter.name) + ": " + parameter.type;
    if (!parameter.default_value.empty()) out += " = " + parameter.default_value;
  }
  return out;
}

using Stubs = varn::Result<std::string, std::string>;

Stubs result_of(const ClassDef& def, const char* name, const Member& member,
                const StubSignature& signature) {
  // A hint overrides the signature's result. The Ref marker is searched anywhere in the text, so a
  // nested one such as tuple[<Ref>, int] also fails.
  std::string result = member.hint != nullptr ? member.hint : signature.result;
  if (result.find(kRefStubType) != std::string::npos) {
    return varn::Fail(std::string(def.bare_name()) + "." + name +
                      ": the result is a Python object the member builds itself; give its "
                      "annotation as a hint");
  }
  return result;
}

// Only these four slots have a stub name. Rich comparison is handled before this call; any other
// slot gets null, and member_stub reports it.
const char* slot_name(int slot) {
  switch (slot) {
    case Py_tp_repr:
      return "__repr__";
    case Py_nb_int:
      return "__int__";
    case Py_am_aiter:
      return "__aiter__";
    case Py_am_anext:
      return "__anext__";
    default:
      return nullptr;
  }
}

Stubs member_stub(const ClassDef& def, const Member& member) {
  const std::string in1(kIndent);
  const std::string in2 = in1 + in1;
  if (member.describe == nullptr) {
    return varn::Fail(std::string(def.bare_name()) + ": a member without a description");
  }
  const StubSignature signature = member.describe();
  switch (member.kind) {
    case Member::Kind::kMethod: {
      auto result = result_of(def, member.name, member, signature);
      if (!result) return result;
      // A static method gets @staticmethod and no self parameter.
      const bool is_static = (member.flags & METH_STATIC) != 0;
      std::string out = is_static ? in1 + "@staticmethod\n" : "";
      return out + in1 + "def " + member.name + "(" + parameters_text(signature, !is_static) +
             ") -> " + *result + ":" + body(member.doc, in2);
    }
    case Member::Kind::kProperty: {
      auto result = result_of(def, member.name, member, signature);
      if (!result) return result;
      std::string out = in1 + "@property\n" + in1 + "def " + member.name + "(self) -> " + *result +
                        ":" + body(member.doc, in2);
      // The setter takes the getter's result type as its value type and never carries a docstring.
      if (member.set != nullptr) {
        out += in1 + "@" + member.name + ".setter\n" + in1 + "def " + member.name +
               "(self, value: " + *result + ") -> None: ...\n";
      }
      return out;
    }
    case Member::Kind::kSlot: {
      // One rich-comparison slot declares both __eq__ and __ne__, each taking any object.
      if (member.slot == Py_tp_richcompare) {
        return in1 + "def __eq__(self, other: object) -> bool: ...\n" + in1 +
               "def __ne__(self, other: object) -> bool: ...\n";
      }
      const char* name = slot_name(member.slot);
      if (name == nullptr) {
        return varn::Fail(std::string(def.bare_name()) + ": slot " + std::to_string(member.slot) +
                          " has no stub form");
      }
      auto result = result_of(def, name, member, signature);
      if (!result) return result;
      // A slot stub takes only self and always ends in "...": the member's doc is not written.
      return in1 + "def " + name + "(self) -> " + *result + ": ...\n";
    }
  }
  // Reached only for a kind outside the three cases; such a member adds no text.
  return std::string();
}

Stubs class_stub(const ClassDef& def) {
  const std::string in1(kIndent);
  // No class of the module can be subclassed (python/class.cc never sets
  // Py_TPFLAGS_BASETYPE): final, so type checkers refuse it too.
  std::string out = std::string("@typing.final\nclass ") + def.bare_name() + ":\n";
  // The class docstring always comes first, followed by a blank line.
  out += in1 + docstring(def.doc, in1) + "\n\n";
  // __init__ is declared only when the constructor has a describe function.
  if (def.constructor.describe != nullptr) {
    out += in1 + "def __init__(" + parameters_text(def.constructor.describe(), true) +
           ") -> None:" + body(def.constructor.doc, in1 + in1);
  }
  for (const Member& member : def.members) {
    auto stub = member_stub(def, member);
    // One failing member aborts this class and, through type_stubs, the whole file.
    if (!stub) return stub;
    out += *stub;
  }
  // Class attributes are the members of enumeration classes. A member named
  // like a Python keyword cannot be declared; code reaches it by getattr.
  for (const ClassAttribute& attribute : def.attributes) {
    if (std::string_view(attribute.name) == "None") {
      out += in1 + "# None: getattr(" + def.bare_name() +
             ", \"None\") (a keyword cannot be declared)\n";
    } else {
      out += in1 + attribute.name + ": typing.ClassVar[" + def.bare_name() + "]\n";
    }
  }
  return out;
}

}  // namespace

varn::Result<std::string, std::string> type_stubs() {
  // An empty indent keeps the continuation lines of the module docstring unindented.
  std::string out = docstring(module_definition()->m_doc, "") + "\n\n";
  out += "# Written at build time from the module's member tables.\n\n";
  out += "import builtins\nimport typing\n\n";
  out += "__all__ = [\n    \"KavoError\",\n";
  // KavoError and __version__ are written by hand around the registered classes, which appear in
  // registration order; the class blocks below follow that same order.
  for (const RegisteredClass& entry : registered_classes()) {
    out += std::string("    \"") + entry.name + "\",\n";
  }
  out += "    \"__version__\",\n]\n\n";
  out += "__version__: str\n\n";
  out += "class KavoError(Exception): ...\n\n";
  out += call_and_event_stubs();
  for (const RegisteredClass& entry : registered_classes()) {
    auto stub = class_stub(entry.def());
    if (!stub) return stub;
    out += "\n" + *stub;
  }
  return out;
}

}  // namespace kavo::py
