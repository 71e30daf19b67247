// Loop unrolling ("vura.UnrollLoop"). Loops are decided from the innermost
// outwards: a loop's children are rewritten first, so the counters its
// decision reads describe its body. A loop with a constant trip count
// unrolls automatically when its trip count times the stores and
// evaluations counted in its body fits the step budget, or its trip count
// the extent budget, with few enough unrolled loops nested in it; loops
// already marked unrolled always unroll. An unrolled loop becomes copies of
// its body with the loop variable replaced by min + i * step, or is only
// marked unrolled. Loops bound to threads are never unrolled. Whenever
// anything changed, the body is converted to SSA form, since the copies
// repeat the body's definitions.
//
// No statement is ever copied more than kMaxUnrolledCopies times: a loop
// whose expansion would copy its body's statements more often than that (its
// trip count times the copies the loops expanded inside it already made)
// stays a loop, as a loop not unrolled. Without this, a loop of a billion
// iterations whose body counts no statement would expand under the default
// budget into a billion copies.
//
// Nor is a loop expanded into more than kMaxUnrolledNodes expressions and
// statements: a loop of two or more trips whose copies times its body's
// expressions and statements would pass that stays a loop, as past the copy
// bound. A body is counted by tvm_ffi::extra::count_occurrences after the loops
// inside it are rewritten: its distinct expressions and statements (a shared
// node once, as a copy rebuilds it once), those in the types of the
// variables it names once each (a buffer whose shape reads the loop
// variable is rebuilt in each copy), literals aside, and each loop expanded
// inside it as all its copies, so that the bound holds for a nest. Each
// expanded loop keeps the count of what it became and is not entered
// again, so no node is counted by more than the innermost loop copying it.
//
// And the copies of all the call's loops hold no more than the call's
// allowance, support::bounds::kUnrolledNodes (a floor and an amount for
// each reference the function holds): each loop expanded, of one trip or
// more, spends what its copies hold, in the order the loops are decided, and
// a loop whose copies would pass what is left stays a loop, as past the
// bounds; the loops decided after it are decided against what is left. The
// function is measured only once the copies pass the floor. What a loop
// spends is granted to the call's node net before the copies are made
// (kUnrolledNodeWork for each expression and statement, and
// kUnrolledDefinitionWork for each definition the conversion to SSA form
// defines again), so that the net never stops what the allowance admits.
//
//   AttrStmt     the pragmas "pragma_unroll_explicit" and
//                "pragma_auto_unroll_max_step" set an option for their body
//                and disappear
//   For          the decision and the expansion
//   TensorLoad   records the variables indexing "local"/"warp" buffers
//   BufferStore  counts one statement; records like a load
//   Evaluate     counts one statement
//   SeqStmt      each item counted on its own, then summed
#include "passes/ssa/unroll_loop.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "ffi/map.h"
#include "passes/defaults/identity_map.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/substitute.h"
#include "passes/defaults/walk_once.h"
#include "extra/occurrences.h"
#include "passes/ssa/convert_ssa.h"
#include "support/bounds.h"
#include "support/checked_int.h"
#include "tvm/analysis/analyzer.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/node_net.h"
#include "tvm/ir/reflection.h"
#include "tvm/prim/binary.h"
#include "tvm/transform/kinds.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_nodes.h"
#include "support/memo_switch.h"
#include "tvm/vura/loops.h"
#include "tvm/vura/stmt_nodes.h"

namespace passes::ssa {
namespace {

namespace ir = tvm::ir;
namespace vura = tvm::vura;
using tvm::transform::utils::int_value;
using tvm_ffi::Any;
using tvm_ffi::AnyView;

using support::bounds::kMaxUnrolledCopies;
using support::bounds::kMaxUnrolledNodes;

constexpr int64_t kMaxTripCount = std::numeric_limits<int32_t>::max();

using support::checked::saturating_add;
using support::checked::saturating_mul;

// What copies hold: their expressions and statements, and the definitions
// among them (which the conversion to SSA form defines again in each copy).
struct Held {
  uint64_t nodes = 0;
  uint64_t definitions = 0;

  void add(const Held& other) {
    nodes = saturating_add(nodes, other.nodes);
    definitions = saturating_add(definitions, other.definitions);
  }
  Held times(int64_t copies) const {
    const auto n = static_cast<uint64_t>(copies);
    return {saturating_mul(nodes, n), saturating_mul(definitions, n)};
  }
  // The nodes the node net is granted for making and converting these.
  uint64_t work() const {
    return saturating_add(
        saturating_mul(nodes, support::bounds::kUnrolledNodeWork),
        saturating_mul(definitions, support::bounds::kUnrolledDefinitionWork));
  }
};

// What a copy only names: literals, spans and operators. A variable is
// entered once, for the expressions in its type (a buffer whose shape reads
// the loop variable is rebuilt in each copy).
bool is_named_only(int32_t type_index) {
  using ir::Kind;
  return ir::is_kind(type_index, Kind::IntImm) || ir::is_kind(type_index, Kind::FloatImm) ||
         ir::is_kind(type_index, Kind::StringImm) || ir::is_kind(type_index, Kind::Span) ||
         ir::is_kind(type_index, Kind::Op);
}
bool is_variable(int32_t type_index) { return ir::is_kind(type_index, ir::Kind::Var); }

bool is_definition(int32_t type_index) {
  using ir::Kind;
  return ir::is_kind(type_index, Kind::Bind) || ir::is_kind(type_index, Kind::For) ||
         ir::is_kind(type_index, Kind::Let) || ir::is_kind(type_index, Kind::AllocBuffer) ||
         ir::is_kind(type_index, Kind::DeclBuffer);
}

bool is_local_or_warp(const vura::BufferVar& buffer) {
  std::string_view scope = buffer.ty_in_place().scope.view();
  return scope.starts_with("local") || scope.starts_with("warp");
}

// The literal `value` of `type` (an integer type), reduced to its width:
// two's complement, sign-extended for signed types. Built unchecked.
ir::Expr wrapped_literal(const ir::Type& type, int64_t value) {
  const tvm_ffi::DataType dtype = tvm::ir::PrimType::unchecked(type)->dtype;
  const int bits = dtype.bits();
  if (bits > 0 && bits < 64) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    uint64_t low = static_cast<uint64_t>(value) & mask;
    if (dtype.code() == kDLInt && (low >> (bits - 1)) != 0) low |= ~mask;
    value = static_cast<int64_t>(low);
  }
  return ir::make_node<ir::IntImm>(ir::OptionalRef<ir::Span>(), ir::Type(type), Any(value));
}

class LoopUnroller : public frame::Mutator {
 public:
  // `input`, the call's function, outlives the unroller.
  LoopUnroller(const UnrollOptions& options, AnyView input) : Mutator(kType), options_(options), input_(input) {}
  static const frame::MutatorType kType;

  vura::Stmt mutate_attribute(vura::AttrStmt attr, uint32_t kind);
  vura::Stmt mutate_loop(vura::For loop, uint32_t kind);
  ir::Expr mutate_load(ir::TensorLoad load);
  vura::Stmt mutate_store(vura::BufferStore store, uint32_t kind);
  vura::Stmt mutate_evaluate(vura::Evaluate evaluate, uint32_t kind);
  vura::Stmt mutate_sequence(vura::SeqStmt seq, uint32_t kind);

  bool changed() const { return changed_; }

 private:
  // The loop's trip count for this pass: a constant extent (divided by a
  // constant positive step, rounded up) that fits 32 bits, else -1.
  int64_t trip_count(const vura::For& loop);
  bool decides_unrolled(const vura::For& loop, int64_t trips);
  // Whether expanding a loop of `trips` iterations here would copy some
  // statement more than kMaxUnrolledCopies times.
  bool exceeds_copy_bound(int64_t trips) const;
  // Spends `copies` from the call's allowance when they fit what is left.
  bool spend(uint64_t copies);
  vura::Stmt expand(const vura::For& loop, int64_t trips);
  // What `body` (a loop's rewritten body) holds, each loop counted inside
  // it since `mark` taken at its kept count; those counts are dropped, the
  // body's count standing for them from now on.
  Held body_held(const vura::Stmt& body, size_t mark);
  // Keeps `count` as what `stmt` holds, until an enclosing count.
  void keep_count(const vura::Stmt& stmt, Held count);
  // Adds what a shared item met again counted, merged into the entries
  // since the innermost mark that name the same statement.
  void add_counts(const std::vector<std::pair<vura::Stmt, Held>>& counts);
  // Drops the entries from `mark` on.
  void drop_counts(size_t mark);
  // Makes `mark` the innermost mark while it lives.
  struct InnermostMark {
    LoopUnroller& self;
    size_t outer;
    InnermostMark(LoopUnroller& unroller, size_t mark) : self(unroller), outer(unroller.floor_) {
      self.floor_ = mark;
    }
    InnermostMark(const InnermostMark&) = delete;
    InnermostMark& operator=(const InnermostMark&) = delete;
    ~InnermostMark() { self.floor_ = outer; }
  };
  void record_index_variables(const tvm_ffi::Array& indices);
  tvm::analysis::Analyzer& analyzer();
  // The analyzer's simplification of `expr`, asked once for each object:
  // the analyzer is told no fact, so its answer cannot differ (a loop met
  // again along another path, its extent the same object).
  ir::PrimExpr simplified(const ir::PrimExpr& expr);
  // Counts a shared statement met again and rewritten again (its answer
  // reads the counters it is met with) into the node net, as a walk again.
  void count_rewritten_again(AnyView stmt);

  UnrollOptions options_;
  AnyView input_;
  uint64_t spent_ = 0;                // of support::bounds::kUnrolledNodes
  std::optional<uint64_t> allowance_;  // measured once the spending passes the floor
  std::optional<tvm::analysis::Analyzer> analyzer_;
  defaults::IdentityMap<ir::PrimExpr> simplified_;
  // The shared statements rewritten so far, each with its walk's size up to
  // the shared nodes below it (measured at its second meeting; 0 before).
  defaults::IdentityMap<uint64_t> met_shared_;
  defaults::IdentitySet index_variables_;  // indexing "local"/"warp" buffers
  int64_t normal_depth_ = 0;  // levels of loops not unrolled
  int64_t unroll_depth_ = 0;  // levels of unrolled loops
  int64_t step_count_ = 0;    // stores and evaluations, times unrolled trip counts
  int64_t copy_factor_ = 1;   // the copies the expanded loops inside made of a statement
  bool changed_ = false;
  // The loops counted and not yet inside a counted body, in the order
  // they were rewritten, with what each became.
  std::vector<std::pair<vura::Stmt, Held>> counted_;
  // Where an entry of `counted_` for a statement stands, and the mark of
  // the innermost loop or sequence item being rewritten: an entry from
  // there on is in every range a mark opened, so a shared item's counts met
  // again are added to it instead of repeated (a statement shared along
  // 2^k paths keeps one entry, not 2^k).
  defaults::IdentityMap<size_t> counted_at_;
  size_t floor_ = 0;
  // What an item of a sequence that is met again along another path
  // became, and what its rewrite added to the counters (reset for every
  // item) and to the counted loops: under the same pragma options the item
  // is not rewritten again. Kept here rather than in the frame's memo: a
  // meeting again adds what the rewrite counted once more, and the answer
  // holds under the options, not under the version of the type's memo
  // (whose expressions' answers hold for the whole run).
  struct SharedItem {
    vura::Stmt rewritten;
    int64_t steps, normal_depth, unroll_depth, copy_factor;
    std::vector<std::pair<vura::Stmt, Held>> counted;
    bool explicit_unroll;
    int32_t auto_max_step;
    size_t index_variables;  // recorded when it was made: a loop's decision reads them
  };
  defaults::IdentityMap<SharedItem> shared_items_;
  vura::Stmt rewrite_item(const vura::Stmt& item, uint32_t kind);
  // What a shared statement with no loop under it became and the steps it
  // counted: neither depends on the counters it was met with, so it is not
  // rewritten again (a branch whose arms are one statement, many levels
  // deep, would be rewritten once per path). Kept here for the same reasons
  // as the items: a meeting again adds its steps, and what makes it hold is
  // that no loop was met while it was made.
  struct LoopFree {
    vura::Stmt rewritten;
    int64_t steps;
  };
  defaults::IdentityMap<LoopFree> loop_free_;
  uint64_t loops_met_ = 0;  // loops entered so far

 public:
  frame::MutateResult rewrite_statement(AnyView value, uint32_t kind);

  // Lets go of the counted statements, so that none looks shared to the
  // conversion to SSA form.
  void forget_counts() {
    counted_.clear();
    counted_at_.clear();
    shared_items_.clear();
    loop_free_.clear();
    simplified_.clear();
    met_shared_.clear();
  }
};

tvm::analysis::Analyzer& LoopUnroller::analyzer() {
  if (!analyzer_) analyzer_ = tvm::analysis::Analyzer::new_();
  return *analyzer_;
}

ir::PrimExpr LoopUnroller::simplified(const ir::PrimExpr& expr) {
  if (const ir::PrimExpr* known = simplified_.find(expr); known != nullptr && support::memos_on()) return *known;
  ir::PrimExpr answer = analyzer().simplify(expr);
  simplified_.set(expr, answer);
  return answer;
}

void LoopUnroller::count_rewritten_again(AnyView stmt) {
  if (!defaults::is_shared(stmt)) return;
  auto [size, first] = met_shared_.try_emplace(stmt.as<tvm_ffi::ObjectRef>(), 0);
  if (first) return;
  if (*size == 0) *size = saturating_add(1, tvm_ffi::extra::unshared_size(stmt));
  frame::count_kept_meeting(*size - 1);
}

// Sets one option for the pragma's body, then removes the pragma.
vura::Stmt LoopUnroller::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  const std::string_view key = attr->attr_key.view();
  const bool explicit_pragma = key == "pragma_unroll_explicit";
  if (!explicit_pragma && key != "pragma_auto_unroll_max_step") {
    auto value = frame::mutate_to<ir::Expr>(*this, AnyView(attr->value), kind);
    auto body = frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
    if (value.same_as(attr->value) && body.same_as(attr->body)) return attr;
    return vura::AttrStmt::copy_with(attr, attr->node, attr->attr_key, std::move(value),
                                     std::move(body));
  }
  std::optional<int64_t> literal = int_value(attr->value);
  if (!literal) throw tvm_ffi::Error("ValueError", std::string(key) + " must be an integer literal");
  const UnrollOptions saved = options_;
  if (explicit_pragma) {
    options_.explicit_unroll = *literal != 0;
  } else {
    options_.auto_max_step = static_cast<int32_t>(static_cast<uint32_t>(*literal));
  }
  auto body = frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
  options_ = saved;
  changed_ = true;
  return body;
}

int64_t LoopUnroller::trip_count(const vura::For& loop) {
  std::optional<int64_t> extent = int_value(simplified(loop->extent));
  if (!extent || *extent < std::numeric_limits<int32_t>::min() || *extent > kMaxTripCount) return -1;
  std::optional<ir::PrimExpr> step = loop->step.value();
  if (!step || *extent <= 0) return *extent;
  std::optional<int64_t> stride = int_value(simplified(*step));
  if (!stride || *stride <= 0) return -1;
  return *extent / *stride + (*extent % *stride != 0 ? 1 : 0);
}

bool LoopUnroller::decides_unrolled(const vura::For& loop, int64_t trips) {
  const bool marked = loop->kind == vura::UNROLLED;
  bool automatic;
  if (trips < 0 || loop->kind != vura::SERIAL || normal_depth_ != 0) {
    if (marked) {
      if (trips < 0) throw tvm_ffi::Error("ValueError", "cannot unroll a loop with a non-constant extent");
      if (trips == 0) return true;
      automatic = true;
    } else if (trips > 0) {
      automatic = false;
    } else {
      return false;
    }
  } else if (unroll_depth_ > options_.auto_max_depth) {
    if (trips == 0) return false;
    automatic = false;
  } else {
    automatic = saturating_mul(step_count_, trips) <= options_.auto_max_step ||
                trips <= options_.auto_max_extent;
    if (trips == 0) return automatic;
  }
  if (options_.unroll_local_access && index_variables_.contains(loop->loop_var)) return true;
  return automatic;
}

vura::Stmt LoopUnroller::mutate_loop(vura::For loop, uint32_t kind) {
  count_rewritten_again(AnyView(loop));
  ++loops_met_;
  const size_t mark = counted_.size();
  const InnermostMark innermost(*this, mark);
  auto min = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->min), kind);
  auto extent = frame::mutate_to<ir::PrimExpr>(*this, AnyView(loop->extent), kind);
  ir::OptionalRef<ir::PrimExpr> step = loop->step;
  if (step) step = frame::mutate_to<ir::PrimExpr>(*this, AnyView(step.ref()), kind);
  auto body = frame::mutate_to<vura::Stmt>(*this, AnyView(loop->body), kind);
  loop = vura::For::rebuilt(loop, std::move(min), std::move(extent), std::move(step),
                            std::move(body));
  if (loop->thread_binding || loop->kind == vura::THREAD_BINDING) {
    ++normal_depth_;
    return loop;
  }
  const int64_t trips = trip_count(loop);
  const bool expands_trivially = trips >= 0 && trips <= 1 && options_.auto_max_extent == 1;
  const bool unrolled = decides_unrolled(loop, trips);
  // A body is counted only where it is to be copied: what a loop left a
  // loop holds is counted by the loop that copies it, if any.
  const bool copied = trips > 0 && (expands_trivially || (unrolled && options_.explicit_unroll &&
                                                         !exceeds_copy_bound(trips)));
  Held copy;  // what one copy holds
  bool over_bound = false;
  if (copied) {
    copy = body_held(loop->body, mark);
    const Held held = copy.times(trips);
    over_bound = (trips > 1 && held.nodes > kMaxUnrolledNodes) || !spend(held.nodes);
    if (over_bound) {
      keep_count(loop->body, copy);  // counted once, for the loops around
    } else {
      ir::NodeNet::grant(held.work());
    }
  }
  auto expanded = [&] {
    vura::Stmt copies = expand(loop, trips);
    if (trips > 0) {
      Held held = copy.times(trips);
      held.add({1, 0});  // the sequence of the copies
      keep_count(copies, held);
    } else {  // the body is gone, and the loops counted in it
      drop_counts(mark);
    }
    return copies;
  };
  if (!unrolled || (options_.explicit_unroll && exceeds_copy_bound(trips)) || over_bound) {
    ++normal_depth_;
    if (!expands_trivially || over_bound) return loop;
    changed_ = true;
    return expanded();
  }
  ++unroll_depth_;
  step_count_ = saturating_mul(step_count_, trips);
  if (options_.explicit_unroll || expands_trivially) {
    changed_ = true;
    copy_factor_ = saturating_mul(copy_factor_, std::max<int64_t>(trips, 1));
    return expanded();
  }
  if (loop->kind == vura::UNROLLED) return loop;
  changed_ = true;
  return ir::make_node<vura::For>(loop->span, loop->loop_var, loop->min, loop->extent,
                                  int32_t{vura::UNROLLED}, loop->body, loop->thread_binding,
                                  loop->annotations, loop->step);
}

// The allowance is measured on the call's function, once and only when the
// copies pass its floor.
bool LoopUnroller::spend(uint64_t copies) {
  const uint64_t total = saturating_add(spent_, copies);
  if (total > support::bounds::kUnrolledNodes.floor && !allowance_) {
    tvm_ffi::extra::OccurrenceCount size = tvm_ffi::extra::every_object_measure();
    tvm_ffi::extra::count_occurrences(size, input_);
    allowance_ = support::bounds::kUnrolledNodes.limit({size.references});
  }
  if (total > allowance_.value_or(support::bounds::kUnrolledNodes.floor)) return false;
  spent_ = total;
  return true;
}

// The loops counted inside enter the walk's map of shared nodes with no
// occurrences (an entry holds a reference, so the walk takes them as
// shared, adds the entry and does not enter them); their own counts are
// added instead.
Held LoopUnroller::body_held(const vura::Stmt& body, size_t mark) {
  tvm_ffi::extra::OccurrenceCount count(&tvm_ffi::extra::counted_occurrence_kind, &is_named_only);
  count.detached = &is_variable;
  count.marked = &is_definition;
  Held held;
  for (size_t i = mark; i < counted_.size(); ++i) {
    count.counts.set(static_cast<const tvm_ffi::ObjectRef&>(counted_[i].first).get(), 0);
    held.add(counted_[i].second);
  }
  drop_counts(mark);
  tvm_ffi::extra::count_occurrences(count, AnyView(body));
  held.add({count.distinct, count.marked_distinct});
  return held;
}

void LoopUnroller::keep_count(const vura::Stmt& stmt, Held count) {
  counted_at_.set(stmt, counted_.size());
  counted_.emplace_back(stmt, count);
}

void LoopUnroller::add_counts(const std::vector<std::pair<vura::Stmt, Held>>& counts) {
  for (const auto& [stmt, count] : counts) {
    if (const size_t* at = counted_at_.find(stmt); at != nullptr && *at >= floor_ && *at < counted_.size() &&
                                                   counted_[*at].first.same_as(stmt)) {
      counted_[*at].second.add(count);
      continue;
    }
    keep_count(stmt, count);
  }
}

void LoopUnroller::drop_counts(size_t mark) {
  for (size_t i = mark; i < counted_.size(); ++i) {
    if (const size_t* at = counted_at_.find(counted_[i].first); at != nullptr && *at == i) {
      counted_at_.erase(counted_[i].first);
    }
  }
  counted_.erase(counted_.begin() + static_cast<std::ptrdiff_t>(mark), counted_.end());
}

bool LoopUnroller::exceeds_copy_bound(int64_t trips) const {
  return saturating_mul(copy_factor_, trips) > kMaxUnrolledCopies;
}

// One copy of the body per iteration, the loop variable replaced by
// min + i * step: a literal when the minimum is one, else an addition.
vura::Stmt LoopUnroller::expand(const vura::For& loop, int64_t trips) {
  if (trips == 0) return vura::Evaluate::from_i64(0);
  const ir::Var& var = loop->loop_var;
  if (!tvm_ffi::TypeTraits<ir::PrimVar>::check_any_strict(AnyView(var))) {
    throw tvm_ffi::Error("RuntimeError", "TypedVar type invariant was violated");
  }
  const int64_t stride = loop->step ? *int_value(simplified(*loop->step.value())) : 1;
  const std::optional<int64_t> min_literal = int_value(loop->min);
  std::vector<vura::Stmt> copies;
  copies.reserve(static_cast<size_t>(trips));
  for (int64_t i = 0; i < trips; ++i) {
    const int64_t offset = i * stride;
    ir::Expr value = loop->min;
    if (i == 0) {
      value = loop->min;
    } else if (!min_literal) {
      value = tvm::prim::Add::with_span(loop->min, wrapped_literal(var->ty, offset), std::nullopt);
    } else if (*min_literal == 0) {
      value = wrapped_literal(var->ty, offset);
    } else {
      value = wrapped_literal(loop->min->ty, *min_literal + offset);
    }
    defaults::VarReplacements replacements;
    replacements.set(var, std::move(value));
    copies.push_back(tvm_ffi::convert<vura::Stmt>(
        defaults::substitute_vars(Any(loop->body), replacements).view()));
  }
  return vura::Stmt::sequence_with_span(std::move(copies), std::nullopt);
}

void LoopUnroller::record_index_variables(const tvm_ffi::Array& indices) {
  for (AnyView index : indices) {
    defaults::walk_once(index, [&](AnyView value) {
      if (ir::is_kind(value.type_index(), ir::Kind::Var)) index_variables_.try_emplace(value.as<ir::Var>());
      return true;
    });
  }
}

ir::Expr LoopUnroller::mutate_load(ir::TensorLoad load) {
  if (options_.unroll_local_access) {
    auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
    if (is_local_or_warp(buffer)) record_index_variables(load->indices);
  }
  return load;
}

vura::Stmt LoopUnroller::mutate_store(vura::BufferStore store, uint32_t kind) {
  step_count_ = saturating_add(step_count_, 1);
  if (options_.unroll_local_access && is_local_or_warp(store->buffer)) {
    record_index_variables(store->indices);
  }
  auto value = frame::mutate_to<ir::PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<tvm_ffi::TypedArray<ir::PrimExpr>>(*this, AnyView(store->indices), kind);
  if (value.same_as(store->value) && defaults::array_same_as(indices, store->indices)) return store;
  return ir::make_node<vura::BufferStore>(store->span, store->buffer, std::move(value),
                                          std::move(indices));
}

vura::Stmt LoopUnroller::mutate_evaluate(vura::Evaluate evaluate, uint32_t kind) {
  step_count_ = saturating_add(step_count_, 1);
  auto value = frame::mutate_to<ir::Expr>(*this, AnyView(evaluate->value), kind);
  if (value.same_as(evaluate->value)) return evaluate;
  return vura::Evaluate::from_complete_fields(evaluate->span, std::move(value));
}

// Not flattened: an expanded loop stays one item, and so does Evaluate(0).
vura::Stmt LoopUnroller::mutate_sequence(vura::SeqStmt seq, uint32_t kind) {
  std::vector<vura::Stmt> items;
  bool changed = false;
  for (int64_t i = 0; i < seq->stmts.size(); ++i) {
    vura::Stmt item = seq->stmts[i];
    const int64_t steps = step_count_, normal = normal_depth_, unrolled = unroll_depth_;
    const int64_t copies = copy_factor_;
    step_count_ = normal_depth_ = unroll_depth_ = 0;
    copy_factor_ = 1;
    vura::Stmt rewritten = rewrite_item(item, kind);
    step_count_ = saturating_add(steps, step_count_);
    normal_depth_ = std::max(normal, normal_depth_);
    unroll_depth_ = std::max(unrolled, unroll_depth_);
    copy_factor_ = std::max(copies, copy_factor_);
    changed = changed || !rewritten.same_as(item);
    items.push_back(std::move(rewritten));
  }
  if (!changed) return seq;
  return ir::make_node<vura::SeqStmt>(seq->span, ir::typed_array(std::move(items)));
}

// An item of a sequence, its counters starting from none.
vura::Stmt LoopUnroller::rewrite_item(const vura::Stmt& item, uint32_t kind) {
  const bool shared_item = kind == 0 && defaults::is_shared(AnyView(item));
  if (shared_item) {
    const SharedItem* known = shared_items_.find(item);
    const bool holds = known && known->explicit_unroll == options_.explicit_unroll &&
                       known->auto_max_step == options_.auto_max_step &&
                       known->index_variables == index_variables_.size();
    if (holds && !support::memos_on()) frame::count_meeting_again(AnyView(item));
    if (holds && support::memos_on()) {
      frame::count_kept_meeting(known->counted.size());
      step_count_ = known->steps;
      normal_depth_ = known->normal_depth;
      unroll_depth_ = known->unroll_depth;
      copy_factor_ = known->copy_factor;
      add_counts(known->counted);
      return known->rewritten;
    }
  }
  const size_t mark = counted_.size();
  vura::Stmt rewritten = [&] {
    const InnermostMark innermost(*this, mark);
    return frame::mutate_to<vura::Stmt>(*this, AnyView(item), kind);
  }();
  if (shared_item) {
    shared_items_.set(item, SharedItem{rewritten, step_count_, normal_depth_, unroll_depth_, copy_factor_,
                                       {counted_.begin() + static_cast<std::ptrdiff_t>(mark), counted_.end()},
                                       options_.explicit_unroll, options_.auto_max_step, index_variables_.size()});
  }
  return rewritten;
}

frame::MutateResult LoopUnroller::rewrite_statement(AnyView value, uint32_t kind) {
  auto rewrite = [&] { return defaults::mutate_stmt_expr_default(*this, value, kind); };
  if (kind != 0 || !ir::is_kind(value.type_index(), ir::Kind::Stmt) || !defaults::is_shared(value)) {
    return rewrite();
  }
  const vura::Stmt stmt = tvm_ffi::convert<vura::Stmt>(value);
  const LoopFree* known = loop_free_.find(stmt);
  if (known == nullptr) count_rewritten_again(value);
  if (known != nullptr && !support::memos_on()) frame::count_meeting_again(value);
  if (known != nullptr && support::memos_on()) {
    frame::count_kept_meeting();
    step_count_ = saturating_add(step_count_, known->steps);
    if (known->rewritten.same_as(stmt)) return frame::MutateResult::unchanged();
    return frame::MutateResult::value(tvm_ffi::Any(known->rewritten));
  }
  const uint64_t loops = loops_met_;
  const int64_t steps = step_count_;
  frame::MutateResult result = rewrite();
  if (loops_met_ == loops && step_count_ < std::numeric_limits<int64_t>::max() &&
      (result.is_value() || result.is_unchanged())) {
    vura::Stmt rewritten = result.is_unchanged() ? stmt : tvm_ffi::convert<vura::Stmt>(result.view());
    loop_free_.set(stmt, LoopFree{std::move(rewritten), step_count_ - steps});
  }
  return result;
}

// Nothing in an expression changes here, and the variables a load records
// are recorded once: a shared expression is rewritten once (the memo's own
// calls, state free).
frame::MutateResult unroll_default(frame::Mutator& mutator, AnyView value, uint32_t kind) {
  auto& unroller = static_cast<LoopUnroller&>(mutator);
  if (!ir::is_kind(value.type_index(), ir::Kind::Expr)) return unroller.rewrite_statement(value, kind);
  return frame::memo_answer(mutator, value, kind,
                            [&] { return defaults::mutate_stmt_expr_default(mutator, value, kind); });
}

constexpr frame::Override kLoopUnrollerOverrides[] = {
    frame::exact<&LoopUnroller::mutate_attribute>, frame::exact<&LoopUnroller::mutate_loop>,
    frame::exact<&LoopUnroller::mutate_load>,      frame::exact<&LoopUnroller::mutate_store>,
    frame::exact<&LoopUnroller::mutate_evaluate>,  frame::exact<&LoopUnroller::mutate_sequence>,
};
const frame::MutatorType LoopUnroller::kType{kLoopUnrollerOverrides, &unroll_default, frame::ValueRewrite::kInRun,
                                             frame::Memo{frame::MemoUse::kOwnCalls}};

int32_t checked_i32_config(int64_t value, std::string_view field) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw tvm_ffi::Error("ValueError",
                         "vura.UnrollLoop " + std::string(field) + " does not fit the native i32 field");
  }
  return static_cast<int32_t>(value);
}

}  // namespace

UnrollOptions UnrollOptions::from_context(const tvm::transform::PassContext& context) {
  auto config = tvm::transform::config_object<tvm::transform::unroll_loop::UnrollLoopConfig>(
      context, "vura.UnrollLoop");
  if (!config) return {};
  auto field = [&](std::string_view name) { return tvm::transform::config_int(*config, name); };
  UnrollOptions options;
  options.auto_max_step = checked_i32_config(field("auto_max_step"), "auto_max_step");
  options.auto_max_depth = checked_i32_config(field("auto_max_depth"), "auto_max_depth");
  options.auto_max_extent = checked_i32_config(field("auto_max_extent"), "auto_max_extent");
  options.explicit_unroll = field("explicit_unroll") != 0;
  options.unroll_local_access = field("unroll_local_access") != 0;
  return options;
}

vura::stmt::PrimFunc unroll_loop_with_options(vura::stmt::PrimFunc func, const UnrollOptions& options) {
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  LoopUnroller unroller(options, AnyView(func));
  auto unrolled = tvm_ffi::convert<vura::Stmt>(frame::run(unroller, Any(body)).view());
  unroller.forget_counts();
  if (!unroller.changed() && unrolled.same_as(body)) return func;
  return tvm::transform::utils::with_prim_func_body(func, convert_ssa_stmt(std::move(unrolled)));
}

vura::stmt::PrimFunc unroll_loop_prim_func(vura::stmt::PrimFunc func) {
  return unroll_loop_with_options(std::move(func), UnrollOptions{});
}

tvm::transform::Pass unroll_loop() {
  return tvm::transform::create_prim_func_pass_with_module_context(
      "vura.UnrollLoop", 0, {}, false,
      [](vura::stmt::PrimFunc func, tvm::ir::IRModule, tvm::transform::PassContext context) {
        return unroll_loop_with_options(std::move(func), UnrollOptions::from_context(context));
      });
}

}  // namespace passes::ssa
