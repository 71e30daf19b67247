// The access hooks of buffer flattening and the facts they fold under.
// Stores, loads, masked accesses and "vura.buffer_data" are redirected to
// the flat buffer, their indices folded (always rebuilt). A loop, a thread
// extent or a reduction axis makes its variable known with its range while
// its scope is rewritten: to the analyzer (a literal range bound for the
// rest of the run, since it tells of the variable alone; any other as
// constraints left with the scope) and to the index simplifier, with the
// indices that read it. A
// branch condition that reads such a variable is a predicate of its branch
// (and its negation of the other branch): a constraint of the analyzer while
// the branch is rewritten, and handed to the index simplifier with the
// indices it bears on; branches on a constant condition are folded away.
#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/defaults/mutate.h"
#include "passes/defaults/walk_once.h"
#include "passes/frame/downcast.h"
#include "passes/storage/access_args.h"
#include "passes/storage/buffer_flattener.h"
#include "support/address_set.h"
#include "support/inplace_changes.h"
#include "support/memo_switch.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/host_call.h"
#include "tvm/ir/literal.h"
#include "tvm/ir/narrow.h"
#include "tvm/ir/node_net.h"
#include "tvm/ir/operands.h"
#include "tvm/prim/logical.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using ir::PrimExpr;
using tvm::transform::utils::int_value;
using tvm_ffi::AnyView;
using tvm_ffi::TypedArray;

// The negated condition is built as a new node and left unsimplified, so the negation of a literal
// condition reaches mutate_under as a Not around that literal.
ir::PrimExpr negation(const ir::PrimExpr& condition) {
  return PrimExpr::unchecked(tvm::prim::Not::with_span(condition, std::nullopt));
}

// Which branch a constant condition takes: 1 the first, 0 the second.
std::optional<int64_t> constant_condition(const ir::PrimExpr& condition) {
  // A literal other than 0 or 1 counts as not constant: for 2 the result is empty and the caller
  // keeps both branches. An empty `value` compares unequal to both numbers, so it falls through to
  // the same answer.
  std::optional<int64_t> value = int_value(condition);
  if (value == 1 || value == 0) return value;
  return std::nullopt;
}

// The buffer variable a masked access or "vura.buffer_data" names.
vura::BufferVar named_buffer(const ir::Expr& arg) {
  // The node kind is checked first so that an argument that is no variable at all is reported
  // against "ir.Var"; the conversion after it then deals with variables that are not of a buffer
  // type.
  if (!ir::is_kind(arg.type_index(), ir::Kind::Var))
    tvm_ffi::throw_conversion_error(AnyView(arg), "ir.Var");
  return tvm_ffi::convert<vura::BufferVar>(AnyView(arg));
}

}  // namespace

// ---------------------------------------------------------------- scopes
void IterRanges::push(ir::Var var, ir::Range range) {
  // The new entry's position is its index, taken before the entry is appended. With i at 0 and j
  // at 1, binding i again makes entry 2: `latest_` for i goes from 0 to 2, and entry 2 remembers 0
  // as the one it shadows.
  const auto index = static_cast<uint32_t>(entries_.size());
  auto [latest, added] = latest_.try_emplace(var, index);
  std::optional<uint32_t> shadowed;
  if (!added) shadowed = std::exchange(*latest, index);
  entries_.push_back(Entry{std::move(var), std::move(range), shadowed});
  // The counter only grows, so whatever was cached under an earlier value (the map of ranges_of,
  // the reads of shared nodes) no longer matches once a scope opens.
  ++scopes_changed_;
}

// Scopes end innermost first, which the shadowing needs: every `shadowed` index points below its
// own entry, so putting it back always names an entry that is still there.
void IterRanges::pop_to(size_t depth) {
  // One step covers however many scopes end here. When there is nothing to end the counter stays
  // put, and the caches built under it remain usable.
  if (entries_.size() > depth) ++scopes_changed_;
  while (entries_.size() > depth) {
    const Entry& entry = entries_.back();
    if (entry.shadowed) {
      *latest_.find(entry.var) = *entry.shadowed;
    } else {
      // `entry` refers into the vector, so the table must be updated before the entry is popped.
      latest_.erase(entry.var);
    }
    entries_.pop_back();
  }
}

// A variable is in scope while an entry names it, shadowed or not.
constexpr size_t kFewScopes = 8;
// Both ways give the same answer: a shadowed entry names a variable that also has a later entry,
// so it is in `latest_` as well. Up to eight entries are compared one by one, and nine or more go
// through the table.
bool IterRanges::in_scope(const TVMFFIObject* object) const noexcept {
  if (entries_.size() > kFewScopes) return latest_.find(object) != nullptr;
  for (const Entry& entry : entries_) {
    if (entry.var.ObjectRef::get() == object) return true;
  }
  return false;
}

// Each kept record owns one weak reference, taken in keep_read_of. The class cannot be copied, so
// no reference is dropped twice.
IterRanges::~IterRanges() {
  for (const ReadOfShared& kept : read_of_shared_) tvm_ffi::dec_weak_ref(kept.object);
}

// Answers from a record only if neither the scopes nor any object has changed since it was made.
// The pointer refers into `read_of_shared_` and holds until the next call that reorders or adds
// records, so the caller must use it up before then.
const IterRanges::ReadOfShared* IterRanges::read_of(const TVMFFIObject* object) const noexcept {
  if (!support::memos_on()) return nullptr;
  for (size_t i = read_of_shared_.size(); i-- > 0;) {
    if (read_of_shared_[i].object != object) continue;
    // keep_read_of leaves at most one record per object, so a stale match ends the search; the
    // record is replaced when the walk of that object finishes.
    if (read_of_shared_[i].at != scopes_changed_ || read_of_shared_[i].changes != support::inplace_changes()) {
      return nullptr;
    }
    const auto at = read_of_shared_.begin() + static_cast<ptrdiff_t>(i);
    // A hit moves to the back and the others keep their order. With records A, B, C and a hit on
    // A, the order becomes B, C, A, and B is the next to be evicted.
    std::rotate(at, at + 1, read_of_shared_.end());
    return &read_of_shared_.back();
  }
  return nullptr;
}

// Stores what a finished walk found under `object`, replacing its older record, or else evicting
// the front one when eight are held. Each record removed gives its weak reference back first.
void IterRanges::keep_read_of(const TVMFFIObject* object, uint64_t walked, std::span<const TVMFFIObject* const> vars) const {
  constexpr size_t kKept = 8;
  for (auto at = read_of_shared_.begin(); at != read_of_shared_.end(); ++at) {
    if (at->object == object) {
      tvm_ffi::dec_weak_ref(at->object);
      read_of_shared_.erase(at);
      break;
    }
  }
  if (read_of_shared_.size() == kKept) {
    tvm_ffi::dec_weak_ref(read_of_shared_.front().object);
    read_of_shared_.erase(read_of_shared_.begin());
  }
  auto* held = const_cast<TVMFFIObject*>(object);
  tvm_ffi::inc_weak_ref(held);
  ReadOfShared kept{held, scopes_changed_, support::inplace_changes(), walked, {}};
  // `vars` may repeat a variable, as the walk notes every meeting; the first meeting decides the
  // order. For i, j, i the record holds i, j.
  for (const TVMFFIObject* var : vars) {
    if (std::find(kept.vars.begin(), kept.vars.end(), var) == kept.vars.end()) kept.vars.push_back(var);
  }
  read_of_shared_.push_back(std::move(kept));
}

// The common expression kinds are walked through their operands in place,
// at every access: path by path while the walk is small (an index of a few
// dozen nodes), and past that each shared object once; other objects through
// the shared walk. Each object met counts into the pass's node net as that
// walk's do. Path by path, a shared node walked under the same scopes as
// before (an index every access shares) is answered from that walk: the
// variables it read, in the order met, and the objects it met, counted again.
std::vector<tvm_ffi::ObjectRef> IterRanges::read_by(AnyView value) const {
  std::vector<tvm_ffi::ObjectRef> read;
  // With no variable in scope there is nothing to find, so the walk is skipped and no nodes are
  // counted.
  if (latest_.empty() || !value.is_object()) return read;
  std::vector<const TVMFFIObject*>& met_vars = walk_vars_;  // in scope, as met
  met_vars.clear();
  auto offer = [&](const TVMFFIObject* var) {
    if (!in_scope(var)) return;
    // Every meeting is noted here, even of a variable already in `read`. A shared node's record is
    // cut from this list by position, and would lack i if i had been met earlier outside that
    // node.
    met_vars.push_back(var);
    for (const tvm_ffi::ObjectRef& known : read) {
      if (known.get() == var) return;
    }
    read.push_back(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(var)));
  };
  std::vector<ReadStep>& stack = walk_stack_;
  auto push_roots = [&] {
    // Clearing also discards the steps an abandoned first walk left behind, including its pending
    // `leaving` steps, so no half-walked node gets a record.
    stack.clear();
    if (value.type_index() == kTVMFFIArray) {
      // The array itself is not counted, just its elements. The stack is taken from its end, so
      // the last index is walked first.
      for (AnyView item : tvm_ffi::items_of(value.object())) {
        if (item.is_object()) stack.push_back(ReadStep{item.object(), 0, 0, false});
      }
    } else {
      stack.push_back(ReadStep{value.object(), 0, 0, false});
    }
  };
  // `met`, when given, holds the shared objects walked; a walk without it
  // gives up (false) past kByPath objects.
  constexpr uint64_t kByPath = 256;
  uint64_t walked = 0;
  auto walk = [&](support::AddressSet* met) {
    push_roots();
    while (!stack.empty()) {
      const ReadStep step = stack.back();
      stack.pop_back();
      const TVMFFIObject* object = step.object;
      // This step was pushed below the node's operands, so it comes up when all of them are done.
      // If `walked` was 5 before a node with two leaf operands, it is 8 now and the record gets 3:
      // the node and its operands.
      if (step.leaving) {
        keep_read_of(object, walked - step.walked_before,
                     std::span<const TVMFFIObject* const>(met_vars).subspan(step.vars_before));
        continue;
      }
      const ir::OperandLayout layout = ir::operand_layout(object->type_index);
      const bool shared = layout != ir::OperandLayout::kLeaf && tvm_ffi::strong_count(object) > 1;
      if (met == nullptr && shared) {
        if (const ReadOfShared* known = read_of(object)) {
          // The recorded count is added as if the node had been walked again, so a cached answer
          // reaches the limit and the node net with the same number as a full walk.
          walked += known->walked;
          if (walked > kByPath) return false;
          // Offering the variables again also notes them in `met_vars`, so a shared node enclosing
          // this one gets them into its own record.
          for (const TVMFFIObject* var : known->vars) offer(var);
          continue;
        }
        stack.push_back(ReadStep{object, walked, static_cast<uint32_t>(met_vars.size()), true});
      }
      ++walked;
      // Paths can double at each level: a node whose two operands are the same node, nested eight
      // deep, has 1 + 2 + ... + 256 = 511 meetings. Giving up here bounds that, and the second
      // walk takes over.
      if (met == nullptr && walked > kByPath) return false;
      if (layout == ir::OperandLayout::kLeaf) {
        offer(object);  // a variable in scope, or a literal that is none
        continue;
      }
      // In the second walk a shared object is counted at each meeting, above, but its operands are
      // expanded at the first one only.
      if (met != nullptr && shared && !met->insert(object)) continue;
      if (layout == ir::OperandLayout::kNone) {
        defaults::walk_once(AnyView(tvm_ffi::ObjectRef::borrow(const_cast<TVMFFIObject*>(object))), [&](AnyView node) {
          if (ir::is_kind(node.type_index(), ir::Kind::Var)) offer(node.object());
          return true;
        });
        continue;
      }
      ir::for_each_operand(object, layout,
                           [&](const TVMFFIObject* operand) { stack.push_back(ReadStep{operand, 0, 0, false}); });
    }
    return true;
  };
  // `read` is kept when the first walk gives up: what it holds is in scope and read by the value,
  // and `offer` drops repeats. The count restarts at zero, so the abandoned walk does not reach
  // the node net.
  if (!walk(nullptr)) {
    support::AddressSet met;
    walked = 0;
    walk(&met);
  }
  ir::NodeNet::count_nodes(walked);
  return read;
}

// Variables are turned into the indices of their latest entries, and sorting those gives binding
// order. With i, j, k at 0, 1, 2, asking for k and i gives indices 0, 2 and a map of i, then k. If
// i is bound again at 3, the indices are 2, 3 and the map is k, then i, with the later range of i.
tvm_ffi::Map IterRanges::ranges_of(const std::vector<tvm_ffi::ObjectRef>& vars) const {
  std::vector<uint32_t> read;
  read.reserve(vars.size());
  for (const tvm_ffi::ObjectRef& var : vars) {
    // A variable that is not in scope adds no range and raises no error.
    if (const uint32_t* index = latest_.find(var)) read.push_back(*index);
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  // The same map object is returned only when both the scopes and the set of entries are
  // unchanged; the order or repetition of `vars` does not matter, since `read` is sorted and
  // unique by now.
  if (made_ && made_at_ == scopes_changed_ && read == made_of_ && support::memos_on()) return *made_;
  std::vector<tvm_ffi::Map::Entry> entries;
  entries.reserve(read.size());
  for (uint32_t index : read) {
    entries.emplace_back(tvm_ffi::Any(entries_[index].var), tvm_ffi::Any(entries_[index].range));
  }
  made_ = tvm_ffi::Map::from(entries);
  made_of_ = std::move(read);
  made_at_ = scopes_changed_;
  return *made_;
}

namespace {
// The tags by which this pass's scoped facts are known to the version: an
// iteration variable in scope, a loop's extent above zero (known by the
// extent), a branch predicate.
constexpr uint8_t kFlatIterationScope = 8;
constexpr uint8_t kFlatPositiveExtent = 16;
constexpr uint8_t kFlatPredicate = 32;
}  // namespace

// Pushes one element on `iter_scopes_` and one on `iter_ranges`, so a depth taken from the one
// indexes the other. end_iter_scopes relies on that.
void BufferFlattener::bind_iter_range(const ir::Var& var, const ir::Range& range) {
  // The mark is taken before anything is entered, so that leaving it takes back both what
  // enter_range recorded and the scope fact entered below.
  const passes::analysis::FactVersion::Mark mark = facts_.mark();
  iter_scopes_.push_back(IterScope{mark, facts_.enter_range(analyzer, var, range)});
  iter_ranges.push(var, range);
  facts_.enter(var, kFlatIterationScope);
}

void BufferFlattener::end_iter_scopes(size_t depth) {
  iter_ranges.pop_to(depth);
  // Nothing was opened since `depth`, as for a reduction without axes; without this return the
  // index below would run past the end.
  if (iter_scopes_.size() <= depth) return;
  std::vector<tvm_ffi::Function> exits;  // oldest first, left last first
  for (size_t at = depth; at < iter_scopes_.size(); ++at) {
    for (tvm_ffi::Function& exit : iter_scopes_[at].exits) exits.push_back(std::move(exit));
  }
  // The mark of the outermost scope being ended precedes the facts of all inner ones, so this one
  // call covers them. It is read before the resize destroys it.
  facts_.leave(iter_scopes_[depth].mark);
  iter_scopes_.resize(depth);
  tvm::transform::utils::finish_constraint_contexts(std::exception_ptr(), std::move(exits));
}

std::vector<tvm_ffi::ObjectRef> BufferFlattener::iter_vars_read(const ir::PrimExpr& condition) const {
  std::vector<tvm_ffi::ObjectRef> read;
  // Spares the host call when no variable is in scope, which also makes each condition outside
  // loops count as reading none.
  if (iter_ranges.empty()) return read;
  static tvm_ffi::GlobalFunction undefined_vars("vura.analysis.UndefinedVars");
  auto free_vars = ir::call_host<TypedArray<ir::Var>>(undefined_vars, condition, tvm_ffi::Array());
  for (AnyView var : free_vars) {
    auto ref = var.as<tvm_ffi::ObjectRef>();
    // Only iteration variables are kept: for `i < n` inside a loop over i, with n a parameter, the
    // result is i alone.
    if (iter_ranges.contains(ref)) read.push_back(std::move(ref));
  }
  return read;
}

// Collects predicates transitively. With predicates 0: `i < j`, 1: `j < k`, 2: `m < 4` and i read,
// i brings 0 and with it j, j brings 1 and with it k, and 2 stays out: the result is 0, 1 and i,
// j, k. With no predicate in force the variables come back as given.
std::pair<std::vector<uint32_t>, std::vector<tvm_ffi::ObjectRef>> BufferFlattener::bearing_on(
    std::vector<tvm_ffi::ObjectRef> read) const {
  std::vector<tvm_ffi::ObjectRef> vars = std::move(read);
  std::vector<uint32_t> taken;
  if (predicates_.empty()) return {std::move(taken), std::move(vars)};
  defaults::IdentitySet seen;
  for (const tvm_ffi::ObjectRef& var : vars) seen.try_emplace(var);
  std::unordered_set<uint32_t> met;
  // Each variable met brings the predicates that read it, and each of those
  // the variables it reads: what is handed costs what bears on the access.
  for (size_t at = 0; at < vars.size(); ++at) {
    const std::vector<uint32_t>* readers = predicates_reading_.find(vars[at]);
    if (readers == nullptr) continue;
    for (uint32_t index : *readers) {
      // A predicate is listed under each variable it reads, so `i < j` turns up for both i and j
      // and must be taken once.
      if (!met.insert(index).second) continue;
      taken.push_back(index);
      for (const tvm_ffi::ObjectRef& var : predicates_[index].vars) {
        if (seen.try_emplace(var).second) vars.push_back(var);
      }
    }
  }
  // Discovery order depends on which variable came first: in the example above, starting from k
  // finds 1 before 0. Sorting restores the order of entry in which the conjunction is built.
  std::sort(taken.begin(), taken.end());
  return {std::move(taken), std::move(vars)};
}

// A predicate that reads no iteration variable in scope is not entered anywhere, and `value` is
// simply rewritten.
template <class H>
H BufferFlattener::mutate_under(const ir::PrimExpr& predicate, const tvm_ffi::ObjectRef& value,
                                uint32_t kind) {
  std::vector<tvm_ffi::ObjectRef> vars = iter_vars_read(predicate);
  if (vars.empty()) return frame::mutate_to<H>(*this, AnyView(value), kind);
  const passes::analysis::FactVersion::Mark mark = facts_.mark();
  // A predicate in force already is not handed twice: what the index
  // simplifier is handed follows from the facts' version alone.
  const bool pushed = facts_.enter(predicate, kFlatPredicate);
  if (pushed) {
    // Each conjunction extends the one below it: the first is `true && p0`, the second `(true &&
    // p0) && p1`. An access on which every predicate bears can then use the top one as it is.
    PrimExpr below = predicates_.empty() ? PrimExpr::unchecked(ir::IntImm::new_("bool", 1))
                                         : predicates_.back().conjunction;
    const auto index = static_cast<uint32_t>(predicates_.size());
    // The index must be recorded before `vars` is moved into the new entry, and it equals the
    // position that entry is about to take.
    for (const tvm_ffi::ObjectRef& var : vars) predicates_reading_.try_emplace(var).first->push_back(index);
    predicates_.push_back(Predicate{
        predicate, PrimExpr::unchecked(tvm::prim::And::with_span(std::move(below), predicate, std::nullopt)),
        std::move(vars)});
  }
  // Undoes the bookkeeping on return and when the rewrite throws alike. It is destroyed after
  // with_constraint has finished, so the record of the predicate outlasts the analyzer's
  // constraint.
  struct Leave {
    BufferFlattener& self;
    passes::analysis::FactVersion::Mark mark;
    bool pushed;
    ~Leave() {
      if (pushed) {
        for (const tvm_ffi::ObjectRef& var : self.predicates_.back().vars) {
          std::vector<uint32_t>* readers = self.predicates_reading_.find(var);
          // Predicates nest, so the last index in the list of each variable belongs to the one
          // being left. Lists that become empty are erased, which leaves in the table only
          // variables that some predicate in force reads.
          readers->pop_back();
          if (readers->empty()) self.predicates_reading_.erase(var);
        }
        self.predicates_.pop_back();
      }
      self.facts_.leave(mark);
    }
  } leave{*this, mark, pushed};
  // The constraint is entered even if the predicate was already in force and not pushed again.
  return analyzer.with_constraint(predicate,
                                  [&] { return frame::mutate_to<H>(*this, AnyView(value), kind); });
}

// ---------------------------------------------------------------- accesses
vura::Stmt BufferFlattener::mutate_store(vura::BufferStore store, uint32_t kind) {
  // Value and indices are rewritten first, so that loads inside them already go through flat
  // buffers when the indices are folded.
  auto value = frame::mutate_to<PrimExpr>(*this, AnyView(store->value), kind);
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(store->indices), kind);
  FlatInfo info = access(store->buffer);
  // The order in which these arguments are evaluated does not matter: one moves `flat` out of the
  // record while the other reads `shaped`.
  return ir::make_node<vura::BufferStore>(store->span, std::move(info.flat), std::move(value),
                                          fold_indices(info.shaped, indices));
}

ir::Expr BufferFlattener::mutate_load(ir::TensorLoad load, uint32_t kind) {
  // The buffer is taken from the node as it stands, not rewritten first, because records are kept
  // by the defining variable, not by its flat counterpart.
  auto buffer = tvm_ffi::convert<vura::BufferVar>(AnyView(load->buffer));
  auto indices = frame::mutate_to<TypedArray<PrimExpr>>(*this, AnyView(load->indices), kind);
  FlatInfo info = access(buffer);
  return ir::TensorLoad::from_buffer_with_span(
      std::move(info.flat), index_exprs(fold_indices(info.shaped, indices)), load->span);
}

ir::Expr BufferFlattener::mutate_call(ir::Call call, uint32_t kind) {
  const tvm_ffi::ObjectRef& op = call->op;
  const int64_t count = call->args.size();
  if (op.same_as(buffer_data_op) && count == 1) {
    ir::Expr arg = call->args[0];
    if (!ir::is_kind(arg.type_index(), ir::Kind::Var))
      tvm_ffi::throw_conversion_error(AnyView(arg), "ir.Var");
    if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(AnyView(arg))) {
      // Going through access() marks the buffer as accessed, so a parameter used for its data
      // pointer alone still gets a flat declaration at the start of the body.
      return vura::buffer::data(access(*buffer).flat);
    }
    return defaults::mutate_expr_default(*this, std::move(call), kind);
  }
  if (op.same_as(masked_load_op) || op.same_as(masked_store_op)) {
    const bool is_store = op.same_as(masked_store_op);
    const MaskedAccessLayout layout = masked_access_layout(call, is_store);
    vura::BufferVar buffer = named_buffer(call->args[0]);
    std::vector<PrimExpr> indices;
    // The indices fill the arguments from `first_index` up to, not including, `mask`. With 2 and
    // 4, arguments 2 and 3 are folded together as one access.
    for (int64_t i = layout.first_index; i < layout.mask; ++i) {
      indices.push_back(frame::mutate_to<PrimExpr>(*this, AnyView(call->args[i]), kind));
    }
    FlatInfo info = access(buffer);
    TypedArray<PrimExpr> folded = fold_indices(info.shaped, ir::typed_array(std::move(indices)));
    // The argument list is built anew since folding may change the number of indices: the flat
    // buffer, for a store the value, the folded indices, then the mask.
    std::vector<tvm_ffi::Any> args{tvm_ffi::Any(std::move(info.flat))};
    if (is_store)
      args.emplace_back(frame::mutate_to<ir::Expr>(*this, AnyView(call->args[1]), kind));
    for (AnyView index : folded) args.emplace_back(index);
    args.emplace_back(frame::mutate_to<ir::Expr>(*this, AnyView(call->args[layout.mask]), kind));
    return ir::Call::copy_with(call, call->ty, call->op,
                               TypedArray<ir::Expr>(tvm_ffi::Array::from(std::move(args))));
  }
  if (op.same_as(if_then_else_op) && count == 3) {
    auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(call->args[0]), kind);
    auto true_value = mutate_under<ir::Expr>(condition, call->args[1], kind);
    auto false_value = mutate_under<ir::Expr>(negation(condition), call->args[2], kind);
    // The test is made on the rewritten condition, after both values have been rewritten. A buffer
    // accessed in the value that is dropped therefore still counts as accessed.
    if (std::optional<int64_t> taken = constant_condition(condition)) {
      return *taken == 1 ? true_value : false_value;
    }
    return ir::Call::copy_with(
        call, call->ty, call->op,
        ir::typed_array(std::vector<ir::Expr>{std::move(condition), std::move(true_value),
                                              std::move(false_value)}));
  }
  return defaults::mutate_expr_default(*this, std::move(call), kind);
}

// ---------------------------------------------------------------- iteration scopes
vura::Stmt BufferFlattener::mutate_loop(vura::For loop, uint32_t kind) {
  const size_t outer_ranges = iter_ranges.depth();
  // The range is bound from the loop's own bounds, before they are rewritten, so the variable is
  // already in scope while min, extent and step are.
  bind_iter_range(loop->loop_var,
                  ir::Range::from_min_extent_with_span(loop->min, loop->extent, std::nullopt));
  auto min = frame::mutate_to<PrimExpr>(*this, AnyView(loop->min), kind);
  auto extent = frame::mutate_to<PrimExpr>(*this, AnyView(loop->extent), kind);
  ir::OptionalRef<PrimExpr> step = loop->step;
  if (std::optional<PrimExpr> old_step = loop->step.value()) {
    step = tvm_ffi::convert<std::optional<PrimExpr>>(
        frame::value_or_throw(frame::mutate(*this, AnyView(*old_step), kind)).view());
  }
  // The zero takes the type of the extent so that both sides of the comparison agree.
  ir::IntImm zero = ir::IntImm::from_dtype(extent.dtype(), 0);
  const passes::analysis::FactVersion::Mark positive = facts_.mark();
  // The body runs only if the extent is above zero, so for an extent n it may be simplified under
  // `n > 0`. The fact is entered for the version too, as rewrites remembered by version depend on
  // it.
  facts_.enter(extent, kFlatPositiveExtent);
  auto body = analyzer.with_constraint(
      tvm::prim::GT::with_span(extent, std::move(zero), std::nullopt),
      [&] { return frame::mutate_to<vura::Stmt>(*this, AnyView(loop->body), kind); });
  // Facts are left in the reverse of the order they were entered: the positive extent first, then
  // the scope of the loop variable.
  facts_.leave(positive);
  end_iter_scopes(outer_ranges);
  return vura::For::rebuilt(loop, std::move(min), std::move(extent), std::move(step),
                            std::move(body));
}

vura::Stmt BufferFlattener::mutate_attribute(vura::AttrStmt attr, uint32_t kind) {
  const std::string_view key = attr->attr_key.view();
  // Only these two keys bind a variable; the rest take the default rewrite with no new scope.
  if (key != "thread_extent" && key != "virtual_thread") {
    return ir::narrow<vura::AttrStmt>(defaults::mutate_stmt_default(*this, std::move(attr), kind));
  }
  auto iter_var = tvm_ffi::convert<vura::IterVar>(attr->node.view());
  ir::PrimVar var = iter_var->var();
  auto extent = tvm_ffi::convert<PrimExpr>(AnyView(attr->value));
  ir::IntImm zero = ir::IntImm::from_dtype(extent.dtype(), 0);
  const size_t outer_ranges = iter_ranges.depth();
  // The range starts at zero and comes from the attribute's value, not from a domain on the
  // iteration variable: an extent of 16 gives 0 to 15.
  bind_iter_range(var, ir::Range::from_min_extent_with_span(std::move(zero), extent, std::nullopt));
  auto value = frame::mutate_to<ir::Expr>(*this, AnyView(attr->value), kind);
  auto body = frame::mutate_to<vura::Stmt>(*this, AnyView(attr->body), kind);
  end_iter_scopes(outer_ranges);
  if (value.same_as(attr->value) && body.same_as(attr->body)) return attr;
  return vura::AttrStmt::copy_with(attr, attr->node, attr->attr_key, std::move(value),
                                   std::move(body));
}

ir::Expr BufferFlattener::mutate_reduce(tvm::te::Reduce reduce, uint32_t kind) {
  const size_t outer_ranges = iter_ranges.depth();
  // Axes are bound in order before the node is moved into the default rewrite, so that everything
  // under the reduction sees all of them. One call with the depth taken above ends them together.
  for (AnyView axis : reduce->axis) {
    auto iter_var = axis.as<vura::IterVar>();
    std::optional<ir::Range> dom = iter_var->dom();
    // An axis without a domain has no range to bind and is reported as a failed conversion to
    // "ir.Range".
    if (!dom) tvm_ffi::throw_conversion_error(AnyView(), "ir.Range");
    bind_iter_range(iter_var->var(), *dom);
  }
  ir::Expr rewritten = defaults::mutate_expr_default(*this, std::move(reduce), kind);
  end_iter_scopes(outer_ranges);
  return ir::narrow<tvm::te::Reduce>(rewritten);
}

// ---------------------------------------------------------------- branches
vura::Stmt BufferFlattener::mutate_conditional(vura::IfThenElse branch, uint32_t kind) {
  auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(branch->condition), kind);
  auto then_branch = mutate_under<vura::Stmt>(condition, branch->then_branch, kind);
  std::optional<vura::Stmt> else_branch;
  if (branch->else_branch) {
    // The negation is of the rewritten condition, the same one the first branch was rewritten
    // under.
    else_branch = mutate_under<vura::Stmt>(negation(condition), branch->else_branch.ref(), kind);
  }
  if (std::optional<int64_t> taken = constant_condition(condition)) {
    if (*taken == 1) return then_branch;
    if (else_branch) return *std::move(else_branch);
    // A false condition with no second branch leaves nothing to run, but a statement must still be
    // returned: evaluating the constant 0 has no effect.
    return vura::Evaluate::from_i64(0);
  }
  // Returning the node itself when nothing changed keeps it shared with its parents. With no
  // second branch before or after, the third test holds as well.
  if (condition.same_as(branch->condition) && then_branch.same_as(branch->then_branch) &&
      (else_branch ? else_branch->same_as(branch->else_branch.ref()) : !branch->else_branch)) {
    return branch;
  }
  return ir::make_node<vura::IfThenElse>(branch->span, std::move(condition), std::move(then_branch),
                                         ir::OptionalRef<vura::Stmt>(std::move(else_branch)));
}

ir::Expr BufferFlattener::mutate_select(tvm::prim::Select select, uint32_t kind) {
  auto condition = frame::mutate_to<PrimExpr>(*this, AnyView(select->condition), kind);
  auto true_value = mutate_under<PrimExpr>(condition, select->true_value, kind);
  auto false_value = mutate_under<PrimExpr>(negation(condition), select->false_value, kind);
  // As for statements, a condition that is constant after rewriting picks one value, and the
  // select disappears: 1 gives the first, 0 the second.
  if (std::optional<int64_t> taken = constant_condition(condition)) {
    return *taken == 1 ? true_value : false_value;
  }
  if (condition.same_as(select->condition) && true_value.same_as(select->true_value) &&
      false_value.same_as(select->false_value)) {
    return select;
  }
  return tvm::prim::Select::copy_with(select, std::move(condition), std::move(true_value),
                                      std::move(false_value));
}

}  // namespace passes::storage
