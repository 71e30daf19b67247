// Commit and wait groups of cp.async and bulk copies, st.async and
// red.async into cluster shared memory, and the global release stores and
// reductions. Each handler checks its call into a parts record before the
// first line, then writes the call inside its predicated region.
#include "frontend/emit/memory/async_copy.h"

#include <charconv>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/core/register_bits.h"
#include "frontend/emit/core/register_call.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::async_copy {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
namespace ms = memory_support;

constexpr std::string_view kActive = "ctx.active_mask()";

// One group operation: the modifiers its call must carry and the engine operation it turns into.
// Bulk rows also demand kind='bulk', and wait rows carry a pending count.
struct GroupRow {
  std::string_view op;
  std::string_view action;
  bool bulk;
  bool wait;
  std::string_view operation;
};
// wait_all has no engine operation of its own. It borrows cp_async_wait_group with a count of 0,
// and emit_async_group puts a commit in front of it.
constexpr GroupRow kGroupRows[] = {
    {"vura.ptx.cp_async_commit_group", "commit_group", false, false, "async_copy::cp_async_commit_group"},
    {"vura.ptx.cp_async_wait_group", "wait_group", false, true, "async_copy::cp_async_wait_group"},
    {"vura.ptx.cp_async_wait_all", "wait_all", false, true, "async_copy::cp_async_wait_group"},
    {"vura.ptx.cp_async_bulk_commit_group", "commit_group", true, false, "async_copy::cp_async_bulk_commit_group"},
    {"vura.ptx.cp_async_bulk_wait_group", "wait_group", true, true, "async_copy::cp_async_bulk_wait_group"},
};

// A modifier and the values it may take. An empty string in the list accepts a modifier whose
// value is empty.
struct AllowedModifier {
  std::string_view name;
  std::vector<std::string> values;
};

Failure fail(const DecodedPtx& ptx, const std::string& detail) { return Failure::unsupported(ptx.op_name + detail); }

// Formats one engine call as a complete statement, semicolon included. The context is passed as a
// view, which is valid because the caller's string outlives this call.
std::string engine_call(std::string_view operation, int64_t site, const abi::Texts& operands,
                        std::optional<std::string_view> variant, const std::optional<std::string>& context,
                        bool awaited) {
  std::optional<std::string_view> ctx;
  if (context) ctx = *context;
  return abi::warp_call(operation, abi::site(static_cast<uint64_t>(site)), operands, variant, ctx, awaited, true) + ";";
}

// The pointer code is cloned in the generated text, so the name it refers to stays usable
// afterwards.
std::string shared_address(const RustValue& pointer) {
  return abi::address("v2::Shared", abi::cloned(pointer.code), std::nullopt);
}

bool is_predicate_dtype(std::string_view dtype) { return tables::is_integer_dtype(dtype) || dtype == "bool"; }

// The width of a "type" modifier: its text after the first character.
std::optional<int64_t> type_width(std::string_view type) {
  // A letter alone has no width. "b128" gives 128, whereas "f32x2" gives nothing because the
  // digits must run to the end of the text.
  if (type.size() < 2) return std::nullopt;
  int64_t width = 0;
  const char* first = type.data() + 1;
  const char* last = type.data() + type.size();
  auto [end, error] = std::from_chars(first, last, width);
  if (error != std::errc() || end != last) return std::nullopt;
  return width;
}

// Matches a commit or wait call against its table row and collects what the writer needs, without
// emitting anything.
Result<AsyncGroupParts> group_parts(const Emitter& e, const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  const GroupRow* row = nullptr;
  for (const GroupRow& candidate : kGroupRows) {
    if (candidate.op == op) row = &candidate;
  }
  // An operation without a row points to a handler bound to the wrong op, so it is reported as a
  // host error and not as unsupported input.
  if (!row) return Failure::host("RuntimeError", op + " is no group row");
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  if (ptx.predicate) {
    Result<std::string> dtype = analyze::dtype_of(*ptx.predicate);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (!is_predicate_dtype(dtype.value())) return fail(ptx, " predicate must lower to bool or integer");
  }
  Result<std::string> api = ptx.modifier("api");
  if (!api.ok()) return std::move(api).failure();
  if (api.value() != "async") return fail(ptx, " requires api='async'");
  if (row->bulk) {
    Result<std::string> kind = ptx.modifier("kind");
    if (!kind.ok()) return std::move(kind).failure();
    if (kind.value() != "bulk") return fail(ptx, " requires kind='bulk'");
  }
  Result<std::string> action = ptx.modifier("action");
  if (!action.ok()) return std::move(action).failure();
  if (action.value() != row->action) return fail(ptx, " requires action=" + frontend::quoted(row->action));
  AsyncGroupParts parts{std::nullopt, std::string(row->operation), std::nullopt};
  // Commits leave with pending and variant both empty. The writer tells a commit from a wait by
  // that, so the two must be filled together.
  if (!row->wait) return parts;
  // wait_all takes no group operand; a pending count of 0 stands for waiting until no group is
  // left.
  if (row->action == "wait_all") {
    parts.pending = 0;
  } else {
    Result<Expr> group = ptx.scalar_operand("group");
    if (!group.ok()) return std::move(group).failure();
    Result<int64_t> pending = static_group(e.ctx, group.value(), op);
    if (!pending.ok()) return std::move(pending).failure();
    parts.pending = pending.value();
  }
  if (!row->bulk) {
    parts.variant = "v2::async_copy::variant::CpAsyncWaitGroup";
  } else {
    // The read form of a bulk wait is chosen by the exact modifier text "read"; an absent or
    // different value selects the plain wait.
    parts.variant = ptx.modifier_or_empty("read") == "read" ? "v2::async_copy::variant::BulkWaitGroupRead"
                                                            : "v2::async_copy::variant::BulkWaitGroup";
  }
  return parts;
}

// Writes the group call inside the region opened for its predicate. A wait goes out through
// emit_suspend_line as an awaited call, a commit as an ordinary line.
Done emit_async_group(Emitter& e, const DecodedPtx& ptx, const AsyncGroupParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region = ms::open_shadow_predicated_region(
      e, ptx.predicate, "async_group", ptx.op_name + " predicate must lower to bool or integer");
  if (!region.ok()) return std::move(region).failure();
  // Refers into the region, so it must not be used after the region is moved into the close call
  // at the end.
  const std::optional<std::string>& context = region.value().context;
  if (ptx.op_name == "vura.ptx.cp_async_wait_all") {
    // wait_all commits first, for the same lanes as the wait.
    e.emit_line(engine_call("async_copy::cp_async_commit_group", site, {}, std::nullopt, context, false));
  }
  // cp_async_wait_all arrives here with the operand "0_i64". Dereferencing the variant is valid
  // because group_parts sets one for each row that has a pending count.
  if (parts.pending) {
    e.emit_suspend_line(
        engine_call(parts.operation, site, {std::to_string(*parts.pending) + "_i64"}, *parts.variant, context, true));
  } else {
    e.emit_line(engine_call(parts.operation, site, {}, std::nullopt, context, false));
  }
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

// Fails in two ways: the modifier cannot be read, or its value is not in the list, in which case
// the message shows both the list and the value found.
Done require_allowed(const DecodedPtx& ptx, const AllowedModifier& allowed) {
  Result<std::string> value = ptx.modifier(allowed.name);
  if (!value.ok()) return std::move(value).failure();
  for (const std::string& candidate : allowed.values) {
    if (candidate == value.value()) return done();
  }
  return fail(ptx, " requires " + std::string(allowed.name) + "=" + frontend::quoted_list(allowed.values) + ", got " +
                       frontend::quoted(value.value()));
}

// Checks the register call, the modifiers and the payload shape, and keeps the payload lanes in
// operand order.
Result<StAsyncParts> st_async_parts(const decode::Decoded& call) {
  Result<register_call::RegisterOperands> registers = register_call::require_register_call(call, false);
  if (!registers.ok()) return std::move(registers).failure();
  const DecodedPtx& ptx = *call.ptx;
  // Weak and the cluster space may be left empty, but the completion mode must be spelled out.
  const AllowedModifier allowed[] = {{"weak", {"", "weak"}},
                                     {"space", {"", "shared::cluster"}},
                                     {"completion", {"mbarrier::complete_tx::bytes"}}};
  for (const AllowedModifier& modifier : allowed) {
    if (Done ok = require_allowed(ptx, modifier); !ok.ok()) return std::move(ok).failure();
  }
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::span<const decode::Lane>> lanes = ptx.operand("b");
  if (!lanes.ok()) return std::move(lanes).failure();
  Result<Expr> mbarrier = ptx.scalar_operand("mbar");
  if (!mbarrier.ok()) return std::move(mbarrier).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  std::optional<int64_t> width = type_width(type.value());
  if (!width) return Failure::host("ValueError", "st.async type width");
  // Despite its name this is a count of bits, element width times lanes, which is why it goes
  // through the same test as the width. Two b64 lanes give 128 and pass; three b32 lanes give 96
  // and two b128 lanes give 256, and both are refused.
  const int64_t bytes = *width * static_cast<int64_t>(lanes.value().size());
  const auto fits = [](int64_t bits) { return bits == 32 || bits == 64 || bits == 128; };
  if (!fits(*width) || !fits(bytes)) return fail(ptx, " requires a 4, 8, or 16-byte payload");
  StAsyncParts parts{{}, address.value(), mbarrier.value(), *width};
  for (const decode::Lane& lane : lanes.value()) {
    // A lane can be empty in the decoded operand. A store has to read a value from each lane, so
    // an empty one is an error here.
    if (!lane) return Failure::host("ValueError", "sunk lane in a st.async payload");
    parts.values.push_back(*lane);
  }
  return parts;
}

// Resolves the target and the barrier, takes the payload as unsigned bits, cuts it into 32-bit
// words and passes them as one array.
Done emit_st_async(Emitter& e, const DecodedPtx& ptx, const StAsyncParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, ptx.predicate, "st_async", "st.async predicate must be bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<RustValue> address = emit_raw_shared_pointer(e, parts.address, std::nullopt, kActive);
  if (!address.ok()) return std::move(address).failure();
  Result<RustValue> mbarrier = emit_raw_shared_pointer(e, parts.mbarrier, std::nullopt, kActive);
  if (!mbarrier.ok()) return std::move(mbarrier).failure();
  std::vector<std::string> bits;
  // The lane number goes into the name hint, so the bits of different payload lanes can be told
  // apart in the generated code.
  for (size_t i = 0; i < parts.values.size(); ++i) {
    Result<RustValue> value =
        emit_as_unsigned_bits(e, parts.values[i], parts.element_bits, ptx.op_name, "st_async_bits_" + std::to_string(i));
    if (!value.ok()) return std::move(value).failure();
    bits.push_back(value.value().code);
  }
  std::string words;
  for (const std::string& lane : bits) {
    // Words are written low half first. A 64-bit lane gives shifts 0 and 32. A 128-bit lane is
    // held as two 64-bit parts, so j = 0, 1, 2, 3 reads [0] >> 0, [0] >> 32, [1] >> 0 and [1] >>
    // 32. A 32-bit lane gives a single word with shift 0.
    for (int64_t j = 0; j < parts.element_bits / 32; ++j) {
      const std::string name = e.control_name("st_async_word");
      const std::string index = parts.element_bits == 128 ? "[" + std::to_string(j / 2) + "]" : "";
      e.emit_line("let " + name + " = WarpValue::from_fn(|lane| (" + lane + "[lane]" + index + " >> " +
                  (j % 2 == 0 ? "0" : "32") + ") as u32);");
      words += (words.empty() ? "" : ", ") + abi::register_value(name);
    }
  }
  // Has to equal the number of entries in the word array, since it is printed as the variant's
  // parameter. Two 64-bit lanes give 64 * 2 / 32 = 4, matching two words from each lane.
  const int64_t word_count = parts.element_bits * static_cast<int64_t>(parts.values.size()) / 32;
  e.emit_line(engine_call("async_copy::st_async", site,
                          {"(" + shared_address(address.value()) + ", " + shared_address(mbarrier.value()) + ", [" +
                           words + "])"},
                          "v2::async_copy::variant::StAsyncClusterMappedCompleteTxBytes<" +
                              std::to_string(word_count) + ">",
                          region.value().context, false));
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

// Accepts b, s or u with 8, 16, 32 or 64 bits, and floats of 32 or 64 bits. f16 is turned down,
// while b16 passes.
bool is_release_store_type(std::string_view type) {
  if (type == "f32" || type == "f64") return true;
  // The empty test must come first, because the character tests read type[0].
  if (type.empty() || (type[0] != 'b' && type[0] != 's' && type[0] != 'u')) return false;
  const std::string_view width = type.substr(1);
  return width == "8" || width == "16" || width == "32" || width == "64";
}

// Serves both the release store and the release reduction, told apart by the op name, and turns
// scope, width and mmio into the variant text.
Result<AsyncReleaseParts> release_parts(const DecodedPtx& ptx) {
  const bool reduction = ptx.op_name == "vura.ptx.red_async_release";
  std::string texts[4];
  const std::string_view names[] = {"scope", "mmio", "type", "sem"};
  for (size_t i = 0; i < 4; ++i) {
    Result<std::string> value = ptx.modifier(names[i]);
    if (!value.ok()) return std::move(value).failure();
    texts[i] = std::move(value).value();
  }
  const std::string &scope = texts[0], &mmio = texts[1], &type = texts[2], &sem = texts[3];
  // Built once up front because the three semantic checks below share the same message.
  const Failure semantics = fail(ptx, " requires global release.gpu/sys (MMIO: sys)");
  if (sem != "release" || (scope != "gpu" && scope != "sys")) return semantics;
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  // An empty space modifier counts as global.
  if (!space.value().empty() && space.value() != "global") return semantics;
  // An mmio access is accepted with sys scope and refused with gpu scope.
  if (!mmio.empty() && !(mmio == "mmio" && scope == "sys")) return semantics;
  bool accepted = false;
  // Reductions are limited to add on 32-bit and 64-bit integers. The op modifier is read only once
  // the type fits, so a wrong type is reported first.
  if (reduction) {
    if (type == "u32" || type == "s32" || type == "u64" || type == "s64") {
      Result<std::string> op = ptx.modifier("op");
      if (!op.ok()) return std::move(op).failure();
      accepted = op.value() == "add";
    }
  } else {
    accepted = is_release_store_type(type);
  }
  if (!accepted) return fail(ptx, " unsupported type/operation");
  // Dereferenced without a test: the types accepted above are one letter followed by digits, which
  // type_width can parse.
  const int64_t bits = *type_width(type);
  // A u32 reduction with gpu scope and no mmio becomes
  // "v2::async_copy::variant::RedRelease<v2::mem::variant::Gpu, 32, false>".
  const std::string variant = std::string("v2::async_copy::variant::") + (reduction ? "RedRelease" : "StRelease") +
                              "<v2::mem::variant::" + analyze::capitalize(scope) + ", " + std::to_string(bits) + ", " +
                              (mmio.empty() ? "false" : "true") + ">";
  return AsyncReleaseParts{variant, reduction ? "async_copy::red_async" : "async_copy::st_async", bits};
}

// Writes a release store or reduction. Address and value are lowered after the region is opened,
// so the lines they emit fall inside it.
Done emit_async_release(Emitter& e, const DecodedPtx& ptx, const AsyncReleaseParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region = ms::open_shadow_predicated_region(
      e, ptx.predicate, "async_release", "async release predicate must be bool or integer");
  if (!region.ok()) return std::move(region).failure();
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<RustValue> pointer = ms::emit_address_pointer(e, address.value(), "global", std::nullopt, kActive);
  if (!pointer.ok()) return std::move(pointer).failure();
  // The value operand has a different name in the two operations: "v" for the reduction, "b" for
  // the store.
  Result<Expr> value = ptx.scalar_operand(ptx.op_name == "vura.ptx.red_async_release" ? "v" : "b");
  if (!value.ok()) return std::move(value).failure();
  Result<RustValue> bits = emit_as_unsigned_bits(e, value.value(), parts.bits, ptx.op_name, "async_release_bits");
  if (!bits.ok()) return std::move(bits).failure();
  // Every value travels widened to 64 bits.
  const std::string widened = "WarpValue::from_fn(|lane| " + bits.value().code + "[lane] as u64)";
  // Since the value is widened, the real width reaches the engine through the variant alone.
  // Address and value travel as one tuple operand.
  e.emit_line(engine_call(parts.operation, site,
                          {"(" + abi::address("v2::Global", abi::cloned(pointer.value().code), std::nullopt) + ", " +
                           abi::register_value(widened) + ")"},
                          parts.variant, region.value().context, false));
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

// Looks up the reduction by operation and type, then insists that the value already has the dtype
// that the signature names.
Result<RedAsyncParts> red_async_parts(const DecodedPtx& ptx) {
  Result<std::string> op = ptx.modifier("op");
  if (!op.ok()) return std::move(op).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  auto signature = atomic_bulk::ptx_atomic_signature(op.value(), type.value());
  if (!signature) return fail(ptx, " unsupported reduction type");
  Result<Expr> value = ptx.scalar_operand("value");
  if (!value.ok()) return std::move(value).failure();
  Result<std::string> dtype = analyze::dtype_of(value.value());
  if (!dtype.ok()) return std::move(dtype).failure();
  const std::string_view wanted = signature->second;
  // No conversion is made: a value of the same width but other signedness, such as int32 for
  // uint32, is refused.
  if (dtype.value() != wanted) return fail(ptx, " value must be " + std::string(wanted));
  // Maps the signature's dtype to the element type printed in the variant. A dtype outside these
  // three leaves the text empty and ends in the host error below.
  const std::string_view element = wanted == "int32" ? "i32" : wanted == "uint32" ? "u32" : wanted == "uint64" ? "u64" : "";
  if (element.empty()) return Failure::host("ValueError", "red.async has no scalar carrier for " + std::string(wanted));
  return RedAsyncParts{"v2::async_copy::variant::RedAsync<" + std::string(element) + ", " +
                           atomic_bulk::marker(signature->first) + ">",
                       value.value()};
}

// Resolves both shared addresses, lowers the value to a per-lane register and emits a single call
// inside the predicate's region.
Done emit_red_async(Emitter& e, const DecodedPtx& ptx, const RedAsyncParts& parts, int64_t site) {
  Result<ms::PredicatedRegion> region =
      ms::open_shadow_predicated_region(e, ptx.predicate, "red_async", "red.async predicate must be bool or integer");
  if (!region.ok()) return std::move(region).failure();
  std::vector<std::string> addresses;
  // The order matters: addresses[0] is the target and addresses[1] the barrier when the operand
  // tuple is written below.
  for (std::string_view name : {"addr", "mbar"}) {
    Result<Expr> operand = ptx.scalar_operand(name);
    if (!operand.ok()) return std::move(operand).failure();
    Result<RustValue> pointer = emit_raw_shared_pointer(e, operand.value(), std::nullopt, kActive);
    if (!pointer.ok()) return std::move(pointer).failure();
    addresses.push_back(shared_address(pointer.value()));
  }
  Result<RustValue> value = e.emit_expr(parts.value);
  if (!value.ok()) return std::move(value).failure();
  // A uniform value has to be brought into per-lane form, because the operand is passed as a
  // register.
  const RustValue warp = e.as_warp_value(std::move(value).value());
  e.emit_line(engine_call("async_copy::red_async", site,
                          {"(" + addresses[0] + ", " + addresses[1] + ", " + abi::register_value(warp.code) + ")"},
                          parts.variant, region.value().context, false));
  ms::close_predicated_region(e, std::move(region).value());
  return done();
}

// The site, then the writer; a call without a payload is not covered.
template <class Parts>
schema::HandlerResult finish(Emitter& e, const decode::Decoded& call, Result<Parts> parts,
                             Done (*writer)(Emitter&, const DecodedPtx&, const Parts&, int64_t)) {
  // Failed parts return before a site is requested or a line is written. The writer's signature is
  // tied to the parts type, so a handler cannot pair a check with the wrong writer.
  if (!parts.ok()) return std::move(parts).failure();
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  // Dereferences the payload without a test; the handlers below refuse a call without one before
  // they get here.
  Done written = writer(e, *call.ptx, parts.value(), site.value());
  if (!written.ok()) return std::move(written).failure();
  // An empty optional reports success without a value, as these operations yield no result to
  // bind.
  return std::optional<RustValue>();
}

Failure no_payload(const decode::Decoded& call) {
  return Failure::not_covered(call.op_name + " has no PTX table payload");
}

}  // namespace

// Reduces a pending group count to a constant that can be printed into the wait call. Dtype,
// constancy and sign are checked in that order.
Result<int64_t> static_group(const analyze::Ctx& ctx, const Expr& pending, std::string_view op) {
  const std::string subject = std::string(op) + ".pending_group_count";
  Result<std::string> dtype = analyze::dtype_of(pending);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (!tables::is_integer_dtype(dtype.value())) {
    return Failure::unsupported(subject + " must be an integer, got " + dtype.value());
  }
  Result<tvm::ir::PrimExpr> expr = analyze::prim(pending);
  if (!expr.ok()) return std::move(expr).failure();
  // Simplifying first lets a foldable count such as 1 + 1 pass as 2. A host error thrown by the
  // analyzer is turned into a failure and does not escape.
  Result<tvm::ir::PrimExpr> simplified = analyze::catch_host([&] { return ctx.analyzer.simplify(expr.value()); });
  if (!simplified.ok()) return std::move(simplified).failure();
  std::optional<int64_t> value = analyze::int_imm(simplified.value());
  if (!value) return Failure::unsupported(subject + " must be static");
  // Zero is allowed and carries the same count that wait_all uses.
  if (*value < 0) return Failure::unsupported(subject + " must be a non-negative int64, got " + std::to_string(*value));
  return *value;
}

schema::HandlerResult emit_group(Emitter& e, const decode::Decoded& call) {
  // This test must precede finish, because group_parts is evaluated as its argument and
  // dereferences the payload.
  if (!call.ptx) return no_payload(call);
  return finish(e, call, group_parts(e, *call.ptx), &emit_async_group);
}

schema::HandlerResult emit_store(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  return finish(e, call, st_async_parts(call), &emit_st_async);
}

schema::HandlerResult emit_release(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  // Validated before the write is recorded below, so a call with unsupported modifiers leaves no
  // record of a write.
  Result<AsyncReleaseParts> parts = release_parts(*call.ptx);
  if (!parts.ok()) return std::move(parts).failure();
  Result<Expr> address = call.ptx->scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  // Records that the call writes through its address in global space, for the store and the
  // reduction alike, before the writer emits code.
  if (Done recorded = ms::record_pointer_write(e, address.value(), "global"); !recorded.ok()) {
    return std::move(recorded).failure();
  }
  return finish(e, call, std::move(parts), &emit_async_release);
}

// Type and dtype problems surface from red_async_parts, so they are reported through finish before
// code is emitted.
schema::HandlerResult emit_reduce(Emitter& e, const decode::Decoded& call) {
  if (!call.ptx) return no_payload(call);
  return finish(e, call, red_async_parts(*call.ptx), &emit_red_async);
}

}  // namespace frontend::emit::async_copy
