/*
 * Tests the argument binder against a live interpreter, checking filled slots and the exact
 * TypeError texts. The fixture's bind helper builds a vectorcall argument array from integers,
 * with positional values first and keyword values after them, along with a kwnames tuple. It then
 * reports either the bound slot values or the raised error text. A table of refusal cases covers
 * surplus positional arguments, missing required ones, duplicates and unknown keywords. A separate
 * test runs the tuple-and-dict path used by constructors.
 */
#include "python/binder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/ref.h"
#include "python/testing/interpreter.h"

namespace kavo::py {
namespace {

constexpr ArgumentSpec kSpec{
    "KavoRoom", "create_socket", {"remote_peer_id", "kind", "priority", "label"}};
constexpr ArgumentSpec kThreeRequired{
    "KavoConnectionPool", "__aexit__", {"_exc_type", "_exc_val", "_exc_tb"}};
constexpr ArgumentSpec kNoParameters{"KavoConnectionPool", "__new__"};

class BinderTest : public ::testing::Test {
 protected:
  // The binder tests need the test module and its interpreter to be available before any Python
  // object is created.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  // Binds `positional` ints and `keywords` (name, int) through the vectorcall
  // path; returns "" on success (with `filled` set) or the error text.
  std::string bind(const ArgumentSpec& spec, size_t required, std::vector<long> positional,
                   std::vector<std::pair<const char*, long>> keywords,
                   std::vector<long>* filled = nullptr) {
    // The slots only borrow, so `owned` keeps every integer alive until the bound slots have been
    // read.
    std::vector<Ref> owned;
    std::vector<PyObject*> args;
    for (long value : positional) {
      owned.push_back(Ref::steal(PyLong_FromLong(value)));
      args.push_back(owned.back().get());
    }
    // With no keywords, kwnames stays null, so bind_vectorcall takes its no-keyword path.
    Ref kwnames = Ref::steal(keywords.empty() ? nullptr : PyTuple_New(keywords.size()));
    for (size_t i = 0; i < keywords.size(); ++i) {
      owned.push_back(Ref::steal(PyLong_FromLong(keywords[i].second)));
      args.push_back(owned.back().get());
      // PyTuple_SET_ITEM takes over the new string's reference, so kwnames owns the names.
      PyTuple_SET_ITEM(kwnames.get(), i, PyUnicode_FromString(keywords[i].first));
    }
    PyObject* slots[kMaxParameters];
    if (!bind_vectorcall(spec, required, args.data(), positional.size(), kwnames.get(), slots)) {
      return testing::take_error();
    }
    if (filled != nullptr) {
      filled->clear();
      for (size_t i = 0; i < spec.count; ++i) {
        // -1 marks an unfilled slot, which the test values never use.
        filled->push_back(slots[i] == nullptr ? -1 : PyLong_AsLong(slots[i]));
      }
    }
    return "";
  }
};

TEST_F(BinderTest, PlacesPositionalAndKeywordArgumentsIntoSlots) {
  std::vector<long> filled;
  // Only remote_peer_id is required; the three other slots stay empty.
  EXPECT_EQ(bind(kSpec, 1, {7}, {}, &filled), "");
  EXPECT_EQ(filled, (std::vector<long>{7, -1, -1, -1}));
  EXPECT_EQ(bind(kSpec, 1, {7}, {{"label", 3}}, &filled), "");
  EXPECT_EQ(filled, (std::vector<long>{7, -1, -1, 3}));
  // Keywords given out of declaration order still land in their own slots: priority in slot 2,
  // remote_peer_id in slot 0.
  EXPECT_EQ(bind(kSpec, 1, {}, {{"priority", 2}, {"remote_peer_id", 9}}, &filled), "");
  EXPECT_EQ(filled, (std::vector<long>{9, -1, 2, -1}));
}

TEST_F(BinderTest, Refusals) {
  struct Case {
    const ArgumentSpec& spec;
    size_t required;
    std::vector<long> positional;
    std::vector<std::pair<const char*, long>> keywords;
    const char* error;
  };
  // The kSpec case with required 3 shows that only unfilled slots among the first three are
  // listed, even when a later one is given by keyword.
  const Case cases[] = {
      {kSpec,
       1,
       {1, 2, 3, 4, 5},
       {},
       "TypeError: KavoRoom.create_socket() takes from 1 to 4 positional arguments but 5 were "
       "given"},
      {kThreeRequired,
       3,
       {1, 2, 3, 4},
       {},
       "TypeError: KavoConnectionPool.__aexit__() takes 3 positional arguments but 4 were given"},
      {kNoParameters,
       0,
       {1},
       {},
       "TypeError: KavoConnectionPool.__new__() takes 0 positional arguments but 1 was given"},
      {kSpec,
       1,
       {},
       {},
       "TypeError: KavoRoom.create_socket() missing 1 required positional argument: "
       "'remote_peer_id'"},
      {kThreeRequired,
       3,
       {},
       {},
       "TypeError: KavoConnectionPool.__aexit__() missing 3 required positional arguments: "
       "'_exc_type', '_exc_val', and '_exc_tb'"},
      {kThreeRequired,
       3,
       {},
       {{"_exc_val", 1}},
       "TypeError: KavoConnectionPool.__aexit__() missing 2 required positional arguments: "
       "'_exc_type' and '_exc_tb'"},
      {kSpec,
       3,
       {},
       {{"kind", 1}},
       "TypeError: KavoRoom.create_socket() missing 2 required positional arguments: "
       "'remote_peer_id' and 'priority'"},
      {kSpec,
       1,
       {1},
       {{"remote_peer_id", 2}},
       "TypeError: KavoRoom.create_socket() got multiple values for argument 'remote_peer_id'"},
      {kSpec,
       1,
       {1},
       {{"label", 2}, {"label", 3}},
       "TypeError: KavoRoom.create_socket() got multiple values for argument 'label'"},
      {kSpec,
       1,
       {1},
       {{"labels", 2}},
       "TypeError: KavoRoom.create_socket() got an unexpected keyword argument 'labels'"},
      // Keywords are checked before missing parameters are reported.
      {kSpec,
       1,
       {},
       {{"peer", 2}},
       "TypeError: KavoRoom.create_socket() got an unexpected keyword argument 'peer'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bind(c.spec, c.required, c.positional, c.keywords), c.error);
  }
}

TEST_F(BinderTest, TupleAndDictCallsFollowTheSameRules) {
  PyObject* slots[kMaxParameters];
  // One positional value (5) plus priority=4 binds through the tuple-and-dict path just as a
  // vectorcall would.
  Ref args = Ref::steal(Py_BuildValue("(i)", 5));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "priority", 4));
  ASSERT_TRUE(bind_tuple_dict(kSpec, 1, args.get(), kwargs.get(), slots));
  EXPECT_EQ(PyLong_AsLong(slots[0]), 5);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(PyLong_AsLong(slots[2]), 4);

  // The positional 5 already fills remote_peer_id, so naming it again by keyword is a duplicate.
  Ref twice = Ref::steal(Py_BuildValue("{s:i}", "remote_peer_id", 4));
  EXPECT_FALSE(bind_tuple_dict(kSpec, 1, args.get(), twice.get(), slots));
  EXPECT_EQ(testing::take_error(),
            "TypeError: KavoRoom.create_socket() got multiple values for argument "
            "'remote_peer_id'");
  // An empty tuple with a null kwargs dict binds no arguments and leaves the required
  // remote_peer_id missing.
  Ref empty = Ref::steal(PyTuple_New(0));
  EXPECT_FALSE(bind_tuple_dict(kSpec, 1, empty.get(), nullptr, slots));
  EXPECT_EQ(testing::take_error(),
            "TypeError: KavoRoom.create_socket() missing 1 required positional argument: "
            "'remote_peer_id'");
}

}  // namespace
}  // namespace kavo::py
