#include "tvm/vura/stmt_nodes.h"

#include <atomic>
#include <optional>

#include "ffi/array_take.h"
#include "ffi/error.h"
#include "ffi/function.h"
#include "support/address_set.h"
#include "support/stack_guard.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/narrow.h"
#include "tvm/ir/node_net.h"
#include "tvm/prim/semantic.h"
#include "tvm/vura/buffer_type.h"

namespace tvm::vura {
namespace {

bool is_seq_stmt(const Stmt& stmt) { return stmt.type_index() == SeqStmtObj::type_index(); }

const tvm_ffi::TypedArray<Stmt>& statements_of(const Stmt& seq) {
  return static_cast<const SeqStmtObj*>(seq.get())->stmts;
}

std::vector<Stmt> flattened(std::vector<Stmt> stmts) {
  std::vector<Stmt> out;
  out.reserve(stmts.size());
  stmt::flatten_statements(std::move(stmts), out);
  return out;
}

}  // namespace

Bind Bind::with_span(ir::Var var, ir::Expr value, const ir::OptionalRef<ir::Span>& span) {
  static tvm_ffi::GlobalFunction structural_equal("ffi.StructuralEqual");
  const ir::Type& var_type = var->ty;
  const ir::Type& value_type = value->ty;
  if (!structural_equal(var_type, value_type, false, false).as<bool>()) {
    throw tvm_ffi::Error("TypeError", "Bind value type must match the bound variable type");
  }
  return ir::make_node<Bind>(span, std::move(var), std::move(value));
}

AttrStmt AttrStmt::with_span(tvm_ffi::Any node, std::string_view attr_key, ir::Expr value,
                             Stmt body, const ir::OptionalRef<ir::Span>& span) {
  return ir::make_node<AttrStmt>(span, std::move(node), tvm_ffi::String(attr_key),
                                 std::move(value), std::move(body));
}

AttrStmt AttrStmt::copy_with(const AttrStmt& stmt, tvm_ffi::Any node, tvm_ffi::String attr_key,
                             ir::Expr value, Stmt body) {
  return ir::make_node<AttrStmt>(stmt->span, std::move(node), std::move(attr_key),
                                 std::move(value), std::move(body));
}

SeqStmt SeqStmt::with_span(std::vector<Stmt> stmts, const ir::OptionalRef<ir::Span>& span) {
  for (const Stmt& stmt : stmts) {
    if (is_seq_stmt(stmt)) {
      stmts = flattened(std::move(stmts));
      break;
    }
  }
  if (stmts.empty()) {
    throw tvm_ffi::Error("ValueError",
                         "an empty SeqStmt is prohibited; use Evaluate(0) for a no-op");
  }
  if (stmts.size() == 1) {
    throw tvm_ffi::Error("ValueError",
                         "a SeqStmt of length one is prohibited; use its single statement directly");
  }
  return ir::make_node<SeqStmt>(span, ir::typed_array(std::move(stmts)));
}

Stmt SeqStmt::flatten(SeqStmt seq) {
  const tvm_ffi::TypedArray<Stmt>& stmts = seq->stmts;
  bool normal = true;
  for (int64_t i = 0; i < stmts.size() && normal; ++i) {
    Stmt stmt = stmts[i];
    normal = !is_seq_stmt(stmt) && !stmt::is_evaluate_zero(stmt);
  }
  if (normal) return seq;
  std::vector<Stmt> items;
  items.reserve(stmts.size());
  for (int64_t i = 0; i < stmts.size(); ++i) items.push_back(stmts[i]);
  return sequence_with_span(std::move(items), seq->span);
}

IfThenElse IfThenElse::with_span(ir::Expr condition, Stmt then_branch,
                                 std::optional<Stmt> else_branch,
                                 const ir::OptionalRef<ir::Span>& span) {
  prim::semantic::primitive_type(condition, "IfThenElse condition");
  return ir::make_node<IfThenElse>(span, ir::narrow<ir::PrimExpr>(condition),
                                   std::move(then_branch),
                                   ir::OptionalRef<Stmt>(std::move(else_branch)));
}

AssertStmt AssertStmt::with_metadata(ir::Expr condition, ir::StringImm error_kind,
                                     std::vector<ir::StringImm> message_parts,
                                     const ir::OptionalRef<ir::Span>& span) {
  tvm_ffi::DataType dtype =
      prim::semantic::primitive_type(condition, "AssertStmt condition")->dtype;
  if (dtype.code() != kDLBool) {
    throw tvm_ffi::Error("TypeError",
                         "AssertStmt condition must have bool type, but received " + dtype.str());
  }
  return ir::make_node<AssertStmt>(span, ir::narrow<ir::PrimExpr>(condition),
                                   std::move(error_kind),
                                   ir::typed_array(std::move(message_parts)));
}

AssertStmt AssertStmt::new_(ir::Expr condition, std::string_view error_kind,
                            std::string_view message) {
  ir::StringImm kind = ir::StringImm::with_span(error_kind, std::nullopt);
  std::vector<ir::StringImm> parts;
  parts.push_back(ir::StringImm::with_span(message, std::nullopt));
  return with_metadata(std::move(condition), std::move(kind), std::move(parts), std::nullopt);
}

Evaluate Evaluate::with_span(ir::Expr value, const ir::OptionalRef<ir::Span>& span) {
  if (tvm_ffi::TypeTraits<BufferVar>::check_any_strict(tvm_ffi::AnyView(value))) {
    throw tvm_ffi::Error("ValueError", "a buffer variable cannot be used as a scalar Evaluate value");
  }
  return from_complete_fields(span, std::move(value));
}

Evaluate Evaluate::new_(ir::Expr value) { return with_span(std::move(value), std::nullopt); }

Evaluate Evaluate::from_i64(int64_t value) { return new_(ir::IntImm::new_("int32", value)); }

Evaluate Evaluate::from_complete_fields(ir::OptionalRef<ir::Span> span, ir::Expr value) {
  return ir::make_node<Evaluate>(std::move(span), std::move(value));
}

}  // namespace tvm::vura

namespace tvm::vura::stmt {

namespace {

// A sequence that holds one sequence object twice (a shared one) has a
// normal form as large as its tree, which may be exponential in the
// objects. Under a pass's node net every statement put in place by a
// sequence met again counts as a node built, and so does a statement put in
// place from inside a nested sequence when the list already holds it (a
// rewrite that gave each path its own sequence object still repeats their
// statements), so that such a normal form is refused once past the call's
// allowance, before it is built; a sequence or statement met once costs
// nothing, but in a short list (kCountedWithoutLookup) every statement from
// a nested sequence counts, which spares the lookups. The list being built
// is a prefix taken over from a sequence made before (MadeSequences)
// followed by the statements put in place here;
// which of them may stand in other places too is learned only when a
// statement from a nested sequence needs the answer, and carried on with
// the list when a later sequence takes it over, so each statement is
// looked at once however often its list is taken over.
struct RepeatedSequences {
  bool counted = ir::current_node_net() != nullptr;
  support::AddressSet seen;
  support::AddressSet spliced;
  int64_t repeat_depth = 0;
  int64_t nesting = 0;
  const tvm_ffi::Array* prefix = nullptr;  // the list taken over, if any
  size_t first = 0;                        // where this list starts in the output
  size_t registered = 0;                   // as MadeSequences::Last says
  const std::vector<Stmt>* items = nullptr;  // the statements put in place here
  bool reserved = false;
};

// The statements the list will hold, as far as one level of its items
// tells (a sequence by its length): the room `spliced` is given at once.
size_t expected_statements(const RepeatedSequences& repeats) {
  size_t expected = repeats.prefix == nullptr ? 0 : static_cast<size_t>(repeats.prefix->size());
  if (repeats.items == nullptr) return expected;
  for (const Stmt& item : *repeats.items) {
    if (item.get() == nullptr) continue;  // the first, when its list was taken over
    expected += is_seq_stmt(item) ? static_cast<size_t>(statements_of(item).size()) : 1;
  }
  return expected;
}

// Whether a statement or sequence met here may stand in another place of
// the statements being put in normal form too: every place it stands in
// (a sequence's slot, or the list's) lives while they are, and with the copy
// here that makes two references, so one with no more is met once, and is
// not looked up. The same holds for one already put in place here (its
// place in the output, and the one it came from).
bool spliced_from_two_places(const Stmt& stmt) noexcept { return stmt.use_count() > 2; }

// Brings `spliced` up to every statement of the list so far. One in the
// prefix taken over is held by the prefix alone (the sequence that held it
// is gone) unless it stands elsewhere too.
void register_placed(RepeatedSequences& repeats, const std::vector<Stmt>& out) {
  if (!repeats.reserved) {
    repeats.reserved = true;
    repeats.spliced.reserve(expected_statements(repeats));
  }
  const size_t in_prefix = repeats.prefix == nullptr ? 0 : static_cast<size_t>(repeats.prefix->size());
  for (; repeats.registered < in_prefix; ++repeats.registered) {
    const TVMFFIObject* stmt = (*repeats.prefix)[static_cast<int64_t>(repeats.registered)].object();
    if (tvm_ffi::strong_count(stmt) > 1) repeats.spliced.insert(stmt);
  }
  const size_t listed = in_prefix + (out.size() - repeats.first);
  for (; repeats.registered < listed; ++repeats.registered) {
    const Stmt& stmt = out[repeats.first + (repeats.registered - in_prefix)];
    if (spliced_from_two_places(stmt)) repeats.spliced.insert(stmt.get());
  }
}

void flatten_into(Stmt stmt, std::vector<Stmt>& out, RepeatedSequences& repeats) {
  if (is_seq_stmt(stmt)) {
    const bool repeat =
        repeats.counted && spliced_from_two_places(stmt) && !repeats.seen.insert(stmt.get());
    repeats.repeat_depth += repeat ? 1 : 0;
    ++repeats.nesting;
    const tvm_ffi::TypedArray<Stmt>& inner = statements_of(stmt);
    for (int64_t i = 0; i < inner.size(); ++i) {
      support::guard_recursion([&] { flatten_into(inner[i], out, repeats); });
    }
    --repeats.nesting;
    repeats.repeat_depth -= repeat ? 1 : 0;
    return;
  }
  if (is_evaluate_zero(stmt)) return;
  bool registered = false;
  if (repeats.repeat_depth > 0) {
    ir::NodeNet::count_node();
  } else if (repeats.counted && repeats.nesting > 0 && spliced_from_two_places(stmt)) {
    register_placed(repeats, out);
    if (!repeats.spliced.insert(stmt.get())) ir::NodeNet::count_node();
    registered = true;
  }
  out.push_back(std::move(stmt));
  repeats.registered += registered ? 1 : 0;
}

// A list of at most this many statements is put in place without looking
// its statements up: each one put in place from inside a nested sequence
// counts as a node built (all that the lookups could find repeated, and
// more), which costs the net at most this many per list.
constexpr size_t kCountedWithoutLookup = 128;

// Puts `stmt` in place as flatten_into does, adding to `nested` each
// statement put in place from inside a nested sequence; false, with the
// list part built, once it would hold more than kCountedWithoutLookup.
bool flatten_short(Stmt stmt, std::vector<Stmt>& out, bool in_nested, uint64_t& nested) {
  if (is_seq_stmt(stmt)) {
    const tvm_ffi::TypedArray<Stmt>& inner = statements_of(stmt);
    for (int64_t i = 0; i < inner.size(); ++i) {
      if (!support::guard_recursion([&] { return flatten_short(inner[i], out, true, nested); })) return false;
    }
    return true;
  }
  if (is_evaluate_zero(stmt)) return true;
  if (out.size() == kCountedWithoutLookup) return false;
  nested += in_nested ? 1 : 0;
  out.push_back(std::move(stmt));
  return true;
}

constinit thread_local MadeSequences::Last* t_last_made = nullptr;

void hold_weakly(const TVMFFIObject* obj) noexcept {
  tvm_ffi::detail::ref_counts(obj).fetch_add(tvm_ffi::detail::kOneWeakRef, std::memory_order_relaxed);
}

void drop_weak_hold(const TVMFFIObject* obj) noexcept {
  const uint64_t old = tvm_ffi::detail::ref_counts(obj).fetch_sub(tvm_ffi::detail::kOneWeakRef,
                                                                   std::memory_order_release);
  if (old == tvm_ffi::detail::kOneWeakRef) {
    std::atomic_thread_fence(std::memory_order_acquire);
    auto* owned = const_cast<TVMFFIObject*>(obj);
    owned->deleter(owned, kTVMFFIObjectDeleterFlagBitMaskWeak);
  }
}

void remember(MadeSequences::Last& last, const Stmt& made, RepeatedSequences&& repeats) noexcept {
  if (last.sequence != nullptr) drop_weak_hold(last.sequence);
  last.sequence = reinterpret_cast<const TVMFFIObject*>(made.get());
  hold_weakly(last.sequence);
  last.spliced = std::move(repeats.spliced);
  last.registered = repeats.registered;
}

// The statement list of `stmts`' first statement when it is the sequence
// last made and nothing but `stmts` holds it or its list: the sequence is
// let go, so the list is held by the answer alone. Such a list is still in
// normal form: a node's fields are never rewritten in place, and a list
// held by its sequence alone is reached through that sequence only.
std::optional<tvm_ffi::Array> take_over_first(std::vector<Stmt>& stmts, MadeSequences::Last* last) {
  if (last == nullptr || last->sequence == nullptr || stmts.empty()) return std::nullopt;
  const Stmt& front = stmts.front();
  if (reinterpret_cast<const TVMFFIObject*>(front.get()) != last->sequence || front.use_count() != 1) {
    return std::nullopt;
  }
  const tvm_ffi::Array& list = statements_of(front);
  if (list.use_count() != 1) return std::nullopt;
  std::optional<tvm_ffi::Array> prefix(list);
  { const Stmt gone = std::move(stmts.front()); }
  return prefix;
}

Stmt normal_sequence(std::vector<Stmt> stmts, const ir::OptionalRef<ir::Span>& span) {
  MadeSequences::Last* last = t_last_made;
  RepeatedSequences repeats;
  std::optional<tvm_ffi::Array> prefix = take_over_first(stmts, last);
  if (prefix) {
    repeats.spliced = std::move(last->spliced);
    repeats.registered = last->registered;
    repeats.prefix = &*prefix;
  }
  repeats.items = &stmts;
  std::vector<Stmt> out;
  out.reserve(stmts.size());
  // Each statement stays in the list while the rest are put in place.
  bool placed = false;
  if (repeats.counted && !prefix) {
    uint64_t nested = 0;
    placed = true;
    for (size_t i = 0; i < stmts.size() && placed; ++i) placed = flatten_short(stmts[i], out, false, nested);
    if (placed && nested > 0) ir::NodeNet::count_nodes(nested);
    if (!placed) out.clear();
  }
  if (!placed) {
    for (size_t i = prefix ? 1 : 0; i < stmts.size(); ++i) flatten_into(stmts[i], out, repeats);
  }
  Stmt made = [&]() -> Stmt {
    if (prefix) {
      std::vector<tvm_ffi::Any> cells;
      cells.reserve(out.size());
      for (Stmt& item : out) cells.emplace_back(static_cast<tvm_ffi::ObjectRef&&>(item));
      repeats.prefix = nullptr;
      tvm_ffi::Array list = tvm_ffi::append_items(std::move(*prefix), cells);
      return ir::make_node<SeqStmt>(span, tvm_ffi::TypedArray<Stmt>(std::move(list)));
    }
    if (out.empty()) return Evaluate::from_i64(0);
    if (out.size() == 1) return std::move(out.front());
    return ir::make_node<SeqStmt>(span, ir::typed_array(std::move(out)));
  }();
  if (last != nullptr && is_seq_stmt(made)) remember(*last, made, std::move(repeats));
  return made;
}

}  // namespace

MadeSequences::MadeSequences() noexcept : outermost_(t_last_made == nullptr) {
  if (outermost_) t_last_made = &last_;
}

MadeSequences::~MadeSequences() {
  if (!outermost_) return;
  t_last_made = nullptr;
  if (last_.sequence != nullptr) drop_weak_hold(last_.sequence);
}

void flatten_statement(Stmt stmt, std::vector<Stmt>& out) {
  RepeatedSequences repeats;
  repeats.first = out.size();
  flatten_into(std::move(stmt), out, repeats);
}

void flatten_statements(std::vector<Stmt> stmts, std::vector<Stmt>& out) {
  RepeatedSequences repeats;
  repeats.first = out.size();
  repeats.items = &stmts;
  // Each statement stays in the list while the rest are put in place.
  for (const Stmt& stmt : stmts) flatten_into(stmt, out, repeats);
}

bool is_evaluate_zero(const Stmt& stmt) {
  if (stmt.type_index() != EvaluateObj::type_index()) return false;
  const ir::Expr& value = static_cast<const EvaluateObj*>(stmt.get())->value;
  if (value.type_index() != ir::IntImmObj::type_index()) return false;
  try {
    return static_cast<const ir::IntImmObj*>(value.get())->value_i64() == 0;
  } catch (const tvm_ffi::Error&) {
    return false;  // beyond 64 bits, so not 0
  }
}

}  // namespace tvm::vura::stmt

namespace tvm::vura {

Stmt Stmt::sequence_with_span(std::vector<Stmt> stmts, const ir::OptionalRef<ir::Span>& span) {
  return stmt::normal_sequence(std::move(stmts), span);
}

}  // namespace tvm::vura
