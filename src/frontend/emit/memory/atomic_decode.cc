// Decoding of the atom and red rows of the PTX table into the scalar,
// compare-and-swap and vector atomic parts, and the engine vocabulary of
// atomics: operation, element-type, state-space and ordering markers.
// Every check runs before the first generated line of the call.
#include <algorithm>
#include <array>
#include <utility>

#include "frontend/analyze/base/util.h"
#include "frontend/emit/memory/atomic_bulk.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/type_index.h"

namespace frontend::emit::atomic_bulk {
namespace {

using decode::DecodedPtx;
using Expr = tvm::ir::Expr;
using Texts = std::span<const std::string_view>;

// Indexed by the numeric value of `AtomicOp` in `op_name`, so the entries must stay in the enum's
// declaration order. `AtomicOp::Increment` is 5 and picks "Increment". Inserting an enum member
// without its name at the same position would shift the names after it and put wrong markers in
// the generated calls.
constexpr std::string_view kOpNames[] = {"Add",       "BitAnd",    "BitOr",   "BitXor", "Exchange",
                                         "Increment", "Decrement", "Minimum", "Maximum"};

// One legal pairing of operation and PTX type. `dtype` is the type the operation computes in,
// which can differ from the operand's dtype: add.f16 computes in float16, while its value arrives
// as uint16 or int16 according to `kValueDtypes`.
struct Signature {
  std::string_view op, type;
  AtomicOp atomic;
  std::string_view dtype;
};
// A pair not listed here is refused as an unsupported signature. Bitwise operations and exch are
// keyed by untyped b-types, arithmetic by typed ones, and exch is the one operation with a 128-bit
// row. There are no b16 rows, so b16 is reachable through compare-and-swap alone.
constexpr Signature kSignatures[] = {
    {"and", "b32", AtomicOp::BitAnd, "uint32"},     {"and", "b64", AtomicOp::BitAnd, "uint64"},
    {"or", "b32", AtomicOp::BitOr, "uint32"},       {"or", "b64", AtomicOp::BitOr, "uint64"},
    {"xor", "b32", AtomicOp::BitXor, "uint32"},     {"xor", "b64", AtomicOp::BitXor, "uint64"},
    {"exch", "b32", AtomicOp::Exchange, "uint32"},  {"exch", "b64", AtomicOp::Exchange, "uint64"},
    {"exch", "b128", AtomicOp::Exchange, "uint128"}, {"add", "u32", AtomicOp::Add, "uint32"},
    {"add", "s32", AtomicOp::Add, "int32"},         {"add", "u64", AtomicOp::Add, "uint64"},
    {"add", "f16", AtomicOp::Add, "float16"},       {"add", "bf16", AtomicOp::Add, "bfloat16"},
    {"add", "f16x2", AtomicOp::Add, "float16x2"},   {"add", "bf16x2", AtomicOp::Add, "bfloat16x2"},
    {"add", "f32", AtomicOp::Add, "float32"},       {"add", "f64", AtomicOp::Add, "float64"},
    {"inc", "u32", AtomicOp::Increment, "uint32"},  {"dec", "u32", AtomicOp::Decrement, "uint32"},
    {"min", "u32", AtomicOp::Minimum, "uint32"},    {"min", "s32", AtomicOp::Minimum, "int32"},
    {"min", "u64", AtomicOp::Minimum, "uint64"},    {"min", "s64", AtomicOp::Minimum, "int64"},
    {"max", "u32", AtomicOp::Maximum, "uint32"},    {"max", "s32", AtomicOp::Maximum, "int32"},
    {"max", "u64", AtomicOp::Maximum, "uint64"},    {"max", "s64", AtomicOp::Maximum, "int64"},
};

// The b-type lists accept any listed dtype of the right width, floats included, because the
// operation treats the value as bits.
constexpr std::string_view kB16[] = {"uint16", "int16", "float16", "bfloat16"};
constexpr std::string_view kB32[] = {"uint32", "int32", "float32"};
constexpr std::string_view kI32[] = {"uint32", "int32"};
constexpr std::string_view kF32[] = {"float32"};
// Half-precision arithmetic takes its operand as 16 raw bits in an integer. A value of dtype
// float16 is therefore refused for add.f16, though `kB16` lets the same dtype through for a b16
// compare-and-swap.
constexpr std::string_view kH16[] = {"uint16", "int16"};
constexpr std::string_view kB64[] = {"uint64", "int64", "float64"};
constexpr std::string_view kI64[] = {"uint64", "int64"};
constexpr std::string_view kF64[] = {"float64"};
constexpr std::string_view kB128[] = {"uint128", "int128"};
// Maps a PTX type to the operand dtypes it may consume. Signedness is not enforced for integers,
// so a u32 operation also takes an int32 value. The packed pairs f16x2 and bf16x2 travel in one
// 32-bit word and so share `kB32`. The spans point at the static arrays above, which is why
// lookups can return them without copying.
const std::pair<std::string_view, Texts> kValueDtypes[] = {
    {"b16", kB16},  {"b32", kB32},  {"f16x2", kB32}, {"bf16x2", kB32}, {"u32", kI32},
    {"s32", kI32},  {"f32", kF32},  {"f16", kH16},   {"bf16", kH16},   {"b64", kB64},
    {"u64", kI64},  {"s64", kI64},  {"f64", kF64},   {"b128", kB128},
};

// Compare-and-swap works on an unsigned carrier of the type's width, whatever dtype its operands
// have.
constexpr std::pair<std::string_view, std::string_view> kCasTypes[] = {
    {"b16", "uint16"}, {"b32", "uint32"}, {"b64", "uint64"}, {"b128", "uint128"}};

// The empty space and "generic" both give the generic marker. The scalar and compare-and-swap
// decoders accept just the empty spelling, since `kAtomicSpaces` has no "generic" entry.
constexpr std::pair<std::string_view, std::string_view> kSpaceMarkers[] = {
    {"", "v2::Generic"},          {"generic", "v2::Generic"},   {"global", "v2::Global"},
    {"shared", "v2::Shared"},     {"shared::cta", "v2::SharedCta"}, {"shared::cluster", "v2::SharedCluster"}};

// Element types the engine names itself rather than by memory carrier.
constexpr std::pair<std::string_view, std::string_view> kAtomicElementTypes[] = {
    {"float16", "F16"},       {"bfloat16", "Bf16"},     {"float16x2", "F16x2"},
    {"bfloat16x2", "Bf16x2"}, {"float32x2", "F32x2"}, {"float32x4", "F32x4"}};

// Spaces for scalar and compare-and-swap rows. Vector rows use a narrower rule of their own in
// `vector_atomic_parts`: empty or global.
constexpr std::string_view kAtomicSpaces[] = {"", "global", "shared", "shared::cta", "shared::cluster"};
constexpr std::string_view kSems[] = {"relaxed", "acquire", "release", "acq_rel"};
// A subset of `kScalarRows`. A new reduction row has to appear in both lists: if it is only in
// `kScalarRows`, it is decoded as an atom, which asks for a "d" operand and lets acquire ordering
// through.
constexpr std::string_view kScalarReductions[] = {"vura.ptx.red", "vura.ptx.red_half", "vura.ptx.red_f32_noftz"};
// The same subset rule holds between this list and `kVectorRows`.
constexpr std::string_view kVectorReductions[] = {"vura.ptx.red_vec_f32", "vura.ptx.red_vec_f32_noftz",
                                                  "vura.ptx.red_vec_half"};
// These three row lists drive the dispatch in `atomic_parts`. They share no name, and an op found
// in none of them is handed to the bulk-copy decoder.
constexpr std::string_view kCasRows[] = {"vura.ptx.atom_cas", "vura.ptx.atom_cas_bitbucket"};
constexpr std::string_view kVectorRows[] = {"vura.ptx.atom_vec_f32", "vura.ptx.atom_vec_f32_noftz",
                                            "vura.ptx.atom_vec_half", "vura.ptx.atom_vec_f32_bitbucket",
                                            "vura.ptx.atom_vec_f32_noftz_bitbucket",
                                            "vura.ptx.atom_vec_half_bitbucket", "vura.ptx.red_vec_f32",
                                            "vura.ptx.red_vec_f32_noftz", "vura.ptx.red_vec_half"};
constexpr std::string_view kScalarRows[] = {
    "vura.ptx.atom",          "vura.ptx.atom_exch",           "vura.ptx.atom_half",
    "vura.ptx.atom_f32_noftz", "vura.ptx.atom_bitbucket",      "vura.ptx.atom_exch_bitbucket",
    "vura.ptx.atom_half_bitbucket", "vura.ptx.atom_f32_noftz_bitbucket", "vura.ptx.red",
    "vura.ptx.red_half",      "vura.ptx.red_f32_noftz"};

bool contains(Texts list, std::string_view text) { return std::find(list.begin(), list.end(), text) != list.end(); }

// A destination must be a TensorLoad because the old value is written back to the location that
// the load names. Another kind of expression gives nothing to assign to.
bool is_tensor_load(const Expr& expr) { return tvm::ir::is_kind(expr.type_index(), tvm::ir::Kind::TensorLoad); }

Done require_void(const DecodedPtx& ptx) {
  if (!ptx.result_type.empty()) return fail(ptx, " must return void");
  return done();
}

// Bitbucket rows are atoms whose old value is discarded, so they carry no "d" operand, just like
// reductions. They still count as atoms for ordering, so acquire and acq_rel stay legal for them.
bool without_destination(std::string_view op, bool reduction) { return reduction || op.ends_with("_bitbucket"); }

// The single destination of a row that writes its old value.
Result<std::optional<Expr>> scalar_destination(const DecodedPtx& ptx, bool reduction) {
  // An empty result here is not an error. An empty "d" lane yields the same empty optional, so a
  // missing destination does not tell a reduction from an atom whose result is unused.
  if (without_destination(ptx.op_name, reduction)) return std::optional<Expr>();
  Result<decode::Lane> lane = ptx.scalar_lane("d");
  if (!lane.ok()) return std::move(lane).failure();
  return std::move(lane).value();
}

// Holds ordering after defaults and checks, so both strings are non-empty and come from `kSems`
// and `kScopes`. `decoded_atomic_semantics_rust` depends on this for its fallback case.
struct Ordering {
  std::string sem, scope;
};

Result<Ordering> decoded_atomic_ordering(const DecodedPtx& ptx, bool reduction) {
  std::string sem = ptx.modifier_or_empty("sem");
  std::string scope = ptx.modifier_or_empty("scope");
  // Omitted modifiers get defaults before validation, so a plain atom with neither modifier
  // decodes as relaxed with gpu scope.
  if (sem.empty()) sem = "relaxed";
  if (scope.empty()) scope = "gpu";
  if (!contains(kSems, sem)) return fail(ptx, " has unsupported memory semantic " + frontend::quoted(sem));
  // A reduction returns no value, so there is no read for an acquire to attach to. Relaxed and
  // release pass.
  if (reduction && (sem == "acquire" || sem == "acq_rel")) return fail(ptx, " reduction cannot be an acquire endpoint");
  if (!contains(kScopes, scope)) return fail(ptx, " has unsupported scope " + frontend::quoted(scope));
  return Ordering{std::move(sem), std::move(scope)};
}

Done require_atomic_space(const DecodedPtx& ptx, std::string_view space) {
  if (contains(kAtomicSpaces, space)) return done();
  return fail(ptx, " has unsupported state space " + frontend::quoted(space));
}

std::string address_space_name(std::string_view space) { return space.empty() ? "generic" : std::string(space); }

// A handle is accepted in whichever space was named. A raw uint32 is accepted only for spaces
// starting with "shared", which covers shared, shared::cta and shared::cluster; the same uint32
// with an empty or global space is refused.
Done require_atomic_address(const DecodedPtx& ptx, const Expr& address, std::string_view space) {
  Result<std::string> dtype = analyze::dtype_of(address);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (dtype.value() == "handle" || (space.starts_with("shared") && dtype.value() == "uint32")) return done();
  return fail(ptx, ".addr has invalid " + address_space_name(space) + " address dtype " +
                       frontend::quoted(dtype.value()));
}

// The cache-policy operand is checked and then dropped: the engine has no
// cache model.
Done decoded_atomic_cache_policy(const DecodedPtx& ptx, std::string_view space) {
  Result<std::optional<Expr>> policy = ptx.cache_policy_operand();
  if (!policy.ok()) return std::move(policy).failure();
  // An absent policy passes in each space. A present one needs the space spelled "global", so the
  // empty generic space is refused even if the pointer happens to refer to global memory.
  if (!policy.value() || space == "global") return done();
  return fail(ptx, " cache policy is valid only for global memory");
}

// Gives the dtype a destination must have for a typed operation. Half results are stored as raw
// bits: float16 needs a uint16 destination and bfloat16x2 a uint32 one. Other dtypes map to
// themselves.
std::string_view mapped_destination_dtype(std::string_view expected) {
  if (expected == "float16" || expected == "bfloat16") return "uint16";
  if (expected == "float16x2" || expected == "bfloat16x2") return "uint32";
  return expected;
}

// Checks the place the old value goes to, with `expected` being the signature's dtype or the
// compare-and-swap carrier. No destination passes at once, before the type modifier is even read.
Done check_atomic_destinations(const DecodedPtx& ptx, const std::optional<Expr>& destination,
                               std::string_view expected) {
  if (!destination) return done();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  const std::string_view t = type.value();
  bool compatible = false;
  std::string dtype;
  if (is_tensor_load(*destination)) {
    Result<std::string> found = analyze::dtype_of(*destination);
    if (!found.ok()) return std::move(found).failure();
    dtype = std::move(found).value();
    const bool raw = t == "b16" || t == "b32" || t == "b64" || t == "b128";
    // Raw b-types accept any dtype in their table, so exch.b32 may write a float32. Typed
    // operations need an exact match: add.s32 requires int32 and refuses uint32, although its
    // value operand would accept either.
    compatible = raw ? contains(ptx_atomic_value_dtypes(t), dtype) : dtype == mapped_destination_dtype(expected);
  }
  if (!compatible) return fail(ptx, ".d must be TensorLoad lvalues compatible with " + std::string(t));
  // The half dtypes get this far only with type b16, since typed half operations demand integer
  // destinations. When the old destination must be kept, such a destination is refused because it
  // binds through a separate carrier.
  if (ptx.preserve_dst && (dtype == "int8" || dtype == "uint8" || dtype == "float16" || dtype == "bfloat16")) {
    return fail(ptx, ".d cannot preserve a destination that binds through a TVM carrier");
  }
  return done();
}

// `what` is spliced straight into the message and must be empty or end in a space, as in "compare
// ". A type unknown to `kValueDtypes` yields an empty list, so the operand is refused rather than
// accepted.
Done require_value_dtype(const DecodedPtx& ptx, std::string_view type, const Expr& value, std::string_view what) {
  Result<std::string> dtype = analyze::dtype_of(value);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (contains(ptx_atomic_value_dtypes(type), dtype.value())) return done();
  return fail(ptx, " " + std::string(type) + " " + std::string(what) + "operand cannot consume " +
                       frontend::quoted(dtype.value()));
}

// Decodes atom and red rows that work on one value. Each lookup or check returns its failure at
// once, so the order of the checks decides which error a call with several problems reports.
// Nothing is written to the emitter here.
Result<AtomicBulkParts> scalar_atomic_parts(const DecodedPtx& ptx) {
  const bool reduction = is_scalar_reduction(ptx.op_name);
  Result<std::optional<Expr>> destination = scalar_destination(ptx, reduction);
  if (!destination.ok()) return std::move(destination).failure();
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<Expr> value = ptx.scalar_operand("value");
  if (!value.ok()) return std::move(value).failure();
  Result<Ordering> ordering = decoded_atomic_ordering(ptx, reduction);
  if (!ordering.ok()) return std::move(ordering).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  // Matches atom_half, red_half and atom_half_bitbucket by substring. Half-precision addition is
  // accepted only when noftz is spelled out, so a later stage need not consider a flushing half
  // variant.
  if (ptx.op_name.find("_half") != std::string::npos) {
    Result<std::string> noftz = ptx.modifier("noftz");
    if (!noftz.ok()) return std::move(noftz).failure();
    if (noftz.value() != "noftz") return fail(ptx, " requires noftz half-precision addition");
  }
  if (Done ok = require_atomic_space(ptx, space.value()); !ok.ok()) return std::move(ok).failure();
  Result<std::string> op = ptx.modifier("op");
  if (!op.ok()) return std::move(op).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  auto signature = ptx_atomic_signature(op.value(), type.value());
  if (!signature) return fail(ptx, " has unsupported " + op.value() + "." + type.value() + " signature");
  if (Done ok = require_value_dtype(ptx, type.value(), value.value(), ""); !ok.ok()) return std::move(ok).failure();
  // The signature has to be resolved first, because its dtype decides which destination is legal
  // for typed operations.
  if (Done ok = check_atomic_destinations(ptx, destination.value(), signature->second); !ok.ok()) {
    return std::move(ok).failure();
  }
  if (Done ok = require_atomic_address(ptx, address.value(), space.value()); !ok.ok()) return std::move(ok).failure();
  if (Done ok = decoded_atomic_cache_policy(ptx, space.value()); !ok.ok()) return std::move(ok).failure();
  // The result has no noftz field. Code that needs the f32 flush mode has to get it from the call
  // again through `f32_noftz`.
  return AtomicBulkParts(ScalarAtomic{std::string(signature->second), space.value(), ordering.value().sem,
                                      ordering.value().scope, address.value(), value.value(),
                                      destination.value(), signature->first});
}

// Both operands are checked against the type separately, not against each other: with b32, an
// int32 compare and a float32 value are both accepted. The recorded dtype is the unsigned carrier,
// uint32 in that case. Passing false for the reduction flag permits all four orderings.
Result<AtomicBulkParts> compare_and_swap_parts(const DecodedPtx& ptx) {
  Result<std::optional<Expr>> destination = scalar_destination(ptx, false);
  if (!destination.ok()) return std::move(destination).failure();
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<Expr> compare = ptx.scalar_operand("compare");
  if (!compare.ok()) return std::move(compare).failure();
  Result<Expr> value = ptx.scalar_operand("value");
  if (!value.ok()) return std::move(value).failure();
  Result<Ordering> ordering = decoded_atomic_ordering(ptx, false);
  if (!ordering.ok()) return std::move(ordering).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (Done ok = require_atomic_space(ptx, space.value()); !ok.ok()) return std::move(ok).failure();
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  std::optional<std::string_view> carrier = atom_cas_type(type.value());
  if (!carrier) return fail(ptx, " has unsupported type ." + type.value());
  if (Done ok = check_atomic_destinations(ptx, destination.value(), *carrier); !ok.ok()) {
    return std::move(ok).failure();
  }
  if (Done ok = require_value_dtype(ptx, type.value(), compare.value(), "compare "); !ok.ok()) {
    return std::move(ok).failure();
  }
  if (Done ok = require_value_dtype(ptx, type.value(), value.value(), "value "); !ok.ok()) {
    return std::move(ok).failure();
  }
  if (Done ok = require_atomic_address(ptx, address.value(), space.value()); !ok.ok()) return std::move(ok).failure();
  return AtomicBulkParts(CompareAndSwap{std::string(*carrier), space.value(), ordering.value().sem,
                                        ordering.value().scope, address.value(), compare.value(), value.value(),
                                        destination.value()});
}

// `element` is the dtype of one lane as the program supplies it, not the arithmetic type. An f16x2
// lane is a uint32 holding two halves. `add_only` rules out min and max, which here affects f32
// alone.
struct VectorType {
  std::string_view type;
  bool add_only;
  std::string_view element;  // dtype of one lane
};
constexpr VectorType kVectorTypes[] = {{"f32", true, "float32"},
                                       {"f16", false, "uint16"},
                                       {"bf16", false, "uint16"},
                                       {"f16x2", false, "uint32"},
                                       {"bf16x2", false, "uint32"}};

// Decodes atoms and reductions over several lanes. Type, operation and width are settled before
// the lanes are read, because the table row fixes the lane dtype and the width fixes how many
// lanes there must be.
Result<AtomicBulkParts> vector_atomic_parts(const DecodedPtx& ptx) {
  const bool reduction = is_vector_reduction(ptx.op_name);
  Result<Ordering> ordering = decoded_atomic_ordering(ptx, reduction);
  if (!ordering.ok()) return std::move(ordering).failure();
  Result<std::string> space = ptx.modifier("space");
  if (!space.ok()) return std::move(space).failure();
  if (!space.value().empty() && space.value() != "global") {
    return fail(ptx, " has unsupported state space " + frontend::quoted(space.value()));
  }
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  Result<std::string> op = ptx.modifier("op");
  if (!op.ok()) return std::move(op).failure();
  const VectorType* row = nullptr;
  for (const VectorType& candidate : kVectorTypes) {
    if (candidate.type == type.value()) row = &candidate;
  }
  const std::string& o = op.value();
  // The null test comes first so that an unknown type is refused before `add_only` is read through
  // the pointer.
  if (!row || !(o == "add" || (!row->add_only && (o == "min" || o == "max")))) {
    return fail(ptx, " has unsupported vector operation/type");
  }
  const AtomicOp atomic = o == "add" ? AtomicOp::Add : o == "min" ? AtomicOp::Minimum : AtomicOp::Maximum;
  const bool half = type.value() != "f32";
  if (half) {
    Result<std::string> noftz = ptx.modifier("noftz");
    if (!noftz.ok()) return std::move(noftz).failure();
    if (noftz.value() != "noftz") return fail(ptx, " requires noftz half-vector arithmetic");
  }
  Result<std::string> vec = ptx.modifier("vec");
  if (!vec.ok()) return std::move(vec).failure();
  const bool scalar_half = type.value() == "f16" || type.value() == "bf16";
  // Zero marks an unsupported width. v2 and v4 work for each listed type, v8 only for f16 and
  // bf16. An f16x2 v8 gives 0 and is refused, as it would hold 16 halves.
  const size_t count = vec.value() == "v2" ? 2 : vec.value() == "v4" ? 4 : vec.value() == "v8" && scalar_half ? 8 : 0;
  if (count == 0) return fail(ptx, " has unsupported vector width " + frontend::quoted(vec.value()));

  // Stays empty for reductions and bitbucket rows. The writer reads an empty destination list as
  // "no result wanted", so the count check below applies to destinations only when the row has
  // them.
  std::span<const decode::Lane> destinations;
  if (!without_destination(ptx.op_name, reduction)) {
    Result<std::span<const decode::Lane>> lanes = ptx.operand("d");
    if (!lanes.ok()) return std::move(lanes).failure();
    destinations = lanes.value();
  }
  Result<std::span<const decode::Lane>> values = ptx.operand("value");
  if (!values.ok()) return std::move(values).failure();
  const bool with_destinations = !without_destination(ptx.op_name, reduction);
  if ((with_destinations && destinations.size() != count) || values.value().size() != count) {
    return fail(ptx, " " + vec.value() + " requires " + std::to_string(count) + " destination/value lanes");
  }
  std::vector<Expr> destination_lanes, value_lanes;
  bool lanes_ok = true;
  for (const decode::Lane& lane : destinations) {
    // An empty destination lane counts as a bad lane here, so a vector atom needs each of its
    // lanes written. This differs from scalar atoms, where an empty lane means the result is
    // dropped.
    bool ok = lane && is_tensor_load(*lane);
    if (ok) {
      Result<std::string> dtype = analyze::dtype_of(*lane);
      if (!dtype.ok()) return std::move(dtype).failure();
      ok = dtype.value() == row->element;
    }
    lanes_ok = lanes_ok && ok;
    if (lane) destination_lanes.push_back(*lane);
  }
  if (!lanes_ok) return fail(ptx, ".d lanes must be " + std::string(row->element) + " TensorLoad lvalues");
  for (const decode::Lane& lane : values.value()) {
    // An empty value lane is reported as a host ValueError instead of Unsupported, and the test
    // must precede the dereference on the next line.
    if (!lane) return Failure::host("ValueError", "sunk lane in a vector atomic value");
    Result<std::string> dtype = analyze::dtype_of(*lane);
    if (!dtype.ok()) return std::move(dtype).failure();
    if (dtype.value() != row->element) return fail(ptx, ".value lanes must be " + std::string(row->element));
    value_lanes.push_back(*lane);
  }
  Result<Expr> address = ptx.scalar_operand("addr");
  if (!address.ok()) return std::move(address).failure();
  Result<std::string> address_dtype = analyze::dtype_of(address.value());
  if (!address_dtype.ok()) return std::move(address_dtype).failure();
  // There is no uint32 exception as in `require_atomic_address`, because shared spaces were
  // already refused above.
  if (address_dtype.value() != "handle") {
    return fail(ptx, ".addr has invalid " + address_space_name(space.value()) + " address dtype " +
                         frontend::quoted(address_dtype.value()));
  }
  if (Done ok = decoded_atomic_cache_policy(ptx, space.value()); !ok.ok()) return std::move(ok).failure();
  const bool packed = type.value().ends_with("x2");
  // The dtype counts halves, not lanes. With bf16x2 and v4, count is 4 and packed doubles it,
  // giving "bfloat16x8"; f16 with v8 gives "float16x8"; f32 with v2 gives "float32x2". The bf16
  // prefix has to be tested because both families share the integer lane dtypes.
  std::string vector_dtype = half ? std::string(type.value().starts_with("bf16") ? "bfloat16" : "float16") + "x" +
                                        std::to_string(packed ? 2 * count : count)
                                  : "float32x" + std::to_string(count);
  return AtomicBulkParts(VectorAtomic{std::move(destination_lanes), std::move(value_lanes), std::move(vector_dtype),
                                      space.value(), ordering.value().sem, ordering.value().scope, address.value(),
                                      atomic});
}

}  // namespace

// The op name and `detail` are joined with nothing between them, so callers start `detail` with a
// space, or with a dot when naming an operand such as ".addr".
Failure fail(const DecodedPtx& ptx, const std::string& detail) { return Failure::unsupported(ptx.op_name + detail); }

std::string_view op_name(AtomicOp op) { return kOpNames[static_cast<size_t>(op)]; }

std::string marker(AtomicOp op) { return "v2::mem::variant::" + std::string(op_name(op)); }

// The returned dtype views the static signature table, so it stays valid after the argument
// strings are gone.
std::optional<std::pair<AtomicOp, std::string_view>> ptx_atomic_signature(std::string_view op,
                                                                           std::string_view type) {
  for (const Signature& s : kSignatures) {
    if (s.op == op && s.type == type) return std::make_pair(s.atomic, s.dtype);
  }
  return std::nullopt;
}

std::span<const std::string_view> ptx_atomic_value_dtypes(std::string_view type) {
  for (const auto& [key, dtypes] : kValueDtypes) {
    if (key == type) return dtypes;
  }
  return {};
}

std::optional<std::string_view> atom_cas_type(std::string_view type) {
  for (const auto& [key, dtype] : kCasTypes) {
    if (key == type) return dtype;
  }
  return std::nullopt;
}

bool is_scalar_reduction(std::string_view op_name) { return contains(kScalarReductions, op_name); }
bool is_vector_reduction(std::string_view op_name) { return contains(kVectorReductions, op_name); }

Done integer_operand(const DecodedPtx& ptx, std::string_view name, const Expr& expr) {
  Result<std::string> dtype = analyze::dtype_of(expr);
  if (!dtype.ok()) return std::move(dtype).failure();
  if (tables::is_integer_dtype(dtype.value())) return done();
  return fail(ptx, "." + std::string(name) + " must be an integer, got " + frontend::quoted(dtype.value()));
}

// True only for f32 with noftz. Half types give false even though noftz is mandatory for them, so
// false does not mean that the operation flushes.
Result<bool> f32_noftz(const DecodedPtx& ptx) {
  Result<std::string> type = ptx.modifier("type");
  if (!type.ok()) return std::move(type).failure();
  return type.value() == "f32" && ptx.modifier_or_empty("noftz") == "noftz";
}

Result<std::string_view> v2_atomic_space_rust(std::string_view space) {
  for (const auto& [key, marker_text] : kSpaceMarkers) {
    if (key == space) return marker_text;
  }
  return Failure::unsupported("no v2 atom/red state-space marker for " + frontend::quoted(space));
}

// Half and vector dtypes have element names of their own; other dtypes, such as uint32 or float32,
// fall through to the memory carrier name. Compare-and-swap skips the first table, so even a
// float16 would be looked up as a carrier.
Result<std::string> v2_atomic_type_rust(const schema::Schema& schema, std::string_view dtype, bool compare_and_swap) {
  if (!compare_and_swap) {
    for (const auto& [key, name] : kAtomicElementTypes) {
      if (key == dtype) return "v2::mem::variant::" + std::string(name);
    }
  }
  Result<std::string_view> carrier = tables::v2_memory_type_rust(schema, dtype);
  if (!carrier.ok()) return std::move(carrier).failure();
  return std::string(carrier.value());
}

std::string decoded_atomic_semantics_rust(std::string_view sem, std::string_view scope) {
  // Anything other than the first three names becomes AcqRel, so `sem` must already have been
  // validated. An empty or misspelled value would silently select the strongest ordering.
  const std::string_view order = sem == "relaxed" ? "Relaxed" : sem == "acquire" ? "Acquire"
                                 : sem == "release" ? "Release" : "AcqRel";
  return "v2::mem::variant::" + std::string(order) + "<v2::mem::variant::" + std::string(tables::scope_marker(scope)) +
         ">";
}

// Builds the full engine type as kind, element, space, operation and ordering. A release reduction
// adding float32 in global space with noftz set becomes Red over the float32 carrier, v2::Global,
// Add<true> and Release of the scope marker.
Result<std::string> decoded_atomic_variant(const schema::Schema& schema, const AtomicVariant& v) {
  std::string element;
  if (v.half_vector) {
    // Splits the packed dtype at its last x: "float16x8" becomes element float16 and lane count 8,
    // giving HalfVector<v2::mem::variant::F16, 8>. A half-vector dtype with no x is a caller's
    // mistake and is reported as a host RuntimeError.
    const size_t x = v.dtype.rfind('x');
    if (x == std::string_view::npos) return Failure::host("RuntimeError", "packed half vector dtype");
    Result<std::string> half = v2_atomic_type_rust(schema, v.dtype.substr(0, x), false);
    if (!half.ok()) return half;
    element = "v2::mem::variant::HalfVector<" + half.value() + ", " + std::string(v.dtype.substr(x + 1)) + ">";
  } else {
    Result<std::string> type = v2_atomic_type_rust(schema, v.dtype, false);
    if (!type.ok()) return type;
    element = std::move(type).value();
  }
  Result<std::string_view> space = v2_atomic_space_rust(v.space);
  if (!space.ok()) return std::move(space).failure();
  return "v2::mem::variant::" + std::string(v.kind) + "<" + element + ", " + std::string(space.value()) + ", " +
         marker(v.op) + (v.noftz ? "<true>" : "") + ", " + decoded_atomic_semantics_rust(v.sem, v.scope) + ">";
}

// Entry point for decoding both families. Rows in none of the atomic lists go to `bulk_parts`
// before the void check, so that check covers atomics only. Atomics deliver their old value
// through the "d" operand, which is why a call with a result type is refused.
Result<AtomicBulkParts> atomic_parts(const DecodedPtx& ptx) {
  const std::string& op = ptx.op_name;
  const bool scalar = contains(kScalarRows, op);
  const bool cas = contains(kCasRows, op);
  const bool vector = contains(kVectorRows, op);
  if (!scalar && !cas && !vector) return bulk_parts(ptx);
  if (Done ok = require_void(ptx); !ok.ok()) return std::move(ok).failure();
  if (cas) return compare_and_swap_parts(ptx);
  if (vector) return vector_atomic_parts(ptx);
  return scalar_atomic_parts(ptx);
}

}  // namespace frontend::emit::atomic_bulk
