// A memo never changes an answer: every pass export, loaded with dlopen and
// called as a host calls it, answers the same as the library built with
// every memo off (support/memos_off.cc), on small programs drawn from fixed
// seeds: loops over literal and symbolic ranges, branches on their
// variables and on parameters, bindings and assertions, and index objects
// and statements shared by several parents in several scopes, as the memos
// of shared nodes, of folded indices and of the facts a scope taught meet
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frontend_host.h"
#include "shared_inputs.h"
#include "talvex_testhost/build.h"

namespace memos_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;
namespace si = e2e::shared_inputs;

constexpr int kPrograms = 300;
constexpr int kNodeBudget = 180;  // each program holds fewer nodes than 200

// Loaded after the test host, as the product is.
const e2e::LoadedLibrary& WithoutMemos() {
  e2e::FrontendWithTestHost();
  static const e2e::LoadedLibrary library(TALVEX_FRONTEND_MEMOS_OFF_LIBRARY);
  return library;
}

Any I32(int64_t v) { return build::IntImm("int32", v); }
Any Op(const char* key, const Any& a, const Any& b) { return build::Binary(key, a, b); }

// One program: the parameters n and m, a buffer A of 64 floats, and a body
// whose stores index A through objects that several of them share.
class Program {
 public:
  explicit Program(uint32_t seed) : rng_(seed) {
    scopes_.push_back(Scope{{n_, m_}, {}, {}});
  }

  Any Func() {
    Any body = Statement(3);
    Any tx = build::Var("tx", "int32");
    Any iter = build::Node("vura.IterVar", {{"dom", build::Node("ir.Range", {{"min", I32(0)}, {"extent", I32(32)}})},
                                            {"var", tx},
                                            {"iter_type", Any::Int(1)},
                                            {"thread_tag", Any::Str("threadIdx.x")}});
    if (Chance(2)) {
      body = build::Node("vura.AttrStmt",
                         {{"node", iter}, {"attr_key", Any::Str("thread_extent")}, {"value", I32(32)}, {"body", body}});
    }
    Any func = build::PrimFunc({n_, m_, a_}, body);
    Any target = ffi_host::CallGlobal("target.Target", {Any::Str("cuda")});
    build::SetField(func, "attrs", build::Node("ir.DictAttrs", {{"dict", build::Map({{Any::Str("target"), target}})}}));
    return func;
  }

 private:
  // What a scope offers: the variables in scope, the index objects made
  // in it (shared by later stores) and the statements made in it (met
  // again elsewhere in it).
  struct Scope {
    std::vector<Any> vars;
    std::vector<Any> indices;
    std::vector<Any> statements;
  };

  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool Chance(int one_in) { return Below(one_in) == 0; }
  bool Spend(int nodes) {
    budget_ -= nodes;
    return budget_ > 0;
  }

  // Any variable in scope, the innermost ones more often.
  Any Variable() {
    std::vector<Any> vars;
    for (const Scope& scope : scopes_) vars.insert(vars.end(), scope.vars.begin(), scope.vars.end());
    const int count = static_cast<int>(vars.size());
    const int at = Chance(2) ? count - 1 - Below(std::min(count, 3)) : Below(count);
    return vars[static_cast<size_t>(at)];
  }

  Any Expression(int depth) {
    Spend(1);
    if (depth == 0 || budget_ <= 0 || Chance(3)) return Chance(3) ? I32(Below(8)) : Variable();
    switch (Below(9)) {
      case 0: return Op("prim.Add", Expression(depth - 1), Expression(depth - 1));
      case 1: return Op("prim.Sub", Expression(depth - 1), I32(1 + Below(3)));
      case 2: return Op("prim.Mul", Expression(depth - 1), I32(1 + Below(4)));
      case 3: return Op("prim.Max", Expression(depth - 1), I32(Below(3)));
      case 4: return Op("prim.Min", Expression(depth - 1), I32(4 + Below(8)));
      case 5: return Op("prim.FloorDiv", Expression(depth - 1), I32(2 + Below(3)));
      case 6: return Op("prim.FloorMod", Expression(depth - 1), I32(2 + Below(7)));
      case 7: return Op("prim.Sub", Op("prim.Max", Variable(), I32(1)), I32(1));
      default:
        return build::Node("prim.Select", {{"ty", build::PrimType("int32")},
                                           {"condition", Condition()},
                                           {"true_value", Expression(depth - 1)},
                                           {"false_value", Expression(depth - 1)}});
    }
  }

  Any Condition() {
    static const char* const kComparisons[] = {"prim.LT", "prim.LE", "prim.GT", "prim.GE", "prim.EQ", "prim.NE"};
    Spend(1);
    return Op(kComparisons[Below(6)], Expression(1), Expression(1));
  }

  // An index object of the scopes in force: one made before more often than
  // not, so that several stores share it.
  Any Index() {
    for (size_t level = scopes_.size(); level-- > 0;) {
      std::vector<Any>& pool = scopes_[level].indices;
      if (!pool.empty() && Below(3) != 0) return pool[static_cast<size_t>(Below(static_cast<int>(pool.size())))];
    }
    Any index = Expression(2);
    scopes_.back().indices.push_back(index);
    return index;
  }

  Any Store() {
    Spend(3);
    Any value = Chance(2) ? build::FloatImm("float32", Below(4)) : build::TensorLoad(a_, {Index()});
    return build::BufferStore(a_, value, {Index()});
  }

  Any Loop(int depth) {
    Any var = build::Var("i" + std::to_string(loops_++), "int32");
    Any min = Chance(3) ? n_ : I32(Below(2));
    const Any extents[] = {I32(1 + Below(4)), n_, m_, Op("prim.Add", n_, I32(1))};
    Any extent = extents[Below(4)];
    scopes_.push_back(Scope{{var}, {}, {}});
    Any body = Statement(depth - 1);
    scopes_.pop_back();
    return build::For(var, min, extent, body);
  }

  Any Sequence(int depth) {
    std::vector<Any> stmts;
    const int count = 2 + Below(2);
    scopes_.push_back(Scope{{}, {}, {}});
    for (int k = 0; k < count; ++k) {
      if (k + 1 < count && Chance(4)) {
        Any x = build::Var("x" + std::to_string(binds_++), "int32");
        stmts.push_back(build::Bind(x, Expression(2)));
        scopes_.back().vars.push_back(x);
      } else if (k + 1 < count && Chance(6)) {
        stmts.push_back(build::Node("vura.AssertStmt", {{"condition", Condition()},
                                                         {"error_kind", build::StringImm("RuntimeError")},
                                                         {"message_parts", build::Array({build::StringImm("no")})}}));
      } else {
        stmts.push_back(Statement(depth - 1));
      }
    }
    scopes_.pop_back();
    return build::Seq(stmts);
  }

  Any Statement(int depth) {
    Spend(1);
    const std::vector<Any>& made = scopes_.back().statements;
    if (!made.empty() && Chance(4)) return made[static_cast<size_t>(Below(static_cast<int>(made.size())))];
    Any stmt;
    if (depth <= 0 || budget_ <= 0) {
      stmt = Store();
    } else {
      switch (Below(4)) {
        case 0: stmt = Loop(depth); break;
        case 1: stmt = build::IfThenElse(Condition(), Statement(depth - 1), Chance(2) ? Statement(depth - 1) : Any()); break;
        case 2: stmt = Sequence(depth); break;
        default: stmt = Store(); break;
      }
    }
    scopes_.back().statements.push_back(stmt);  // the scopes below it have ended
    return stmt;
  }

  std::mt19937 rng_;
  int budget_ = kNodeBudget;
  int loops_ = 0, binds_ = 0;
  Any n_ = build::Var("n", "int32");
  Any m_ = build::Var("m", "int32");
  Any a_ = build::BufferVar("A", "float32", {I32(64)}, "global");
  std::vector<Scope> scopes_;
};

// Whether an answer is a pass's node net refusing the call: work made again
// where a memo answers counts against the net.
bool NetRefusal(const si::Answer& answer) {
  return !answer.ok && answer.error.find(" nodes built, more than the ") != std::string::npos;
}

class Memos : public testing::TestWithParam<const si::PassRow*> {};

TEST_P(Memos, AnswerAsWithoutThem) {
  const si::PassRow& row = *GetParam();
  int compared = 0;
  for (int seed = 0; seed < kPrograms; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Any input = si::RowInput(row, Program(static_cast<uint32_t>(seed)).Func());
    const si::Answer with = si::Run(row, input);
    const si::Answer without = si::Run(row, input, WithoutMemos());
    if (NetRefusal(with) || NetRefusal(without)) continue;
    ++compared;
    ASSERT_EQ(with.ok, without.ok) << (with.ok ? without.error : with.error);
    if (!with.ok) {
      ASSERT_EQ(with.error, without.error);
      continue;
    }
    ASSERT_TRUE(ffi_host::CallGlobal("ffi.StructuralEqual", {with.value, without.value, Any::Bool(true), Any::Bool(false)})
                    .as_bool())
        << ffi_host::CallGlobal("ffi.ReprPrint", {with.value}).as_str() << "\n  without memos:\n"
        << ffi_host::CallGlobal("ffi.ReprPrint", {without.value}).as_str();
  }
  EXPECT_GT(compared, kPrograms / 2);
}

std::vector<const si::PassRow*> Rows() {
  std::vector<const si::PassRow*> rows;
  for (const si::PassRow& row : si::PassRows()) rows.push_back(&row);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryPass, Memos, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<const si::PassRow*>& info) {
                           return std::string(info.param->export_name);
                         });

}  // namespace
}  // namespace memos_e2e_test
