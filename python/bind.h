// Entry points: the C functions CPython calls for every member, generated
// from the member's body.
//
// A body is a plain function; its signature says everything the binding
// needs:
//   - methods take the receiver's value first: `const T&` takes a shared
//     borrow, `T&` an exclusive one ("Already mutably borrowed" /
//     "Already borrowed" when refused);
//   - then the parameters, converted by python/convert.h in declaration order.
//     Leading plain types are required; `Default<T, v>` and
//     `std::optional<T>` may be omitted (and must come after the required ones);
//   - the result is a value (converted to Python), void (None), or
//     PyResult<...> whose error is raised as given (python/error.h).
//
//   PyResult<void> set_position(Encoder& encoder, float x, float y, float z,
//                               Default<uint8_t, 0> channel);
//   constexpr ArgumentSpec kSetPosition{"KavoEncoder", "set_position", {"x", "y", "z", "channel"}};
//   ... method<&set_position, kSetPosition>("Set the position ...") ...
//
// The same types give each member's text signature ("set_position($self, x,
// y, z, channel=0)", written before the doc by the class object) and its
// annotations in the type-stub file (python/stub_type.h); a body returning a
// Ref names its result's annotation as a hint.
//
// Every entry point is noexcept: the body runs under call_guard (fatal
// errors become the panic exception), a thread-bound receiver used from a
// foreign thread is refused with the panic exception, a failing conversion
// gets the note "while processing '{parameter}'", and the receiver's borrow
// is released before the result is converted or the error raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/binder.h"
#include "python/class.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/fatal.h"
#include "python/stub_type.h"

namespace kavo::py {

// Adds the note "while processing '{name}'" to the current exception.
void add_processing_note(const char* name);

// Raises the panic exception "{name} is unsendable, but sent to another thread".
void raise_sent_to_other_thread(const char* thread_bound_name);

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class P>
struct Param {
  static constexpr bool kRequired = true;
};
template <class T>
struct Param<std::optional<T>> {
  static constexpr bool kRequired = false;
};
template <class T, auto V>
struct Param<Default<T, V>> {
  static constexpr bool kRequired = false;
};

template <class Tuple>
struct ParamList;
template <class... P>
struct ParamList<std::tuple<P...>> {
  using Stored = std::tuple<std::decay_t<P>...>;
  static constexpr size_t kCount = sizeof...(P);
  static constexpr size_t kRequired = [] {
    constexpr bool required[] = {Param<std::decay_t<P>>::kRequired..., false};
    size_t count = 0;
    while (count < sizeof...(P) && required[count]) ++count;
    return count;
  }();
  static constexpr bool kRequiredLead = [] {
    constexpr bool required[] = {Param<std::decay_t<P>>::kRequired..., false};
    for (size_t i = kRequired; i < sizeof...(P); ++i) {
      if (required[i]) return false;
    }
    return true;
  }();
  static_assert(kRequiredLead, "parameters with defaults must follow the required ones");
  static_assert(sizeof...(P) <= kMaxParameters);
};

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using Receiver = First;
  using Params = std::tuple<Rest...>;
};

// Method bodies: first parameter is the receiver's value.
template <auto Body>
struct MethodInfo {
  using Sig = Signature<decltype(Body)>;
  using Split = DropFirst<typename Sig::Params>;
  using ReceiverRef = typename Split::Receiver;
  static_assert(std::is_lvalue_reference_v<ReceiverRef>, "the receiver is taken by reference");
  using Receiver = std::remove_cvref_t<ReceiverRef>;
  static constexpr bool kShared = std::is_const_v<std::remove_reference_t<ReceiverRef>>;
  using Declared = typename Split::Params;
  using Params = ParamList<Declared>;
  using Result = typename Sig::Result;
};

template <auto Body>
struct FunctionInfo {
  using Sig = Signature<decltype(Body)>;
  using Declared = typename Sig::Params;
  using Params = ParamList<Declared>;
  using Result = typename Sig::Result;
};

template <class Declared>
struct DescribeParameters;
template <class... P>
struct DescribeParameters<std::tuple<P...>> {
  static std::vector<StubParameter> make(const ArgumentSpec& spec) {
    std::vector<StubParameter> out;
    size_t i = 0;
    ((out.push_back({spec.names[i++], StubType<std::decay_t<P>>::text(Role::kParameter),
                     StubDefault<std::decay_t<P>>::text()})),
     ...);
    return out;
  }
};

template <class Info, const ArgumentSpec& Spec>
StubSignature describe_callable() {
  static_assert(Spec.count == std::tuple_size_v<typename Info::Declared>,
                "the ArgumentSpec names every parameter of the body, in order");
  return {DescribeParameters<typename Info::Declared>::make(Spec),
          StubType<typename Info::Result>::text(Role::kResult)};
}

template <class R>
struct IsPyResult : std::false_type {};
template <class V>
struct IsPyResult<varn::Result<V, PendingError>> : std::true_type {};

// A body's outcome, held while the borrow is released.
template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
auto run_body(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    f();
    return std::monostate{};
  } else {
    return f();
  }
}

template <class V>
PyObject* value_to_py(V&& value) {
  if constexpr (std::is_same_v<std::decay_t<V>, std::monostate>) {
    Py_RETURN_NONE;
  } else {
    return Converter<std::decay_t<V>>::to_py(std::forward<V>(value));
  }
}

template <class R>
PyObject* finish(R&& outcome) {
  if constexpr (IsPyResult<std::decay_t<R>>::value) {
    if (!outcome) {
      std::move(outcome.error()).raise();
      return nullptr;
    }
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
      Py_RETURN_NONE;
    } else {
      return value_to_py(std::move(*outcome));
    }
  } else {
    return value_to_py(std::forward<R>(outcome));
  }
}

// Converts the filled slots in declaration order; the first failure wins.
template <class Stored, size_t... I>
bool convert_slots(const ArgumentSpec& spec, PyObject** slots, Stored& stored,
                   std::index_sequence<I...>) {
  auto one = [&](auto index, auto& out) {
    PyObject* slot = slots[decltype(index)::value];
    if (slot == nullptr) return true;  // omitted: keeps its default
    const char* name = spec.names[decltype(index)::value];
    if (convert_argument(slot, out, name)) return true;
    add_processing_note(name);
    return false;
  };
  (void)one;  // unused for members without parameters
  return (one(std::integral_constant<size_t, I>{}, std::get<I>(stored)) && ...);
}

template <class T>
bool check_thread(PyObject* self) {
  if constexpr (ThreadBound<T>) {
    if (Instance<T>::from(self)->header.owner_thread != current_thread_token()) {
      raise_sent_to_other_thread(PyClass<T>::kThreadBoundName);
      return false;
    }
  }
  return true;
}

template <bool kShared>
using Borrow = std::conditional_t<kShared, SharedBorrow, ExclusiveBorrow>;

// Runs a method body on `self` with already bound slots.
template <auto Body, const ArgumentSpec& Spec>
PyObject* call_method(PyObject* self, PyObject** slots) {
  using Info = MethodInfo<Body>;
  using Receiver = typename Info::Receiver;
  if (!check_thread<Receiver>(self)) return nullptr;
  std::optional<Outcome<typename Info::Result>> outcome;
  {
    Borrow<Info::kShared> borrow(self);
    if (!borrow.ok()) return nullptr;
    typename Info::Params::Stored stored{};
    if (!convert_slots(Spec, slots, stored, std::make_index_sequence<Info::Params::kCount>{})) {
      return nullptr;
    }
    Receiver& receiver = Instance<Receiver>::from(self)->value;
    outcome.emplace(run_body([&] {
      return std::apply([&](auto&... args) { return Body(receiver, std::move(args)...); }, stored);
    }));
  }
  return finish(std::move(*outcome));
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* call_function(PyObject** slots) {
  using Info = FunctionInfo<Body>;
  typename Info::Params::Stored stored{};
  if (!convert_slots(Spec, slots, stored, std::make_index_sequence<Info::Params::kCount>{})) {
    return nullptr;
  }
  auto outcome = run_body(
      [&] { return std::apply([&](auto&... args) { return Body(std::move(args)...); }, stored); });
  return finish(std::move(outcome));
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParameters];
    if (!bind_vectorcall(Spec, MethodInfo<Body>::Params::kRequired, args,
                         static_cast<size_t>(nargs), kwnames, slots)) {
      return nullptr;
    }
    return call_method<Body, Spec>(self, slots);
  });
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
  return call_guard<PyObject*>(
      nullptr, [&]() -> PyObject* { return call_method<Body, Spec>(self, nullptr); });
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* static_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* slots[kMaxParameters];
    if (!bind_vectorcall(Spec, FunctionInfo<Body>::Params::kRequired, args,
                         static_cast<size_t>(nargs), kwnames, slots)) {
      return nullptr;
    }
    return call_function<Body, Spec>(slots);
  });
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* static_noargs(PyObject*, PyObject*) noexcept {
  return call_guard<PyObject*>(nullptr,
                               [&]() -> PyObject* { return call_function<Body, Spec>(nullptr); });
}

template <auto Body, const ArgumentSpec& Spec>
PyObject* constructor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Info = FunctionInfo<Body>;
    PyObject* slots[kMaxParameters];
    if (!bind_tuple_dict(Spec, Info::Params::kRequired, args, kwargs, slots)) return nullptr;
    typename Info::Params::Stored stored{};
    if (!convert_slots(Spec, slots, stored, std::make_index_sequence<Info::Params::kCount>{})) {
      return nullptr;
    }
    auto outcome = std::apply([&](auto&... a) { return Body(std::move(a)...); }, stored);
    if constexpr (IsPyResult<decltype(outcome)>::value) {
      if (!outcome) {
        std::move(outcome.error()).raise();
        return nullptr;
      }
      using T = typename decltype(outcome)::value_type;
      return allocate_instance(subtype, std::move(*outcome), ThreadBound<T>);
    } else {
      return allocate_instance(subtype, std::move(outcome), ThreadBound<decltype(outcome)>);
    }
  });
}

// Getters: a data member pointer or a function of the receiver's value.
template <auto Getter>
struct GetterInfo;
template <class T, class M, M T::*Field>
struct GetterInfo<Field> {
  using Receiver = T;
  static M get(const T& value) { return value.*Field; }
};
template <class T, class R, R (*Function)(const T&)>
struct GetterInfo<Function> {
  using Receiver = T;
  static R get(const T& value) { return Function(value); }
};

template <auto Setter>
struct SetterInfo;
template <class T, class M, M T::*Field>
struct SetterInfo<Field> {
  using Receiver = T;
  using Value = M;
  static void set(T& target, M value) { target.*Field = std::move(value); }
};
template <class T, class V, void (*Function)(T&, V)>
struct SetterInfo<Function> {
  using Receiver = T;
  using Value = std::decay_t<V>;
  static void set(T& target, Value value) { Function(target, std::move(value)); }
};

template <auto Getter>
StubSignature describe_getter() {
  using Info = GetterInfo<Getter>;
  using T = typename Info::Receiver;
  return {
      {},
      StubType<std::decay_t<decltype(Info::get(std::declval<const T&>()))>>::text(Role::kResult)};
}

template <auto Body>
StubSignature describe_unary() {
  return {{}, StubType<typename MethodInfo<Body>::Result>::text(Role::kResult)};
}

template <class T>
StubSignature describe_self() {
  return {{}, StubType<T>::text(Role::kResult)};
}

template <auto Getter>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Info = GetterInfo<Getter>;
    using T = typename Info::Receiver;
    if (!check_thread<T>(self)) return nullptr;
    std::optional<decltype(Info::get(std::declval<const T&>()))> value;
    {
      SharedBorrow borrow(self);
      if (!borrow.ok()) return nullptr;
      value.emplace(Info::get(Instance<T>::from(self)->value));
    }
    return finish(std::move(*value));
  });
}

template <auto Setter>
int setter_entry(PyObject* self, PyObject* new_value, void* closure) noexcept {
  return call_guard<int>(-1, [&]() -> int {
    using Info = SetterInfo<Setter>;
    using T = typename Info::Receiver;
    if (new_value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "property has no deleter");
      return -1;
    }
    typename Info::Value converted{};
    const char* name = static_cast<const char*>(closure);
    if (!convert_argument(new_value, converted, name)) {
      add_processing_note(name);
      return -1;
    }
    if (!check_thread<T>(self)) return -1;
    ExclusiveBorrow borrow(self);
    if (!borrow.ok()) return -1;
    Info::set(Instance<T>::from(self)->value, std::move(converted));
    return 0;
  });
}

inline constexpr ArgumentSpec kNoArguments{"", ""};

template <auto Body>
PyObject* unary_slot_entry(PyObject* self) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    using Info = MethodInfo<Body>;
    static_assert(Info::Params::kCount == 0);
    return call_method<Body, kNoArguments>(self, nullptr);
  });
}

// `__aiter__` of async iterators: the receiver itself.
template <class T>
PyObject* aiter_self_entry(PyObject* self) noexcept {
  return call_guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_thread<T>(self)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow.ok()) return nullptr;
    return Py_NewRef(self);
  });
}

}  // namespace detail

// --- member table entries -------------------------------------------------

// An instance method; with no parameters it takes none (METH_NOARGS).
// `doc` follows the text signature, which the parameters give; `hint`
// annotates a Ref result ("typing.Awaitable[bool]").
template <auto Body, const ArgumentSpec& Spec>
Member method(const char* doc, const char* hint = nullptr) {
  using Info = detail::MethodInfo<Body>;
  Member member{.kind = Member::Kind::kMethod,
                .name = Spec.function,
                .doc = doc,
                .describe = &detail::describe_callable<Info, Spec>,
                .hint = hint};
  if constexpr (Info::Params::kCount == 0) {
    member.function = &detail::method_noargs<Body, Spec>;
    member.flags = METH_NOARGS;
  } else {
    member.function = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&detail::method_fastcall<Body, Spec>));
    member.flags = METH_FASTCALL | METH_KEYWORDS;
  }
  return member;
}

// A static method (no receiver).
template <auto Body, const ArgumentSpec& Spec>
Member static_method(const char* doc, const char* hint = nullptr) {
  using Info = detail::FunctionInfo<Body>;
  Member member{.kind = Member::Kind::kMethod,
                .name = Spec.function,
                .doc = doc,
                .describe = &detail::describe_callable<Info, Spec>,
                .hint = hint};
  if constexpr (Info::Params::kCount == 0) {
    member.function = &detail::static_noargs<Body, Spec>;
    member.flags = METH_NOARGS | METH_STATIC;
  } else {
    member.function = reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(&detail::static_fastcall<Body, Spec>));
    member.flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
  }
  return member;
}

// A read-only property: Getter is `&T::field` or `R (*)(const T&)`.
template <auto Getter>
Member readonly(const char* name, const char* doc, const char* hint = nullptr) {
  return {.kind = Member::Kind::kProperty,
          .name = name,
          .doc = doc,
          .get = &detail::getter_entry<Getter>,
          .describe = &detail::describe_getter<Getter>,
          .hint = hint};
}

// A read-write property; deleting it raises AttributeError "property has no deleter".
template <auto Getter, auto Setter>
Member property(const char* name, const char* doc) {
  return {.kind = Member::Kind::kProperty,
          .name = name,
          .doc = doc,
          .get = &detail::getter_entry<Getter>,
          .set = &detail::setter_entry<Setter>,
          .describe = &detail::describe_getter<Getter>};
}

// A read-write property over a data member.
template <auto Field>
Member field(const char* name, const char* doc) {
  return property<Field, Field>(name, doc);
}

// A unary slot (Py_tp_repr, Py_nb_int...) served by `R body(const T&)`.
template <int kSlot, auto Body>
Member slot(const char* hint = nullptr) {
  return {.kind = Member::Kind::kSlot,
          .slot = kSlot,
          .pointer = reinterpret_cast<void*>(&detail::unary_slot_entry<Body>),
          .describe = &detail::describe_unary<Body>,
          .hint = hint};
}

template <auto Body>
Member repr() {
  return slot<Py_tp_repr, Body>();
}

// `__aiter__` returning the receiver itself (instances of T are async iterators).
template <class T>
Member aiter_self() {
  return {.kind = Member::Kind::kSlot,
          .slot = Py_am_aiter,
          .pointer = reinterpret_cast<void*>(&detail::aiter_self_entry<T>),
          .describe = &detail::describe_self<T>};
}

// The constructor (`__new__`) of a class: Body returns the new value (or
// PyResult of it); the instance is allocated for the requested type. `doc`
// documents the parameters in the type-stub file.
template <auto Body, const ArgumentSpec& Spec>
Constructor constructor(const char* doc = nullptr) {
  return {.function = &detail::constructor_entry<Body, Spec>,
          .describe = &detail::describe_callable<detail::FunctionInfo<Body>, Spec>,
          .doc = doc};
}

}  // namespace kavo::py
