// Enumeration classes: closed sets of named members with fixed numbers.
//
// How to declare one for a native enum E:
//
//   // header
//   enum class SocketType : uint8_t { kReliable = 0, kUnreliable = 1 };
//   template <> struct PyEnum<SocketType> { static const EnumTable& table(); };
//
//   // .cc
//   constexpr EnumMember kSocketTypeMembers[] = {{"Reliable", 0}, {"Unreliable", 1}};
//   const EnumTable& PyEnum<SocketType>::table() {
//     static const EnumTable table{"kavo_voice.KavoSocketType", kDoc, kSocketTypeMembers};
//     return table;
//   }
//
// Each member exists as one object per process (a class attribute named as
// in the table); parameters, results and properties of type E convert to and
// from these objects (python/convert.h). Members have a repr "Class.Member",
// __int__ (no __index__), compare == and != by value with members of the same
// class and with ints, return NotImplemented for ordering (so Python raises
// TypeError) and are unhashable.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "python/class.h"

namespace kavo::py {

struct EnumMember {
  const char* name;  // "Reliable"
  int64_t value;
};

inline constexpr size_t kMaxEnumMembers = 8;

class EnumTable {
 public:
  EnumTable(const char* name, const char* doc, std::span<const EnumMember> members);

  const ClassDef& def() const { return def_; }
  std::span<const EnumMember> members() const { return members_; }
  // The class object (borrowed), created with its members on first use.
  PyTypeObject* type() const { return cell_.get(); }
  // The member object of `index` (borrowed); only valid once type() succeeded.
  PyObject* member_at(size_t index) const { return members_objects_[index]; }

 private:
  static PyObject* make_member(PyTypeObject* cls, const void* table, size_t index);

  std::span<const EnumMember> members_;
  ClassDef def_;
  mutable ClassObject cell_;
  mutable std::array<PyObject*, kMaxEnumMembers> members_objects_{};  // process lifetime
};

template <class E>
struct PyEnum;

template <class E>
concept HasPyEnum = std::is_enum_v<E> && requires {
  { PyEnum<E>::table() } -> std::same_as<const EnumTable&>;
};

// The payload of every enumeration instance.
struct EnumValue {
  int64_t value;
  const EnumTable* table;
};

template <HasPyEnum E>
PyTypeObject* enum_type() {
  return PyEnum<E>::table().type();
}

// A new reference to the member object with `value` (creating the class if
// needed; failure is fatal). A value outside the table is fatal too.
PyObject* enum_member(const EnumTable& table, int64_t value);

// The value of `object` if it is a member of the table's class; otherwise
// the binding layer's TypeError is set.
std::optional<int64_t> enum_value_of(const EnumTable& table, PyObject* object);

}  // namespace kavo::py
