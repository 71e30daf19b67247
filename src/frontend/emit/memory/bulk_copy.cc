// Non-tensor bulk copies: global to shared memory of the issuing CTA or of
// cluster CTAs, shared to cluster shared memory (plain or reducing), shared
// to global memory (plain, byte-masked or reducing), the st.bulk zero fill
// and cp.async.mbarrier.arrive. Each call is one engine call, issued and
// never awaited: copies into shared memory complete on their mbarrier,
// copies to global memory join the lane's bulk group.
#include <limits>
#include <utility>

#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/quote.h"

namespace frontend::emit::atomic_bulk {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
using Fixed = std::pair<std::string_view, std::string_view>;
namespace ms = memory_support;

// Completion text required of the three copies into shared memory; the two tables for copies to
// global memory require bulk_group in its place.
constexpr std::string_view kCompleteTx = "mbarrier::complete_tx::bytes";

// The modifier tables below hold the pairs that require_form demands with exactly these values.
// Modifiers that vary between calls, such as scope, report or multicast, are left out of them and
// read one by one in the parts functions.
constexpr Fixed kG2sCta[] = {{"api", "async"}, {"kind", "bulk"}, {"dst", "shared::cta"}, {"src", "global"},
                             {"completion", kCompleteTx}};
constexpr Fixed kG2sCluster[] = {{"api", "async"}, {"kind", "bulk"}, {"dst", "shared::cluster"}, {"src", "global"},
                                 {"completion", kCompleteTx}};
constexpr Fixed kS2c[] = {{"api", "async"}, {"kind", "bulk"}, {"dst", "shared::cluster"}, {"src", "shared::cta"},
                          {"completion", kCompleteTx}};
constexpr Fixed kS2g[] = {{"api", "async"}, {"kind", "bulk"}, {"dst", "global"}, {"src", "shared::cta"},
                          {"completion", "bulk_group"}};
// The reducing copy also pins op to reduce. Its redop, type and scope vary, so reduce_s2g_parts
// reads them itself.
constexpr Fixed kReduceS2g[] = {{"op", "reduce"}, {"api", "async"}, {"kind", "bulk"}, {"dst", "global"},
                                {"src", "shared::cta"}, {"completion", "bulk_group"}};
// The arrive form has a target and an action in place of dst, src and completion, and its type is
// fixed at b64, so mbarrier_arrive_parts never reads the type.
constexpr Fixed kMbarrierArrive[] = {{"api", "async"}, {"target", "mbarrier"}, {"action", "arrive"}, {"type", "b64"}};

// Scopes a relaxed shared-to-cluster copy may name. bulk_copy_scope uses this list for that one
// operation and kScopes for the others.
constexpr std::string_view kClusterScopes[] = {"cta", "cluster"};
// The reduction operations the engine models for bulk reductions.
constexpr std::string_view kBulkRedops[] = {"add", "min", "max", "inc", "dec", "and", "or", "xor"};

constexpr std::pair<std::string_view, std::string_view> kReductionMarkers[] = {
    {"b16", "B16"},     {"b32", "B32"},     {"b64", "B64"},       {"b128", "B128"},    {"u8", "U8"},
    {"u16", "U16"},     {"u32", "U32"},     {"u64", "U64"},       {"s8", "I8"},        {"s16", "I16"},
    {"s32", "I32"},     {"s64", "I64"},     {"s16x2", "I16x2"},   {"u16x2", "U16x2"},  {"f16", "F16"},
    {"bf16", "Bf16"},   {"f16x2", "F16x2"}, {"bf16x2", "Bf16x2"}, {"f32", "F32"},      {"f64", "F64"},
    {"tf32", "Tf32"},   {"pred", "Pred"}};

// Operation names that bulk_parts sends to g2s_cluster_parts. A cluster operation left out of this
// list would fall through to the CTA decoding and be held to dst shared::cta.
constexpr std::string_view kClusterRows[] = {
    "vura.ptx.cp_async_bulk_g2s_cluster", "vura.ptx.cp_async_bulk_g2s_cluster_report",
    "vura.ptx.cp_async_bulk_g2s_cluster_multicast16", "vura.ptx.cp_async_bulk_g2s_cluster_multicast32"};

// Linear search by exact, case-sensitive text. The array is taken by reference so that its length
// comes from the type and an added entry needs no other change.
template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view text) {
  for (std::string_view item : list) {
    if (item == text) return true;
  }
  return false;
}

// Words the failure as Python's int(text, 16) would. The text is the part after the last separator
// with its sign still on, not the whole modifier.
Failure invalid_hex(std::string_view text) {
  return Failure::host("ValueError", "invalid literal for int() with base 16: " + frontend::quoted(text));
}

// The checks every bulk decoding opens with.
Done require_form(const DecodedPtx& ptx, std::span<const Fixed> fixed) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  // The check converts to true when a modifier is wrong, and then holds the failure that is moved
  // out to the caller.
  if (decode::Check bad = ptx.require_modifiers(fixed)) return std::move(*bad);
  return done();
}

// Tests the policy operand together with whether the cache modifier reads L2::cache_hint. The
// policy ends here: none of the parts built in this file stores it, so no engine call receives it.
Done require_cache_policy(const DecodedPtx& ptx, const std::optional<Expr>& policy) {
  if (decode::Check bad = ptx.require_cache_policy(policy, ptx.modifier_or_empty("cache") == "L2::cache_hint")) {
    return std::move(*bad);
  }
  return done();
}

// An absent operand passes. Whether it may be absent is decided by the caller, which compares it
// with the modifier that announces it.
Done optional_integer(const DecodedPtx& ptx, std::string_view name, const std::optional<Expr>& operand) {
  return operand ? integer_operand(ptx, name, *operand) : done();
}

// The operands every copy has.
struct CopyOperands {
  Expr destination, source, size;
  // Set only when copy_operands was asked for it. The copies to global memory leave it empty, and
  // the other callers dereference it without a test because they passed true.
  std::optional<Expr> mbarrier;
};

// Reads the operands in a fixed order and stops at the first failure, so a call lacking several
// operands reports the earliest. Only presence and form are settled here; the callers check the
// integer type of size.
Result<CopyOperands> copy_operands(const DecodedPtx& ptx, bool with_mbarrier) {
  Result<Expr> destination = ptx.scalar_operand("dst_mem");
  if (!destination.ok()) return std::move(destination).failure();
  Result<Expr> source = ptx.scalar_operand("src_mem");
  if (!source.ok()) return std::move(source).failure();
  Result<Expr> size = ptx.scalar_operand("size");
  if (!size.ok()) return std::move(size).failure();
  CopyOperands operands{destination.value(), source.value(), size.value(), std::nullopt};
  if (with_mbarrier) {
    Result<Expr> mbarrier = ptx.scalar_operand("mbar");
    if (!mbarrier.ok()) return std::move(mbarrier).failure();
    operands.mbarrier = mbarrier.value();
  }
  return operands;
}

Result<std::optional<Expr>> optional_operand(const DecodedPtx& ptx, std::string_view name) {
  return ptx.optional_scalar_operand(name);
}

// Shared by the two forms whose engine variant has no place for a report: the relaxed
// ignore-out-of-bounds copy and the shared-to-cluster copy.
Failure report_refused(const DecodedPtx& ptx) { return fail(ptx, " cannot carry a report pattern in this copy form"); }

Result<AtomicBulkParts> g2s_cta_parts(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  // Report and scope are read before the fixed modifiers, so a call wrong in several ways reports
  // these first. The void test above comes earlier still, although require_form repeats it, to
  // keep a result type the first complaint.
  Result<int64_t> report = copy_report_pattern(ptx);
  if (!report.ok()) return std::move(report).failure();
  Result<CopyScope> scope = bulk_copy_scope(ptx);
  if (!scope.ok()) return std::move(scope).failure();
  if (Done ok = require_form(ptx, kG2sCta); !ok.ok()) return std::move(ok).failure();
  Result<CopyOperands> operands = copy_operands(ptx, true);
  if (!operands.ok()) return std::move(operands).failure();
  Result<std::optional<Expr>> left = optional_operand(ptx, "ignore_bytes_left");
  if (!left.ok()) return std::move(left).failure();
  Result<std::optional<Expr>> right = optional_operand(ptx, "ignore_bytes_right");
  if (!right.ok()) return std::move(right).failure();
  Result<std::optional<Expr>> policy = optional_operand(ptx, "cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  if (Done ok = integer_operand(ptx, "size", operands.value().size); !ok.ok()) return std::move(ok).failure();
  // Two tests are needed because both is false for one count as well as for none. With no modifier
  // and only the left count, ignore_oob and both are false and agree, and only the has_value
  // comparison catches the lone count. Accepted are the modifier with both counts, or neither
  // modifier nor count.
  const bool ignore_oob = ptx.modifier_or_empty("ignore_oob") == "ignore_oob";
  const bool both = left.value() && right.value();
  // One ignored-byte count without the other names no window.
  if (ignore_oob != both || left.value().has_value() != right.value().has_value()) {
    return fail(ptx, " ignore_oob modifier and ignored-byte operands disagree");
  }
  if (Done ok = optional_integer(ptx, "ignore_bytes_left", left.value()); !ok.ok()) return std::move(ok).failure();
  if (Done ok = optional_integer(ptx, "ignore_bytes_right", right.value()); !ok.ok()) return std::move(ok).failure();
  if (Done ok = require_cache_policy(ptx, policy.value()); !ok.ok()) return std::move(ok).failure();
  // The relaxed ignore-out-of-bounds variant has no report argument.
  if (scope.value() && both && report.value() != 0) return report_refused(ptx);
  CopyOperands& o = operands.value();
  // The mbarrier is present because copy_operands was called with true. Left and right are now
  // both set or both empty, which emit_bulk_to_shared relies on when it picks the variant and adds
  // arguments.
  return AtomicBulkParts(G2sCta{scope.value(), o.destination, o.source, o.size, *o.mbarrier, left.value(),
                                right.value(), report.value()});
}

Result<AtomicBulkParts> g2s_cluster_parts(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  Result<int64_t> report = copy_report_pattern(ptx);
  if (!report.ok()) return std::move(report).failure();
  Result<CopyScope> scope = bulk_copy_scope(ptx);
  if (!scope.ok()) return std::move(scope).failure();
  if (Done ok = require_form(ptx, kG2sCluster); !ok.ok()) return std::move(ok).failure();
  Result<CopyOperands> operands = copy_operands(ptx, true);
  if (!operands.ok()) return std::move(operands).failure();
  Result<std::optional<Expr>> mask = optional_operand(ptx, "cta_mask");
  if (!mask.ok()) return std::move(mask).failure();
  Result<std::optional<Expr>> policy = optional_operand(ptx, "cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  if (Done ok = integer_operand(ptx, "size", operands.value().size); !ok.ok()) return std::move(ok).failure();
  // The left side is true when the modifier is absent, the right side when the mask is present, so
  // equality means a mismatch. No modifier with a mask gives true == true and fails; a modifier
  // with a mask gives false == true and goes on.
  if (ptx.modifier_or_empty("multicast").empty() == mask.value().has_value()) {
    return fail(ptx, " multicast modifier and CTA-mask operand disagree");
  }
  if (Done ok = optional_integer(ptx, "cta_mask", mask.value()); !ok.ok()) return std::move(ok).failure();
  if (Done ok = require_cache_policy(ptx, policy.value()); !ok.ok()) return std::move(ok).failure();
  CopyOperands& o = operands.value();
  // Scope and report may both be set here, unlike in the ignore-out-of-bounds CTA form: the
  // cluster variants take a report argument beside the relaxed scope.
  return AtomicBulkParts(
      G2sCluster{scope.value(), o.destination, o.source, o.size, *o.mbarrier, mask.value(), report.value()});
}

// Returns nothing for the plain copy, which keeps the default variant name, and a full variant
// name with its type arguments for the reducing one. For dtype uint32 the text starts
// BulkS2cReduce<u32, followed by the operation and the scope.
Result<std::optional<std::string>> bulk_s2c_reduction_variant(const DecodedPtx& ptx) {
  if (ptx.op_name != "vura.ptx.cp_reduce_async_bulk_s2c") return std::optional<std::string>();
  Result<std::string> redop = ptx.modifier("redop");
  if (!redop.ok()) return std::move(redop).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  // The lookup turns the PTX pair into an operation and a dtype, and may find nothing. In that
  // case dtype and then element stay empty, so an unknown pair and a known pair with another dtype
  // end in the same failure.
  auto signature = ptx_atomic_signature(redop.value(), type.value());
  const std::string_view dtype = signature ? signature->second : "";
  const std::string_view element = dtype == "int32" ? "i32" : dtype == "uint32" ? "u32" : dtype == "uint64" ? "u64" : "";
  // Past this line signature is known to be set, since a missing one leaves element empty. The
  // dereference further down depends on it.
  if (element.empty()) return fail(ptx, " has unsupported scalar reduction");
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  // A reduction that names no scope is treated as sys. This must come before the kScopes test,
  // which would otherwise see an empty text.
  if (scope.value().empty()) scope.value() = "sys";
  // The scope becomes a name in generated code.
  if (!contains(kScopes, scope.value())) {
    return decode::unmodeled_form(ptx, "reduction scope " + frontend::quoted(scope.value()) + " is not modeled");
  }
  return std::optional<std::string>("BulkS2cReduce<" + std::string(element) + ", v2::mem::variant::" +
                                    std::string(op_name(signature->first)) + ", v2::mem::variant::" +
                                    analyze::capitalize(scope.value()) + ">");
}

Result<AtomicBulkParts> s2c_parts(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  // Stays empty for the reducing operation, whose scope modifier belongs to the reduction and is
  // read in bulk_s2c_reduction_variant. Passing that operation to bulk_copy_scope would refuse any
  // scope lacking relaxed and b128.
  CopyScope scope;
  if (ptx.op_name == "vura.ptx.cp_async_bulk_s2c") {
    Result<CopyScope> found = bulk_copy_scope(ptx);
    if (!found.ok()) return std::move(found).failure();
    scope = found.value();
  }
  if (Done ok = require_form(ptx, kS2c); !ok.ok()) return std::move(ok).failure();
  Result<CopyOperands> operands = copy_operands(ptx, true);
  if (!operands.ok()) return std::move(operands).failure();
  if (Done ok = integer_operand(ptx, "size", operands.value().size); !ok.ok()) return std::move(ok).failure();
  const CopyOperands& o = operands.value();
  // All three pointers are shared addresses in this form, so one loop checks them. The table
  // points into operands, which outlives the loop. These operands later go to the writer as they
  // are, without the shared_source step of the copies from global memory.
  for (auto [name, operand] : {std::pair<std::string_view, const Expr*>{"dst_mem", &o.destination},
                               {"src_mem", &o.source}, {"mbar", &*o.mbarrier}}) {
    Result<std::string> dtype = analyze::dtype_of(*operand);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (dtype.value() != "handle" && dtype.value() != "uint32") {
      return fail(ptx, "." + std::string(name) + " must be a shared pointer or uint32 shared address, got " +
                           frontend::quoted(dtype.value()));
    }
  }
  Result<std::optional<std::string>> reduction = bulk_s2c_reduction_variant(ptx);
  if (!reduction.ok()) return std::move(reduction).failure();
  // Read only to refuse it. A missing or disabled report gives 0 and passes, as does a pattern
  // whose digits are all zero.
  Result<int64_t> report = copy_report_pattern(ptx);
  if (!report.ok()) return std::move(report).failure();
  if (report.value() != 0) return report_refused(ptx);
  return AtomicBulkParts(S2c{reduction.value(), scope, o.destination, o.source, o.size, *o.mbarrier});
}

Result<AtomicBulkParts> s2g_parts(const DecodedPtx& ptx) {
  if (Done ok = require_form(ptx, kS2g); !ok.ok()) return std::move(ok).failure();
  // No mbarrier is requested: this direction completes through the bulk group, as kS2g demands.
  Result<CopyOperands> operands = copy_operands(ptx, false);
  if (!operands.ok()) return std::move(operands).failure();
  Result<std::optional<Expr>> policy = optional_operand(ptx, "cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  Result<std::optional<Expr>> mask = optional_operand(ptx, "byte_mask");
  if (!mask.ok()) return std::move(mask).failure();
  Result<CopyScope> scope = bulk_copy_scope(ptx);
  if (!scope.ok()) return std::move(scope).failure();
  if (Done ok = integer_operand(ptx, "size", operands.value().size); !ok.ok()) return std::move(ok).failure();
  if (Done ok = require_cache_policy(ptx, policy.value()); !ok.ok()) return std::move(ok).failure();
  // Modifier and mask must come together. The mask decides the variant in write_s2g, and the
  // modifier itself is not stored.
  if ((ptx.modifier_or_empty("cp_mask") == "cp_mask") != mask.value().has_value()) {
    return fail(ptx, " cp_mask modifier and byte-mask operand disagree");
  }
  if (Done ok = optional_integer(ptx, "byte_mask", mask.value()); !ok.ok()) return std::move(ok).failure();
  const CopyOperands& o = operands.value();
  return AtomicBulkParts(S2g{scope.value(), o.destination, o.source, o.size, mask.value()});
}

// Leaves out bulk_copy_scope because the scope here describes the reduction and stands alone in
// the variant, not wrapped in Relaxed. The type is stored as read and meets its table only when
// the call is written.
Result<AtomicBulkParts> reduce_s2g_parts(const DecodedPtx& ptx) {
  if (Done ok = require_form(ptx, kReduceS2g); !ok.ok()) return std::move(ok).failure();
  Result<CopyOperands> operands = copy_operands(ptx, false);
  if (!operands.ok()) return std::move(operands).failure();
  Result<std::optional<Expr>> policy = optional_operand(ptx, "cache_policy");
  if (!policy.ok()) return std::move(policy).failure();
  if (Done ok = integer_operand(ptx, "size", operands.value().size); !ok.ok()) return std::move(ok).failure();
  if (Done ok = require_cache_policy(ptx, policy.value()); !ok.ok()) return std::move(ok).failure();
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  // An absent scope means sys, set before the membership test below so that the default passes
  // through the same check as a written scope.
  if (scope.value().empty()) scope.value() = "sys";
  Result<std::string> redop = ptx.modifier("redop");
  if (!redop.ok()) return std::move(redop).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  // Both texts become names in generated code.
  if (!contains(kBulkRedops, redop.value())) {
    return decode::unmodeled_form(ptx, "reduction operation " + frontend::quoted(redop.value()) + " is not modeled");
  }
  if (!contains(kScopes, scope.value())) {
    return decode::unmodeled_form(ptx, "reduction scope " + frontend::quoted(scope.value()) + " is not modeled");
  }
  const CopyOperands& o = operands.value();
  return AtomicBulkParts(ReduceS2g{scope.value(), redop.value(), type.value(), o.destination, o.source, o.size});
}

Result<AtomicBulkParts> mbarrier_arrive_parts(const DecodedPtx& ptx) {
  if (Done ok = require_form(ptx, kMbarrierArrive); !ok.ok()) return std::move(ok).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  // An empty space is accepted and handled like the shared ones: the writer passes the address as
  // v2::Shared in all three cases, and the space is not stored.
  if (!space.value().empty() && space.value() != "shared::cta" && space.value() != "shared") {
    return fail(ptx, " has unsupported space " + frontend::quoted(space.value()));
  }
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  // Finds the pointer behind the address while decoding, so an address the rules refuse fails
  // before anything is emitted. Both the address and this pointer are kept, since the writer needs
  // the two together.
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(address.value(), ptx.op_name + ".addr", ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  return AtomicBulkParts(
      MbarrierArrive{address.value(), source.value().pointer, ptx.modifier_or_empty("noinc") == "noinc"});
}

// Has its own checks instead of require_form because weak and space are optional: each may be
// empty or hold one accepted value, which a table of fixed pairs does not express.
Result<AtomicBulkParts> st_bulk_parts(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  Result<std::string> weak = ptx.modifier("weak");
  if (!weak.ok()) return std::move(weak).failure();
  if (!weak.value().empty() && weak.value() != "weak") {
    return fail(ptx, " has unsupported weak modifier " + frontend::quoted(weak.value()));
  }
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (!space.value().empty() && space.value() != "shared::cta") {
    return fail(ptx, " has unsupported space " + frontend::quoted(space.value()));
  }
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<Expr> size = ptx.scalar_operand("size");
  if (!size.ok()) return std::move(size).failure();
  Result<std::string> address_dtype = analyze::dtype_of(address.value());
  if (!address_dtype.ok()) return std::move(address_dtype).failure();
  const std::string& a = address_dtype.value();
  // A handle is accepted in either space, a bare uint32 only when the space is written as
  // shared::cta. A uint32 with no space is refused, and the message then calls the space generic.
  if (a != "handle" && !(space.value() == "shared::cta" && a == "uint32")) {
    return fail(ptx, ".addr has invalid " + (space.value().empty() ? std::string("generic") : space.value()) +
                         " address dtype " + frontend::quoted(a));
  }
  Result<std::string> size_dtype = analyze::dtype_of(size.value());
  if (!size_dtype.ok()) return std::move(size_dtype).failure();
  const std::string& s = size_dtype.value();
  // Only these four dtypes pass. lane_i64 later brings whichever it is to 64 bits.
  if (s != "int32" && s != "int64" && s != "uint32" && s != "uint64") {
    return fail(ptx, ".size must be a 32- or 64-bit integer, got " + frontend::quoted(s));
  }
  // The space is kept as written, possibly empty. write_st_bulk chooses between the generic and
  // the shared variant from it, and record_bulk_write passes it on.
  return AtomicBulkParts(StBulk{space.value(), address.value(), size.value()});
}

// ---- Writing ------------------------------------------------------------------------
Result<RustValue> global_pointer(Emitter& e, const Expr& operand) {
  Result<RustValue> value = e.emit_expr(operand);
  if (!value.ok() || value.value().rust_type == "PhysicalPtr") return value;
  return ms::emit_address_pointer(e, operand, "global", std::move(value).value(), kActive);
}

// A size, mask or byte count as a per-lane "i64".
Result<RustValue> lane_i64(Emitter& e, const Expr& operand) {
  Result<RustValue> value = e.emit_expr(operand);
  if (!value.ok()) return value;
  Result<RustValue> wide = e.as_i64(std::move(value).value());
  if (!wide.ok()) return wide;
  return e.as_warp_value(std::move(wide).value());
}

// Wraps a scope that bulk_copy_scope has accepted. The text goes straight into generated code as a
// name, so it must not be called with unchecked text.
std::string relaxed(std::string_view scope) {
  return "v2::mem::variant::Relaxed<v2::mem::variant::" + analyze::capitalize(scope) + ">";
}

// Joins the items as (a, b, c). One item would give (a), which Rust reads as a plain parenthesized
// expression and not as a tuple; the callers pass at least two, and write_mbarrier_arrive hands
// over its single operand without this function.
std::string tuple(const std::vector<std::string>& items) {
  std::string text = "(";
  for (size_t i = 0; i < items.size(); ++i) text += (i > 0 ? ", " : "") + items[i];
  return text + ")";
}

// Settles the memory space of the source and the family of variant names. The first two copy from
// global memory, the last from shared memory.
enum class BulkToSharedMode { Cluster, Cta, SharedToCluster };

// Common form of the three copies into shared memory. emit_decoded_bulk fills it by position, so
// the order of the fields is part of its use: the first four share one type, and swapping two
// would still compile. Note that mbarrier comes before size here, while the engine arguments put
// it after.
struct BulkToShared {
  Expr destination, source, mbarrier, size;
  BulkToSharedMode mode;
  std::optional<Expr> cta_mask, ignore_left, ignore_right;
  std::optional<std::string> reduction;
  int64_t report = 0;
  CopyScope scope;
};

Done emit_bulk_to_shared(Emitter& e, const DecodedPtx& ptx, const BulkToShared& copy, int64_t site,
                         const std::optional<std::string>& context) {
  const std::string& op = ptx.op_name;
  const bool to_cluster = copy.mode == BulkToSharedMode::SharedToCluster;
  // Pointers are emitted as destination, mbarrier, source, which differs from their order in the
  // argument tuple below. The emission order also decides which failure is reported first.
  Result<RustValue> destination = decoded_shared_pointer(e, copy.destination, op + ".dst_mem");
  if (!destination.ok()) return std::move(destination).failure();
  Result<RustValue> mbarrier = decoded_shared_pointer(e, copy.mbarrier, op + ".mbar");
  if (!mbarrier.ok()) return std::move(mbarrier).failure();
  Result<RustValue> source =
      to_cluster ? decoded_shared_pointer(e, copy.source, op + ".src_mem") : global_pointer(e, copy.source);
  if (!source.ok()) return std::move(source).failure();
  // Each pointer must have resolved to a physical address, since the argument texts below are
  // built on that. Anything else is reported as unsupported and not as a malformed call.
  for (const RustValue* pointer : {&destination.value(), &source.value(), &mbarrier.value()}) {
    if (pointer->rust_type != "PhysicalPtr") return Failure::unsupported(op + " pointers must resolve to physical addresses");
  }
  Result<RustValue> size = lane_i64(e, copy.size);
  if (!size.ok()) return std::move(size).failure();
  // The first four arguments are the same in all modes: destination, source, size, mbarrier.
  // Mode-specific values are appended after them, so a mask or an ignored-byte count is always
  // fifth or later.
  std::vector<std::string> arguments = {address_operand("v2::Shared", destination.value()),
                                        address_operand(to_cluster ? "v2::Shared" : "v2::Global", source.value()),
                                        abi::register_value(size.value().code),
                                        address_operand("v2::Shared", mbarrier.value())};
  std::string kind;
  if (copy.mode == BulkToSharedMode::Cluster) {
    kind = "BulkG2sCluster";
    if (copy.cta_mask) {
      Result<RustValue> mask = lane_i64(e, *copy.cta_mask);
      if (!mask.ok()) return std::move(mask).failure();
      arguments.push_back(abi::register_value(mask.value().code));
      kind += "Multicast";
    }
  } else if (copy.mode == BulkToSharedMode::Cta) {
    // Decoding lets through both counts or none, so the either test here and the both test below
    // agree. The left count must be appended before the right.
    kind = copy.ignore_left || copy.ignore_right ? "BulkG2sCtaIgnoreOob" : "BulkG2sCta";
    if (copy.ignore_left && copy.ignore_right) {
      for (const Expr& count : {*copy.ignore_left, *copy.ignore_right}) {
        Result<RustValue> value = lane_i64(e, count);
        if (!value.ok()) return std::move(value).failure();
        arguments.push_back(abi::register_value(value.value().code));
      }
    }
  } else {
    kind = copy.reduction.value_or("BulkSharedToCluster");
  }
  // Builds the type arguments. Without a scope, report 0 leaves BulkG2sCta bare and report 5 gives
  // BulkG2sCta<5>. With a scope, shared-to-cluster and ignore-out-of-bounds copies take the
  // relaxed scope alone; the others take both, and the report is then written even when 0, as in
  // BulkG2sCluster<0, ...>. A reducing variant already has its arguments and arrives with no scope
  // and report 0, so nothing is added.
  if (!copy.scope) {
    if (copy.report != 0) kind += "<" + std::to_string(copy.report) + ">";
  } else if (to_cluster || kind == "BulkG2sCtaIgnoreOob") {
    kind += "<" + relaxed(*copy.scope) + ">";
  } else {
    kind += "<" + std::to_string(copy.report) + ", " + relaxed(*copy.scope) + ">";
  }
  // The reducing copy goes through a separate engine operation, while its argument tuple is laid
  // out like that of the plain copy.
  const std::string_view operation = copy.reduction ? "async_copy::cp_reduce_async_bulk" : "async_copy::cp_async_bulk";
  emit_stateful(e, operation, site, tuple(arguments), "v2::async_copy::variant::" + kind, context, false);
  return done();
}

// Mirrors emit_bulk_to_shared with the spaces exchanged and no mbarrier argument, so the tuple has
// three items, or four with a byte mask.
Done write_s2g(Emitter& e, const DecodedPtx& ptx, const S2g& copy, int64_t site,
               const std::optional<std::string>& context) {
  Result<RustValue> destination = global_pointer(e, copy.destination);
  if (!destination.ok()) return std::move(destination).failure();
  Result<RustValue> source = decoded_shared_pointer(e, copy.source, ptx.op_name + ".src_mem");
  if (!source.ok()) return std::move(source).failure();
  if (destination.value().rust_type != "PhysicalPtr" || source.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(ptx.op_name + " pointers must resolve to physical addresses");
  }
  Result<RustValue> size = lane_i64(e, copy.size);
  if (!size.ok()) return std::move(size).failure();
  std::vector<std::string> arguments = {address_operand("v2::Global", destination.value()),
                                        address_operand("v2::Shared", source.value()),
                                        abi::register_value(size.value().code)};
  std::string kind = "BulkS2g";
  // The mask adds both an argument and the Masked suffix. The suffix has to be appended before the
  // scope, because the type arguments follow the complete name: BulkS2gMasked<...>.
  if (copy.byte_mask) {
    Result<RustValue> mask = lane_i64(e, *copy.byte_mask);
    if (!mask.ok()) return std::move(mask).failure();
    arguments.push_back(abi::register_value(mask.value().code));
    kind += "Masked";
  }
  if (copy.scope) kind += "<" + relaxed(*copy.scope) + ">";
  emit_stateful(e, "async_copy::cp_async_bulk", site, tuple(arguments), "v2::async_copy::variant::" + kind, context,
                false);
  return done();
}

Done write_reduce_s2g(Emitter& e, const DecodedPtx& ptx, const ReduceS2g& copy, int64_t site,
                      const std::optional<std::string>& context) {
  Result<RustValue> destination = global_pointer(e, copy.destination);
  if (!destination.ok()) return std::move(destination).failure();
  Result<RustValue> source = decoded_shared_pointer(e, copy.source, ptx.op_name + ".src_mem");
  if (!source.ok()) return std::move(source).failure();
  if (destination.value().rust_type != "PhysicalPtr") {
    return Failure::unsupported(ptx.op_name + " destination must resolve to a physical address");
  }
  Result<RustValue> size = lane_i64(e, copy.size);
  if (!size.ok()) return std::move(size).failure();
  // This lookup is the only test of the reduction type. A type outside kReductionMarkers ends as a
  // ValueError here, before the engine call is emitted but after the operands were.
  std::optional<std::string_view> name = register_call::table_marker(kReductionMarkers, copy.ptx_type);
  if (!name) return Failure::host("ValueError", "PTX type " + copy.ptx_type + " has no register marker");
  // Three type arguments in fixed order: register marker, operation, scope. Operation and scope
  // were matched against their lists in reduce_s2g_parts, so the joined text consists of known
  // names.
  const std::string variant = "v2::async_copy::variant::BulkS2gReduce<" + register_call::marker(*name) +
                              ", v2::async_copy::variant::Reduce" + analyze::capitalize(copy.redop) +
                              ", v2::mem::variant::" + analyze::capitalize(copy.scope) + ">";
  emit_stateful(e, "async_copy::cp_reduce_async_bulk", site,
                tuple({address_operand("v2::Global", destination.value()), address_operand("v2::Shared", source.value()),
                       abi::register_value(size.value().code)}),
                variant, context, false);
  return done();
}

// Resolves the address, emits it, and converts it only if it is not yet physical. The conversion
// takes the original address and its space, not the resolved source, together with the value just
// emitted.
Done write_st_bulk(Emitter& e, const DecodedPtx& ptx, const StBulk& fill, int64_t site,
                   const std::optional<std::string>& context) {
  const std::string& op = ptx.op_name;
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(fill.address, op + ".addr", ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  Result<RustValue> pointer = e.emit_expr(source.value().pointer);
  if (!pointer.ok()) return std::move(pointer).failure();
  if (pointer.value().rust_type != "PhysicalPtr") {
    pointer = ms::emit_address_pointer(e, fill.address, fill.space, std::move(pointer).value(), kActive);
    if (!pointer.ok()) return std::move(pointer).failure();
    // Checked again because the conversion can succeed and still give another type.
    if (pointer.value().rust_type != "PhysicalPtr") {
      return Failure::unsupported(op + " address must resolve to a physical address");
    }
  }
  Result<RustValue> size = lane_i64(e, fill.size);
  if (!size.ok()) return std::move(size).failure();
  std::string_view kind, space;
  // An empty space selects the generic variant and address type; a shared one selects the shared
  // pair. Kind and space must be chosen together, as the argument type belongs to the variant.
  if (fill.space.empty()) {
    kind = "StBulkZeroGeneric";
    space = "v2::Generic";
  } else if (fill.space == "shared::cta" || fill.space == "shared") {
    kind = "StBulkZeroShared";
    space = "v2::Shared";
  } else {
    return Failure::unsupported(op + " state space " + frontend::quoted(fill.space) + " has no st.bulk variant");
  }
  emit_stateful(e, "mem::st_bulk", site,
                tuple({address_operand(space, pointer.value()), abi::register_value(size.value().code)}),
                "v2::mem::variant::" + std::string(kind), context, false);
  return done();
}

Done write_mbarrier_arrive(Emitter& e, const DecodedPtx& ptx, const MbarrierArrive& arrive, int64_t site,
                           const std::optional<std::string>& context) {
  // Takes the address and the pointer found while decoding, so the source is not searched for a
  // second time here.
  Result<RustValue> pointer = shared_source_pointer(e, arrive.address, arrive.address_source, ptx.op_name + ".addr");
  if (!pointer.ok()) return std::move(pointer).failure();
  emit_stateful(e, "async_copy::cp_async_mbarrier_arrive", site, address_operand("v2::Shared", pointer.value()),
                std::string("v2::async_copy::variant::") +
                    (arrive.noinc ? "CpAsyncMbarrierArriveNoInc" : "CpAsyncMbarrierArrive"),
                context, false);
  return done();
}

// The shared-memory pointer behind a converted destination or mbarrier.
Result<Expr> shared_source(const DecodedPtx& ptx, const Expr& operand, std::string_view name) {
  Result<ms::SharedPointerSource> source =
      ms::shared_pointer_source(operand, ptx.op_name + std::string(name), ms::default_shared_source_rules());
  if (!source.ok()) return std::move(source).failure();
  return source.value().pointer;
}

}  // namespace

// Reads the text after the last :: as a signed hexadecimal number; a value ending in ::1f gives
// 31. An absent or disabled report gives 0, which the writers treat as no report.
Result<int64_t> copy_report_pattern(const DecodedPtx& ptx) {
  const std::string value = ptx.modifier_or_empty("report");
  if (value.empty() || value == "mbarrier::report::disabled") return int64_t{0};
  const size_t separator = value.rfind("::");
  // The offset of 2 skips the separator itself. Text without a separator is read whole. The views
  // point into value, which lives until the function returns.
  const std::string_view text = separator == std::string::npos ? std::string_view(value)
                                                               : std::string_view(value).substr(separator + 2);
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Covers an empty tail as well as a lone sign.
  if (digits.empty()) return invalid_hex(text);
  // Accumulated as a magnitude so that the lowest 64-bit value reads too.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Tests for overflow before multiplying: magnitude * 16 + digit stays within limit exactly
    // when magnitude is at most (limit - digit) / 16. For a negative number, 2^59 followed by
    // digit 0 passes and gives 2^63, while digit 1 fails. The digit test must stand first, since
    // -1 cast to unsigned would spoil the subtraction.
    if (digit < 0 || magnitude > (limit - static_cast<uint64_t>(digit)) / 16) return invalid_hex(text);
    magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
  }
  // 2^63 does not fit in int64_t, so it cannot be cast and negated like the smaller values and is
  // returned as the minimum directly.
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                         : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Two outcomes succeed: an empty scope for weak or unnamed semantics, and a scope name for relaxed
// ones with type b128. The writers add a Relaxed argument exactly when the scope is set.
Result<CopyScope> bulk_copy_scope(const DecodedPtx& ptx) {
  Result<std::string> sem = ptx.modifier("sem");
  if (!sem.ok()) return std::move(sem).failure();
  Result<std::string> scope = ptx.modifier("scope");
  if (!scope.ok()) return std::move(scope).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  const std::string& s = sem.value();
  if (s == "relaxed" && type.value() == "b128") {
    const bool cluster_only = ptx.op_name == "vura.ptx.cp_async_bulk_s2c";
    // A scope outside the permitted list does not fail here but falls through. The weak test below
    // then rejects it because sem is relaxed, so both kinds of error share one message.
    if (cluster_only ? contains(kClusterScopes, scope.value()) : contains(kScopes, scope.value())) {
      return CopyScope(scope.value());
    }
  }
  // Weak semantics must stand alone: a scope or type written beside them is refused, not ignored.
  if ((s.empty() || s == "weak") && scope.value().empty() && type.value().empty()) return CopyScope();
  return fail(ptx, " requires weak or relaxed.scope.b128 semantics");
}

// Chooses the decoding by exact operation name. What matches no name is decoded as a copy from
// global memory to the issuing CTA, so callers should pass only bulk operations; others are then
// measured against that form's modifiers.
Result<AtomicBulkParts> bulk_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  if (op == "vura.ptx.st_bulk") return st_bulk_parts(ptx);
  if (contains(kClusterRows, op)) return g2s_cluster_parts(ptx);
  if (op == "vura.ptx.cp_async_bulk_s2c" || op == "vura.ptx.cp_reduce_async_bulk_s2c") return s2c_parts(ptx);
  if (op == "vura.ptx.cp_async_bulk_s2g") return s2g_parts(ptx);
  // The noftz operation is decoded like the plain one. Its type still comes from the type modifier
  // and not from the operation name.
  if (op == "vura.ptx.cp_reduce_async_bulk_s2g" || op == "vura.ptx.cp_reduce_async_bulk_s2g_f32_noftz") {
    return reduce_s2g_parts(ptx);
  }
  if (op == "vura.ptx.cp_async_mbarrier_arrive") return mbarrier_arrive_parts(ptx);
  return g2s_cta_parts(ptx);
}

// Records the destination of the zero fill and of the two copies to global memory. Copies into
// shared memory and the mbarrier arrive succeed without a record.
Done record_bulk_write(Emitter& e, const AtomicBulkParts& parts) {
  if (const auto* fill = std::get_if<StBulk>(&parts)) return ms::record_pointer_write(e, fill->address, fill->space);
  if (const auto* copy = std::get_if<S2g>(&parts)) return ms::record_pointer_write(e, copy->destination, "global");
  if (const auto* reduce = std::get_if<ReduceS2g>(&parts)) {
    return ms::record_pointer_write(e, reduce->destination, "global");
  }
  return done();
}

// Expects parts that bulk_parts built from the same ptx: the writers take their operand labels
// from ptx and rely on the pairings checked during decoding.
Done emit_decoded_bulk(Emitter& e, const DecodedPtx& ptx, const AtomicBulkParts& parts, int64_t site,
                       const std::optional<std::string>& context) {
  if (const auto* copy = std::get_if<G2sCta>(&parts)) {
    // Destination and mbarrier are replaced by the pointers behind them before writing. The source
    // stays as decoded because it is a global address and goes through global_pointer.
    Result<Expr> destination = shared_source(ptx, copy->destination, ".dst_mem");
    if (!destination.ok()) return std::move(destination).failure();
    Result<Expr> mbarrier = shared_source(ptx, copy->mbarrier, ".mbar");
    if (!mbarrier.ok()) return std::move(mbarrier).failure();
    return emit_bulk_to_shared(e, ptx,
                               {destination.value(), copy->source, mbarrier.value(), copy->size, BulkToSharedMode::Cta,
                                std::nullopt, copy->ignore_left, copy->ignore_right, std::nullopt, copy->report,
                                copy->scope},
                               site, context);
  }
  if (const auto* copy = std::get_if<G2sCluster>(&parts)) {
    Result<Expr> destination = shared_source(ptx, copy->destination, ".dst_mem");
    if (!destination.ok()) return std::move(destination).failure();
    Result<Expr> mbarrier = shared_source(ptx, copy->mbarrier, ".mbar");
    if (!mbarrier.ok()) return std::move(mbarrier).failure();
    return emit_bulk_to_shared(e, ptx,
                               {destination.value(), copy->source, mbarrier.value(), copy->size,
                                BulkToSharedMode::Cluster, copy->cta_mask, std::nullopt, std::nullopt, std::nullopt,
                                copy->report, copy->scope},
                               site, context);
  }
  if (const auto* copy = std::get_if<S2c>(&parts)) {
    // The operands go on unchanged, since s2c_parts has already limited them to handles and uint32
    // addresses. The report is a literal 0 because decoding refuses any other.
    return emit_bulk_to_shared(e, ptx,
                               {copy->destination, copy->source, copy->mbarrier, copy->size,
                                BulkToSharedMode::SharedToCluster, std::nullopt, std::nullopt, std::nullopt,
                                copy->reduction, 0, copy->scope},
                               site, context);
  }
  if (const auto* copy = std::get_if<S2g>(&parts)) return write_s2g(e, ptx, *copy, site, context);
  if (const auto* copy = std::get_if<ReduceS2g>(&parts)) return write_reduce_s2g(e, ptx, *copy, site, context);
  if (const auto* arrive = std::get_if<MbarrierArrive>(&parts)) {
    return write_mbarrier_arrive(e, ptx, *arrive, site, context);
  }
  if (const auto* fill = std::get_if<StBulk>(&parts)) return write_st_bulk(e, ptx, *fill, site, context);
  // Reached only when the variant holds an alternative not tested above, which means that the
  // caller chose the wrong writer and not that the input was malformed.
  return Failure::host("RuntimeError", "an atomic variant reached the bulk-copy writer");
}

}  // namespace frontend::emit::atomic_bulk
