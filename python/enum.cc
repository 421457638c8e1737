/*
 * Implements the Python enumeration classes declared through EnumTable. Each table builds a class
 * whose attributes are member objects, made lazily by make_member and cached for the process.
 * Every instance carries an EnumValue pointing back at its table. The slot functions provide repr,
 * int() and ==/!= against members and integers, each taking a shared borrow of self before reading
 * its value. enum_member and enum_value_of convert between native values and member objects,
 * creating the class first when needed.
 */
#include "python/enum.h"

#include <string>

#include "python/convert.h"

namespace kavo::py {
namespace {

const EnumValue& value_of(PyObject* member) {
  return Instance<EnumValue>::from(member)->value;
}

// Finds the first member whose value matches and prints the bare class name, a dot and the member
// name, e.g. KavoSocketType.Reliable. An instance whose value has no entry in the table is fatal.
PyObject* enum_repr(PyObject* self) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    const EnumValue& value = value_of(self);
    for (const EnumMember& member : value.table->members()) {
      if (member.value != value.value) continue;
      std::string text = std::string(value.table->def().bare_name()) + "." + member.name;
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    fatal("enumeration member without a name");
  });
}

PyObject* enum_int(PyObject* self) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    SharedBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    return PyLong_FromLongLong(value_of(self).value);
  });
}

// The other operand as a number: a member of the same class, else anything
// with __index__ that fits a signed 64-bit integer.
std::optional<int64_t> comparable_value(PyObject* self, PyObject* other) {
  // If a member of the same class fails to borrow, its error is cleared and the code falls through
  // to __index__. Every failure in this function is cleared, so a mismatch yields NotImplemented
  // rather than an exception.
  if (PyObject_TypeCheck(other, Py_TYPE(self))) {
    SharedBorrow borrow(other);
    if (borrow.ok()) return value_of(other).value;
    PyErr_Clear();
  }
  Ref index = Ref::steal(PyNumber_Index(other));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // Because -1 is also a valid result, only -1 with an exception set counts as a failure; values
  // beyond 64 bits set overflow instead.
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Ordering operators return NotImplemented, so Python raises TypeError for < and the like.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    SharedBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    std::optional<int64_t> other_value = comparable_value(self, other);
    if (!other_value) Py_RETURN_NOTIMPLEMENTED;
    bool equal = *other_value == value_of(self).value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
  });
}

const Member kEnumMembers[] = {
    {.kind = Member::Kind::kSlot,
     .slot = Py_tp_repr,
     .pointer = reinterpret_cast<void*>(&enum_repr),
     .describe =
         [] {
           return StubSignature{{}, "str"};
         }},
    {.kind = Member::Kind::kSlot,
     .slot = Py_nb_int,
     .pointer = reinterpret_cast<void*>(&enum_int),
     .describe =
         [] {
           return StubSignature{{}, "int"};
         }},
    {.kind = Member::Kind::kSlot,
     .slot = Py_tp_richcompare,
     .pointer = reinterpret_cast<void*>(&enum_richcompare),
     .describe =
         [] {
           return StubSignature{{}, "bool"};
         }},
};

}  // namespace

EnumTable::EnumTable(const char* name, const char* doc, std::span<const EnumMember> members)
    : members_(members), def_(class_def<EnumValue>(name, doc, kEnumMembers)), cell_(def_) {
  // members_objects_ is a fixed array of kMaxEnumMembers (8) slots indexed by member position, so
  // a longer table could not be cached.
  if (members.size() > kMaxEnumMembers) fatal("enumeration with too many members");
  for (size_t i = 0; i < members.size(); ++i) {
    def_.attributes.push_back({members[i].name, &EnumTable::make_member, this, i});
  }
}

// context is the EnumTable registered in the constructor. The member object is created on the
// first request, and each call returns a new reference to the cached one.
PyObject* EnumTable::make_member(PyTypeObject* cls, const void* context, size_t index) {
  auto* table = static_cast<const EnumTable*>(context);
  PyObject*& cell = table->members_objects_[index];
  if (cell == nullptr) {
    cell = allocate_instance(cls, EnumValue{table->members_[index].value, table}, false);
    if (cell == nullptr) return nullptr;
  }
  return Py_NewRef(cell);
}

PyObject* enum_member(const EnumTable& table, int64_t value) {
  // Forces the class into existence so that member_at has objects to return. The lookup is linear
  // over at most 8 members.
  class_type_or_die(table.type(), table.def());
  for (size_t i = 0; i < table.members().size(); ++i) {
    if (table.members()[i].value == value) return Py_NewRef(table.member_at(i));
  }
  fatal(std::string("invalid value ") + std::to_string(value) + " for " + table.def().bare_name());
}

std::optional<int64_t> enum_value_of(const EnumTable& table, PyObject* object) {
  PyTypeObject* type = class_type_or_die(table.type(), table.def());
  if (!PyObject_TypeCheck(object, type)) {
    raise_not_instance(object, table.def().bare_name());
    return std::nullopt;
  }
  SharedBorrow borrow(object);
  if (!borrow.ok()) return std::nullopt;
  return value_of(object).value;
}

}  // namespace kavo::py
