// Types without a hook are traversed through their reflected fields: the
// levels of the type in order, the fields a traversal passes over, and the
// fields it refuses to read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "visit_fixtures.h"

namespace visit_test {
namespace reflected_fields_test {
namespace {

// Three levels: Base (depth 1) <- Mid (depth 2) <- Leaf (depth 3), one field
// each; the leaf's own is registered first, so only the level order can put
// it last.
struct Levels {
  int32_t base, mid, leaf;
};
const Levels& LevelTypes() {
  static const Levels levels = [] {
    Levels l;
    l.base = RegisterType("test.visit.Base");
    l.mid = RegisterType("test.visit.Mid", l.base);
    l.leaf = RegisterType("test.visit.Leaf", l.mid);
    RegisterField(l.leaf, {"leaf_field", 56});
    RegisterField(l.mid, {"mid_field", 40});
    RegisterField(l.base, {"base_field", 24});
    return l;
  }();
  return levels;
}

Any Named(std::string_view name) { return tvm_test::Var(name, "int32"); }

// Records the variables' names.
struct VarNames {
  std::vector<std::string>* names;
  WalkDecision dispatch_walk(AnyView value, uint32_t) {
    if (NameOf(value) == "ir.Var") names->push_back(tvm_test::Field(Any(value), "name").as<tvm_ffi::String>().str());
    if (NameOf(value) == "ir.Var" && names->back() == "stop") return WalkDecision::stop();
    return WalkDecision::descend();
  }
};

TEST(ReflectedFields, AncestorLevelsFirstOwnFieldsLast) {
  const Levels& t = LevelTypes();
  std::vector<std::string> names;
  Any leaf = MakeHolder(t.leaf, {Named("base"), Named("mid"), Named("leaf")});
  structural_walk(Ref(leaf), VarNames{&names}, false);
  EXPECT_EQ(names, (std::vector<std::string>{"base", "mid", "leaf"}));
  // A stop in an ancestor's field reads nothing after it.
  names.clear();
  Any stopped = MakeHolder(t.leaf, {Named("base"), Named("stop"), Named("leaf")});
  EXPECT_TRUE(structural_walk(Ref(stopped), VarNames{&names}, false).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"base", "stop"}));
}

// What a walk knows of a type is kept between walks: a field the host
// registers later must still be followed by the next walk.
TEST(ReflectedFields, FieldsRegisteredAfterAWalkAreFollowed) {
  int32_t type = RegisterType("test.visit.Growing");
  RegisterField(type, {"first", 24});
  Any holder = MakeHolder(type, {Named("a"), Named("b"), Named("c")});
  std::vector<std::string> names;
  structural_walk(Ref(holder), VarNames{&names}, false);
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
  RegisterField(type, {"second", 40});
  RegisterField(type, {"ignored", 56, kTVMFFIFieldFlagBitMaskSEqHashIgnore});
  names.clear();
  structural_walk(Ref(holder), VarNames{&names}, false);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

int FailingGetter(void*, TVMFFIAny*) {
  TVMFFIErrorSetRaisedFromCStr("ValueError", "cannot read");
  return -1;
}

int QuietlyFailingGetter(void*, TVMFFIAny*) { return -1; }

// One type per faulty field, each after a healthy field "first".
Any FaultyHolder(const char* key, FieldSpec faulty) {
  int32_t type = RegisterType(key);
  RegisterField(type, {"first", 24});
  RegisterField(type, faulty);
  return MakeHolder(type, {Named("first"), Named("second")});
}

TEST(ReflectedFields, FieldsPassedOverAndFieldsRefused) {
  struct Case {
    const char* key;
    FieldSpec field;
    std::string error;
    Trace lines;
  };
  const Case cases[] = {
      {"test.visit.IgnoredWithoutGetter", {"skipped", 40, kTVMFFIFieldFlagBitMaskSEqHashIgnore, nullptr}, "", {}},
      {"test.visit.NoGetter", {"second", 40, 0, nullptr},
       "RuntimeError: native visitor: reflected field `second` has no getter",
       {"[native structural visit] object `test.visit.NoGetter`"}},
      {"test.visit.NegativeOffset", {"second", -8},
       "RuntimeError: native visitor: reflected field `second` has an invalid offset",
       {"[native structural visit] object `test.visit.NegativeOffset`"}},
      {"test.visit.OffsetBeyondObject", {"second", sizeof(Holder) - 8},
       "RuntimeError: native visitor: reflected field `second` has an invalid offset",
       {"[native structural visit] object `test.visit.OffsetBeyondObject`"}},
      {"test.visit.FailingGetter", {"second", 40, 0, &FailingGetter}, "ValueError: cannot read",
       {"[native structural visit] field `second`",
        "[native structural visit] object `test.visit.FailingGetter`"}},
      {"test.visit.QuietGetter", {"second", 40, 0, &QuietlyFailingGetter},
       "RuntimeError: native visitor: reflected field `second` getter failed without raising an error",
       {"[native structural visit] field `second`",
        "[native structural visit] object `test.visit.QuietGetter`"}},
  };
  for (const Case& c : cases) {
    Trace trace;
    Any root = FaultyHolder(c.key, c.field);
    try {
      structural_walk(Ref(root), TraceWalker{&trace}, false);
      EXPECT_EQ(c.error, "") << c.key;
    } catch (const tvm_ffi::Error& e) {
      EXPECT_EQ(e.kind() + ": " + e.message(), c.error) << c.key;
      EXPECT_EQ(ContextLines(e), c.lines) << c.key;
    }
    // The healthy field before the faulty one was visited either way.
    EXPECT_EQ(trace, (Trace{c.key, "ir.Var", "ir.PrimType"})) << c.key;
  }
}

// Descends everywhere without looking at what it meets.
struct Descend {
  WalkDecision dispatch_walk(AnyView, uint32_t) { return WalkDecision::descend(); }
};

TEST(ReflectedFields, UnknownTypeIndex) {
  constexpr int32_t kUnknown = 100000;
  Any stranger = MakeHolder(kUnknown);
  // A value of no registered kind, written as a host that checks no field
  // type would.
  Any root = tvm_test::Evaluate(tvm_test::IntImm("int32", 0));
  tvm_test::SetFieldUnchecked(root, "value", stranger);
  try {
    structural_walk(Ref(root), Descend{}, false);
    ADD_FAILURE() << "no error";
  } catch (const tvm_ffi::Error& e) {
    EXPECT_EQ(e.message(), "native visitor: unregistered type index 100000");
    EXPECT_EQ(ContextLines(e),
              (Trace{"[native structural visit] object `<type_index 100000>`",
                     "[native structural visit] field `value`",
                     "[native structural visit] object `vura.Evaluate`"}));
  }
  EXPECT_EQ(tvm_ffi::extra::type_key_of(-1), "<type_index -1>");
}

}  // namespace
}  // namespace reflected_fields_test
}  // namespace visit_test
