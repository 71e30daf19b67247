// Decoding of the explicit PTX memory instructions: every check of a call
// runs here, in a fixed order, before its first generated line.
#include "frontend/emit/memory/raw_memory.h"

#include <algorithm>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/type_index.h"

namespace frontend::emit::raw_memory {
namespace {

using decode::DecodedPtx;
using decode::Lane;

// The spaces memory_modifiers accepts. The empty entry stands for generic addressing. The ldmatrix
// forms are tested against a shorter list of their own, which leaves out shared::cluster.
constexpr std::string_view kSpaces[] = {"", "local", "global", "shared", "shared::cta", "shared::cluster"};
// Consulted only for ordered semantics: an empty, weak or volatile access leaves memory_modifiers
// before its scope is looked at.
constexpr std::string_view kScopes[] = {"cta", "cluster", "gpu", "sys"};

struct LdmatrixRow {
  std::string_view op;
  // Pairs of modifier name and the one value it must have. ldmatrix_parts puts the sync and
  // aligned pairs, which all forms share, in front of these.
  std::vector<std::pair<std::string_view, std::string_view>> required;
  int64_t element_bits;  // 0: by "src_fmt"
};

// The table is built on first use and then stays in place, so ldmatrix_parts can keep a pointer to
// a row and views of its strings.
const std::vector<LdmatrixRow>& ldmatrix_rows() {
  static const std::vector<LdmatrixRow> rows = {
      {"vura.ptx.ldmatrix", {{"shape", "m8n8"}, {"type", "b16"}}, 16},
      {"vura.ptx.ldmatrix_m16n16_b8", {{"shape", "m16n16"}, {"type", "b8"}, {"trans", "trans"}}, 8},
      {"vura.ptx.ldmatrix_s8_s4", {{"shape", "m8n16"}, {"dtype", "s8"}, {"ctype", "s4"}}, 4},
      {"vura.ptx.ldmatrix_b8fmt", {{"dst_fmt", "b8x16"}}, 0},
  };
  return rows;
}

// Gives the element width for the row that leaves element_bits at 0. A format missing here leaves
// the width at 0, which ldmatrix_parts treats as unsupported.
constexpr std::pair<std::string_view, int64_t> kB8fmtSources[] = {{"b6x16_p32", 6}, {"b4x16_p64", 4}};
constexpr std::pair<std::string_view, int64_t> kMatrixCounts[] = {{"x1", 1}, {"x2", 2}, {"x4", 4}};

// Callers must write T out, because it cannot be deduced from an array or vector that merely
// converts to a span. An empty list gives false.
template <class T>
bool holds(std::span<const T> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The detail is joined to the op name without a separator, so it begins with a space when it
// speaks of the op and with a dot when it names an operand, as in ".d must be".
Failure fail(const DecodedPtx& ptx, const std::string& detail) { return Failure::unsupported(ptx.op_name + detail); }

bool is_tensor_load(const tvm::ir::Expr& expr) {
  return tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::TensorLoad);
}

bool has_result(const DecodedPtx& ptx) { return !ptx.result_type.empty(); }

// Copies the lanes so that the decoded parts own them. An empty optional is a sink: it keeps its
// position in the list, so the size still equals the vector width.
Result<std::vector<std::optional<tvm::ir::Expr>>> lanes_of(const DecodedPtx& ptx, std::string_view name) {
  Result<std::span<const Lane>> lanes = ptx.operand(name);
  if (!lanes.ok()) return std::move(lanes).failure();
  return std::vector<std::optional<tvm::ir::Expr>>(lanes.value().begin(), lanes.value().end());
}

// The check of an "mmio" modifier shared by loads and stores.
Result<bool> mmio_of(const DecodedPtx& ptx, const MemoryModifiers& m, std::string_view what) {
  // Without the modifier nothing is tested and the access is an ordinary one. With it, the
  // semantics, scope and space must already be final, so callers run memory_modifiers and any
  // override of its result first.
  if (ptx.modifier_or_empty("mmio") != "mmio") return false;
  if (m.sem != "relaxed" || m.scope != "sys" || (!m.space.empty() && m.space != "global")) {
    return fail(ptx, " MMIO " + std::string(what) + " require relaxed.sys with global or generic addressing");
  }
  return true;
}

// The width named by the modifier, the number of destination slots and the lanes present are
// checked before any dtype is looked at. Sinks are allowed as long as one lane is real, and they
// count towards the width: v4 with two sinks still needs four slots.
Result<VectorLoad> vector_load_parts(const DecodedPtx& ptx) {
  Result<std::vector<std::optional<tvm::ir::Expr>>> destinations = lanes_of(ptx, "d");
  if (!destinations.ok()) return std::move(destinations).failure();
  Result<std::string> vec = ptx.modifier("vec");
  if (!vec.ok()) return std::move(vec).failure();
  const int64_t lanes = vector_width_of(vec.value());
  const size_t count = destinations.value().size();
  // The test for 0 is needed on its own, since an unknown width would otherwise match an empty
  // destination list.
  if (lanes == 0 || static_cast<size_t>(lanes) != count) {
    return fail(ptx, " has invalid decoded vector width " + frontend::quoted(vec.value()) + "/" + std::to_string(count));
  }
  const auto& d = destinations.value();
  if (std::none_of(d.begin(), d.end(), [](const auto& lane) { return lane.has_value(); })) {
    return fail(ptx, " cannot discard every destination lane");
  }
  for (const auto& lane : d) {
    if (lane && !is_tensor_load(*lane)) return fail(ptx, " destinations must be TensorLoad lvalues or explicit sinks");
  }
  Result<std::string> carrier = memory_carrier_dtype(ptx, "d");
  if (!carrier.ok()) return std::move(carrier).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<MemoryModifiers> m = memory_modifiers(ptx, false);
  if (!m.ok()) return std::move(m).failure();
  Result<tvm::ir::Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  if (Done checked = require_address_dtype(ptx, address.value(), m.value().space); !checked.ok()) {
    return std::move(checked).failure();
  }
  // The policy is fetched only so that a failure in it surfaces here; the value is not carried in
  // VectorLoad.
  Result<std::optional<tvm::ir::Expr>> policy = ptx.cache_policy_operand();
  if (!policy.ok()) return std::move(policy).failure();
  return VectorLoad{std::move(destinations).value(), carrier.value(), type.value(), m.value().space,
                    m.value().sem, m.value().scope, address.value(), lanes};
}

// Covers the scalar and both vector stores. The predicate is checked for its dtype but not copied
// into Store; emission receives the decoded instruction as well and can read it there.
Result<Store> store_parts(const DecodedPtx& ptx) {
  if (ptx.predicate) {
    Result<std::string> dtype = analyze::dtype_of(*ptx.predicate);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (!tables::is_integer_dtype(dtype.value()) && dtype.value() != "bool") {
      return fail(ptx, " predicate must lower to bool or integer");
    }
  }
  Result<tvm::ir::Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::vector<std::optional<tvm::ir::Expr>>> values = lanes_of(ptx, "value");
  if (!values.ok()) return std::move(values).failure();
  // A plain st has no vector width to read, so it expects one value. The other two ops must name a
  // width, and one that vector_width_of does not know comes back as 0 and is refused.
  int64_t expected = 1;
  if (ptx.op_name != "vura.ptx.st") {
    Result<std::string> vec = ptx.modifier("vec");
    if (!vec.ok()) return std::move(vec).failure();
    expected = vector_width_of(vec.value());
    if (expected == 0) return fail(ptx, " has unsupported vector modifier " + frontend::quoted(vec.value()));
  }
  const auto& v = values.value();
  const int64_t count = static_cast<int64_t>(v.size());
  if (count != expected) {
    return fail(ptx, " " + std::to_string(expected) + "-lane store decoded " + std::to_string(count) + " values");
  }
  const size_t present = std::count_if(v.begin(), v.end(), [](const auto& lane) { return lane.has_value(); });
  // At least one source must be real in every form, and missing lanes are accepted only for
  // st_vec256. A v8 st_vec256 with three sinks passes, while a v4 st_vec with one sink fails.
  if (present == 0 || (present != v.size() && ptx.op_name != "vura.ptx.st_vec256")) {
    return fail(ptx, " sinks require a 256-bit vector with at least one real source");
  }
  Result<std::string> carrier = memory_carrier_dtype(ptx, "value");
  if (!carrier.ok()) return std::move(carrier).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<MemoryModifiers> m = memory_modifiers(ptx, true);
  if (!m.ok()) return std::move(m).failure();
  Result<bool> mmio = mmio_of(ptx, m.value(), "stores");
  if (!mmio.ok()) return std::move(mmio).failure();
  if (Done checked = require_address_dtype(ptx, address.value(), m.value().space); !checked.ok()) {
    return std::move(checked).failure();
  }
  Result<std::optional<tvm::ir::Expr>> policy = ptx.cache_policy_operand();
  if (!policy.ok()) return std::move(policy).failure();
  // The comparison is with exactly "global", so a policy on a generic address, whose space is
  // empty, is refused too.
  if (policy.value() && m.value().space != "global") return fail(ptx, " cache policy is valid only for global memory");
  return Store{std::move(values).value(), carrier.value(), type.value(), m.value().space, m.value().sem,
               m.value().scope, address.value(), count, mmio.value()};
}

// Combines rules common to all forms with those of the table row for the op. The result holds
// neither the matrix count nor the space: the count survives as the number of destinations, and
// the space is only checked.
Result<Ldmatrix> ldmatrix_parts(const DecodedPtx& ptx) {
  std::vector<std::pair<std::string_view, std::string_view>> required = {{"sync", "sync"}, {"aligned", "aligned"}};
  Result<std::string> shape = ptx.modifier("shape");
  if (!shape.ok()) return std::move(shape).failure();
  const bool trans = ptx.modifier_or_empty("trans") == "trans";
  const LdmatrixRow* row = nullptr;
  // The name must match a row exactly, whereas memory_parts sends every op with the ldmatrix
  // prefix here. A prefixed name without a row therefore ends as not covered.
  for (const LdmatrixRow& candidate : ldmatrix_rows()) {
    if (candidate.op == ptx.op_name) row = &candidate;
  }
  if (row == nullptr) return Failure::not_covered(ptx.op_name + " is no ldmatrix form");
  required.insert(required.end(), row->required.begin(), row->required.end());
  int64_t element_bits = row->element_bits;
  if (element_bits == 0) {
    Result<std::string> source = ptx.modifier("src_fmt");
    if (!source.ok()) return std::move(source).failure();
    for (const auto& [format, bits] : kB8fmtSources) {
      if (format == source.value()) element_bits = bits;
    }
    if (element_bits == 0 || (shape.value() != "m8n16" && shape.value() != "m16n16")) {
      return fail(ptx, " has unsupported shape/source format");
    }
    // Transposition and shape must agree both ways: m16n16 without trans fails, and so does m8n16
    // with it.
    if (trans != (shape.value() == "m16n16")) return fail(ptx, " requires trans exactly for m16n16");
  }
  // Pairs are tested in list order, so a missing sync or aligned is reported before a wrong shape
  // or type from the row.
  for (const auto& [name, value] : required) {
    Result<std::string> actual = ptx.modifier(name);
    if (!actual.ok()) return std::move(actual).failure();
    if (actual.value() != value) {
      return fail(ptx, " requires " + std::string(name) + "=" + frontend::quoted(value) + ", got " + frontend::quoted(actual.value()));
    }
  }
  Result<std::string> num = ptx.modifier("num");
  if (!num.ok()) return std::move(num).failure();
  Result<std::vector<std::optional<tvm::ir::Expr>>> registers = lanes_of(ptx, "r");
  if (!registers.ok()) return std::move(registers).failure();
  int64_t matrices = 0;
  for (const auto& [text, count] : kMatrixCounts) {
    if (text == num.value()) matrices = count;
  }
  // An m16n16 matrix takes two registers for each thread, the other shapes one. So x2 with m16n16
  // expects 4 destinations, x4 with m8n8 also 4, and x4 with m16n16 would need 8 and is refused by
  // the limit below.
  const int64_t expected = shape.value() == "m16n16" ? 2 * matrices : matrices;
  const int64_t count = static_cast<int64_t>(registers.value().size());
  // An unknown count text leaves matrices at 0. Without that test it would match an empty register
  // list.
  if (matrices == 0 || expected >= 5 || count != expected) {
    return fail(ptx, " has invalid matrix count " + frontend::quoted(num.value()) + "/" + std::to_string(count));
  }
  std::vector<tvm::ir::Expr> destinations;
  for (const auto& lane : registers.value()) {
    // The order of the conditions matters: the lane is tested before it is dereferenced and the
    // dtype result before its value is taken. A sink fails here, so unlike vector loads every
    // ldmatrix destination is real.
    const bool ok = lane && is_tensor_load(*lane) && analyze::dtype_of(*lane).ok() &&
                    analyze::dtype_of(*lane).value() == "uint32";
    if (!ok) return fail(ptx, " destinations must be uint32 TensorLoad lvalues");
    destinations.push_back(*lane);
  }
  Result<tvm::ir::Expr> address = ptx.scalar_operand("p");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (!space.value().empty() && space.value() != "shared" && space.value() != "shared::cta") {
    return fail(ptx, " has unsupported space " + frontend::quoted(space.value()));
  }
  Result<std::string> address_dtype = analyze::dtype_of(address.value());
  if (!address_dtype.ok()) return std::move(address_dtype).failure();
  // Stricter than require_address_dtype: an integer address must be uint32, and uint64 is refused.
  if (address_dtype.value() != "handle" && address_dtype.value() != "uint32") {
    return fail(ptx, ".p must lower to a resolved pointer or integer shared address");
  }
  return Ldmatrix{std::move(destinations), address.value(), element_bits, trans};
}

// Nests the scope marker as a type argument of the semantic. The scope should have passed the
// check in memory_modifiers before it gets here.
std::string ordered(std::string_view kind, std::string_view scope) {
  return "v2::mem::variant::" + std::string(kind) + "<v2::mem::variant::" + std::string(tables::scope_marker(scope)) +
         ">";
}

}  // namespace

// Decoding comes first, so a call that fails its checks neither records a write nor emits a line.
// Writes are then recorded, the site number is settled and the instruction is emitted. Success
// returns an empty optional, because these instructions are statements and yield no value.
Result<std::optional<RustValue>> emit(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return Failure::not_covered(call.op_name + " has no PTX table payload");
  const DecodedPtx& ptx = *call.ptx;
  Result<RawMemoryParts> parts = memory_parts(ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Done noted = done();
  // Only stores and discards are recorded as pointer writes; loads of all kinds pass through with
  // the initial success.
  if (const Store* store = std::get_if<Store>(&parts.value())) {
    noted = memory_support::record_pointer_write(e, store->address, store->space);
  } else if (std::holds_alternative<Discard>(parts.value())) {
    // Discard carries no fields, so its address is read from the instruction again. It is recorded
    // as a write to global memory.
    Result<tvm::ir::Expr> address = ptx.scalar_operand("addr");
    if (!address.ok()) return std::move(address).failure();
    noted = memory_support::record_pointer_write(e, address.value(), "global");
  }
  if (!noted.ok()) return std::move(noted).failure();
  int64_t site = 0;
  // A site number already attached to the call wins; otherwise the emitter supplies an id for the
  // call node.
  if (call.site) {
    site = *call.site;
  } else {
    Result<int64_t> id = e.static_op_id(call.call);
    if (!id.ok()) return std::move(id).failure();
    site = id.value();
  }
  Done written = emit_ptx_raw_memory(e, ptx, parts.value(), site);
  if (!written.ok()) return std::move(written).failure();
  return std::optional<RustValue>();
}

// Chooses the decoder by op name and wraps its result in the variant that emit inspects. Discard
// is settled first because it has its own message for a non-void result; the shared check then
// covers all the others. Names that match no branch are decoded as scalar loads.
Result<RawMemoryParts> memory_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (op == "vura.ptx.discard") {
    if (has_result(ptx)) return Failure::unsupported("discard must return void");
    return RawMemoryParts(Discard{});
  }
  if (has_result(ptx)) return fail(ptx, " must return void");
  if (op == "vura.ptx.st" || op == "vura.ptx.st_vec" || op == "vura.ptx.st_vec256") {
    Result<Store> store = store_parts(ptx);
    if (!store.ok()) return std::move(store).failure();
    return RawMemoryParts(std::move(store).value());
  }
  if (op == "vura.ptx.ld_vec" || op == "vura.ptx.ld_vec256" || op == "vura.ptx.ldu_vec") {
    Result<VectorLoad> load = vector_load_parts(ptx);
    if (!load.ok()) return std::move(load).failure();
    return RawMemoryParts(std::move(load).value());
  }
  if (op.starts_with("vura.ptx.ldmatrix")) {
    Result<Ldmatrix> matrix = ldmatrix_parts(ptx);
    if (!matrix.ok()) return std::move(matrix).failure();
    return RawMemoryParts(std::move(matrix).value());
  }
  Result<LoadParts> load = decoded_load_parts(ptx);
  if (!load.ok()) return std::move(load).failure();
  return RawMemoryParts(Load{std::move(load).value()});
}

// Repeats the void check of memory_parts, so it also holds when this function is called directly.
// The steps that adjust the modifiers run before the MMIO and address checks, which look at the
// final values.
Result<LoadParts> decoded_load_parts(const DecodedPtx& ptx) {
  if (has_result(ptx)) return fail(ptx, " must return void");
  Result<tvm::ir::Expr> destination = ptx.scalar_operand("d");
  if (!destination.ok()) return std::move(destination).failure();
  if (!is_tensor_load(destination.value())) return fail(ptx, ".d must be a TensorLoad lvalue");
  Result<std::string> carrier = memory_carrier_dtype(ptx, "d");
  if (!carrier.ok()) return std::move(carrier).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<MemoryModifiers> modifiers = memory_modifiers(ptx, false);
  if (!modifiers.ok()) return std::move(modifiers).failure();
  MemoryModifiers m = std::move(modifiers).value();
  // The override has to follow memory_modifiers, which would refuse "readonly" as a semantic. It
  // also has to precede mmio_of: a proxy load marked mmio then fails there, since its semantic is
  // no longer relaxed.
  if (ptx.op_name == "vura.ptx.ld_proxy_readonly") {
    Result<std::string> proxy = ptx.modifier("proxy");
    if (!proxy.ok()) return std::move(proxy).failure();
    if (proxy.value() != "proxy::readonly" || (!m.space.empty() && m.space != "global")) {
      return Failure::unsupported("readonly-proxy loads require a global address");
    }
    m.space = "global";
    m.sem = "readonly";
  }
  Result<bool> mmio = mmio_of(ptx, m, "loads");
  if (!mmio.ok()) return std::move(mmio).failure();
  Result<tvm::ir::Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  if (Done checked = require_address_dtype(ptx, address.value(), m.space); !checked.ok()) {
    return std::move(checked).failure();
  }
  Result<std::optional<tvm::ir::Expr>> policy = ptx.cache_policy_operand();
  if (!policy.ok()) return std::move(policy).failure();
  return LoadParts{carrier.value(), type.value(), m.space, m.sem, m.scope, destination.value(), address.value(),
                   mmio.value()};
}

// Loads may leave out the semantic and scope, which then stay empty, while for a store both must
// be present. Ordered semantics depend on the direction: acquire is for loads, release for stores
// and relaxed for both, so an acquire store is refused.
Result<MemoryModifiers> memory_modifiers(const DecodedPtx& ptx, bool store) {
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (!holds<std::string_view>(kSpaces, space.value())) {
    return fail(ptx, " has unsupported space " + frontend::quoted(space.value()));
  }
  MemoryModifiers m{space.value(), ptx.modifier_or_empty("sem"), ptx.modifier_or_empty("scope")};
  if (store) {
    Result<std::string> sem = ptx.modifier("sem");
    if (!sem.ok()) return std::move(sem).failure();
    Result<std::string> scope = ptx.modifier("scope");
    if (!scope.ok()) return std::move(scope).failure();
    m.sem = sem.value();
    m.scope = scope.value();
  }
  // These semantics carry no ordering, so the scope is returned as given, without a check.
  if (m.sem.empty() || m.sem == "weak" || m.sem == "volatile") return m;
  const std::string_view ordered_sem = store ? "release" : "acquire";
  if (m.sem != ordered_sem && m.sem != "relaxed") return fail(ptx, " has unsupported semantic " + frontend::quoted(m.sem));
  if (!holds<std::string_view>(kScopes, m.scope)) {
    return fail(ptx, " semantic " + frontend::quoted(m.sem) + " requires a supported scope");
  }
  return m;
}

// Finds the one dtype shared by all real lanes of an operand. Sinks are skipped: float32, sink,
// float32 gives float32, provided the operand's own list allows it. Mixed dtypes fail, and so does
// an operand made of sinks alone, because no dtype is left to agree on.
Result<std::string> memory_carrier_dtype(const DecodedPtx& ptx, std::string_view operand) {
  const decode::PtxOperand* found = nullptr;
  for (const decode::PtxOperand& candidate : ptx.operands) {
    if (candidate.name == operand) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr) {
    return Failure::host("ValueError", ptx.op_name + " has no operand slot named " + frontend::quoted(operand));
  }
  std::vector<std::string> dtypes;
  for (const Lane& lane : found->values) {
    if (!lane) continue;
    Result<std::string> dtype = analyze::dtype_of(*lane);
    if (!dtype.ok()) return std::move(dtype).failure();
    dtypes.push_back(std::move(dtype).value());
  }
  const bool uniform = !dtypes.empty() && std::all_of(dtypes.begin(), dtypes.end(),
                                                      [&](const std::string& d) { return d == dtypes.front(); });
  if (uniform && holds<std::string>(found->dtypes, dtypes.front())) return dtypes.front();
  // The type is read only to word the message. If the modifier itself is missing, that failure is
  // returned in its place.
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  return fail(ptx, "." + std::string(operand) + " PTX type " + frontend::quoted(type.value()) + " cannot use " +
                       frontend::quoted_list(dtypes));
}

// A resolved pointer is accepted in every space. Integer addresses pass only for spaces that begin
// with "shared", which includes shared::cta and shared::cluster; a uint64 with global, local or an
// empty space is refused.
Done require_address_dtype(const DecodedPtx& ptx, const tvm::ir::Expr& address, std::string_view space) {
  Result<std::string> dtype = analyze::dtype_of(address);
  if (!dtype.ok()) return std::move(dtype).failure();
  const bool integer = dtype.value() == "uint32" || dtype.value() == "uint64";
  if (dtype.value() == "handle" || (integer && space.starts_with("shared"))) return done();
  return fail(ptx, ".addr must lower to a resolved pointer or integer shared address");
}

// Returns 0 for an unknown width, so callers must test for it before comparing with a lane count.
int64_t vector_width_of(std::string_view vec) {
  if (vec == "v2") return 2;
  if (vec == "v4") return 4;
  if (vec == "v8") return 8;
  return 0;
}

// The order of the tests decides. Readonly wins over everything, and mmio must precede the ordered
// case, because an MMIO load is itself relaxed: relaxed with sys gives MmioRelaxed when the flag
// is set and Relaxed with the sys marker when it is not. Whatever is left and is not acquire
// becomes Relaxed, so sem must have been validated before.
std::string decoded_load_semantics(std::string_view sem, std::string_view scope, bool mmio) {
  if (sem == "readonly") return "v2::mem::variant::Readonly";
  if (mmio) return "v2::mem::variant::MmioRelaxed";
  if (sem == "volatile") return "v2::mem::variant::Volatile";
  if (sem.empty() || sem == "weak") return "v2::mem::variant::Plain";
  return ordered(sem == "acquire" ? "Acquire" : "Relaxed", scope);
}

// As for loads, mmio is tested before the relaxed case it would otherwise fall into, and an
// unknown semantic would come out as Relaxed. There is no readonly case.
std::string decoded_store_semantics(std::string_view sem, std::string_view scope, bool mmio) {
  if (mmio) return "v2::mem::variant::MmioRelaxed";
  if (sem.empty() || sem == "weak") return "v2::mem::variant::Plain";
  if (sem == "volatile") return "v2::mem::variant::Volatile";
  return ordered(sem == "release" ? "Release" : "Relaxed", scope);
}

// Keeps only the width: f32, s32 and b32 all map to uint32, since storage is described by its bits
// and not by how they are read. The length is tested first so that indexing the first character is
// valid on short input.
Result<std::string> memory_storage_dtype(std::string_view ptx_type) {
  static constexpr std::string_view kWidths[] = {"8", "16", "32", "64", "128"};
  if (ptx_type.size() >= 2 && std::string_view("bfsu").find(ptx_type[0]) != std::string_view::npos &&
      holds<std::string_view>(kWidths, ptx_type.substr(1))) {
    return "uint" + std::string(ptx_type.substr(1));
  }
  return Failure::unsupported("unmodeled memory instruction type " + frontend::quoted(ptx_type));
}

// Drops the letter and reads the rest as a number, so b128 gives 128. The text must be a type that
// memory_storage_dtype accepts; std::stoll throws if no digits follow.
int64_t ptx_bits(std::string_view ptx_type) { return std::stoll(std::string(ptx_type.substr(1))); }

// The instruction type is rewritten with the letter b, so f32 is looked up as uint32 with b32 and
// the variant does not depend on the original letter.
Result<std::string> memory_type(const schema::Schema& schema, std::string_view ptx_type) {
  Result<std::string> storage = memory_storage_dtype(ptx_type);
  if (!storage.ok()) return storage;
  return memory_support::v2_memory_type_rust_ptx(schema, storage.value(), "b" + std::string(ptx_type.substr(1)));
}

Result<std::string> decoded_memory_register_type(const schema::Schema& schema, std::string_view ptx_type) {
  Result<std::string> storage = memory_storage_dtype(ptx_type);
  if (!storage.ok()) return storage;
  // An 8-bit value is held in a 32-bit register. The length test keeps the rule to names such as
  // u8, and the wider types go on to the table.
  if (ptx_type.size() == 2 && ptx_type[1] == '8') return std::string("u32");
  Result<std::string_view> type = tables::expr_rust_type(schema, storage.value());
  if (!type.ok()) return std::move(type).failure();
  return std::string(type.value());
}

// The type and space are resolved first, since either can fail; the semantics text cannot, and
// expects modifiers that were already checked.
Result<std::string> decoded_load_variant(const schema::Schema& schema, std::string_view ptx_type,
                                         std::string_view space, std::string_view sem, std::string_view scope,
                                         bool mmio) {
  Result<std::string> type = memory_type(schema, ptx_type);
  if (!type.ok()) return type;
  Result<std::string_view> marker = memory_support::v2_memory_space_rust(space);
  if (!marker.ok()) return std::move(marker).failure();
  return "v2::mem::variant::Ld<" + type.value() + ", " + std::string(marker.value()) + ", " +
         decoded_load_semantics(sem, scope, mmio) + ">";
}

Result<std::string> decoded_store_variant(const schema::Schema& schema, std::string_view ptx_type,
                                          std::string_view space, std::string_view sem, std::string_view scope,
                                          bool mmio, int64_t lanes, uint64_t sinks) {
  Result<std::string> type = memory_type(schema, ptx_type);
  if (!type.ok()) return type;
  Result<std::string_view> marker = memory_support::v2_memory_space_rust(space);
  if (!marker.ok()) return std::move(marker).failure();
  const std::string base = type.value() + ", " + std::string(marker.value()) + ", ";
  const std::string semantics = decoded_store_semantics(sem, scope, mmio);
  // A single lane has a form without width or sinks, so a sinks value passed along with one lane
  // is ignored.
  if (lanes == 1) return "v2::mem::variant::St<" + base + semantics + ">";
  std::string text = "v2::mem::variant::StVec<" + base + std::to_string(lanes) + ", " + semantics;
  // The sink argument is written only when nonzero, so a full vector ends with its semantics. With
  // 4 lanes and no sinks the arguments are type, space, 4 and semantics.
  if (sinks != 0) text += ", " + std::to_string(sinks);
  return text + ">";
}

// Returns two lines that must stay in this order. The first decodes every lane, inactive ones
// included, and marks a failure with u32::MAX, as the closure cannot leave the surrounding
// function. The second looks for that mark in active lanes alone, so a bad address in an inactive
// lane raises no error. An address that decoded to u32::MAX itself would count as a failure.
std::vector<std::string> shared_address_decode_lines(std::string_view source, std::string_view name) {
  const std::string s(source), n(name);
  return {"let " + n + " = WarpValue::from_fn(|lane| decode_generic_shared_address(" + s +
              "[lane]).unwrap_or(u32::MAX));",
          "if ctx.active_mask().into_iter().any(|lane| " + n +
              "[lane] == u32::MAX) { return Err(EngineError::message(\"cvta.to.shared requires a generic shared "
              "address\")); }"};
}

}  // namespace frontend::emit::raw_memory
