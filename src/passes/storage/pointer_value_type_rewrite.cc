// Pointer value-type rewriting ("vura.PointerValueTypeRewrite") re-types the
// buffer and pointer variables of one function to the (vector) type through
// which the function accesses them: a float32 buffer read and written only
// as aligned float32x4 vectors becomes a float32x4 buffer of a quarter of
// the extent. It runs on its own and as the last step of storage planning,
// each with its own options.
//
// An access walk (access_checker.cc) declares every variable and records
// its access types; a variable whose accesses agree on one base type and,
// for a scalar element, on one vector width that divides its extent gets
// that type, when the options allow re-typing its declaration. Then one
// mutation rewrites the declarations and accesses of the re-typed variables
// and a second substitutes the new variables for every other use
// (vector_type_rewriter.cc).
#include "passes/storage/pointer_value_type_rewrite.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ffi/error.h"
#include "passes/frame/downcast.h"
#include "passes/storage/value_type_rewrite.h"
#include "tvm/ir/literal.h"
#include "tvm/transform/prim_func_rebuild.h"
#include "tvm/transform/utils.h"
#include "tvm/vura/buffer_var.h"

namespace passes::storage {
namespace {

using tvm::vura::stmt::PrimFunc;

// Folds the four re-typing switches into one mask to test against a declaration's site. With
// kStorageRewriteRetypeOptions both parameter bits are clear, so parameters are still declared and
// checked but never re-typed.
uint8_t site_mask(const ValueTypeRewriteOptions& options) {
  auto bit = [](bool on, DeclarationSite site) { return on ? static_cast<uint8_t>(site) : 0; };
  return bit(options.retype_buffer_params, DeclarationSite::kBufferParam) |
         bit(options.retype_pointer_params, DeclarationSite::kPointerParam) |
         bit(options.retype_allocations, DeclarationSite::kAllocation) |
         bit(options.retype_pointer_bindings, DeclarationSite::kPointerBinding);
}

// Reads the lane count as an unsigned 16-bit number; with_lanes() casts back the same way, so a
// count survives the round trip.
uint16_t lanes_of(DataType type) { return static_cast<uint16_t>(type.lanes()); }

// The element type the accesses of `info` call for.
DataType preferred_element_type(const BufferInfo& info, const tvm::analysis::Analyzer& analyzer) {
  // Lane counts are stripped before comparing, so float32x4 and float32 accesses agree on the base
  // float32.
  std::vector<DataType> bases;
  for (const auto* types : {&info.access_types, &info.scalar_read_types}) {
    for (DataType type : *types) insert_unique_dtype(bases, with_lanes(type, 1));
  }
  // Covers both a variable with no recorded access (no base) and one accessed through several
  // bases; either keeps its declared type.
  if (bases.size() != 1) return info.element_type;
  int64_t lanes = lanes_of(info.element_type);
  // Only a scalar element can be widened. An element that is already a vector keeps its lanes,
  // though its base may change: int32x4 accessed as float32x4 becomes float32x4. With both
  // float32x2 and float32x4 accesses there are two widths, and lanes stays 1.
  if (lanes == 1 && info.access_types.size() == 1) {
    const int64_t access_lanes = lanes_of(info.access_types[0]);
    // Guards the modulo operations below against a zero divisor.
    if (access_lanes == 0) return info.element_type;
    // The tracked scalar reads must fit the vector width too: with an access width of 4, a read
    // recorded with 4 or 8 lanes passes, while one with 2 keeps the declared type.
    for (DataType read : info.scalar_read_types) {
      if (lanes_of(read) % access_lanes != 0) return info.element_type;
    }
    // The extent is known as coefficient * k + remainder, and the width must divide both parts.
    // For width 4, 8k + 4 passes and 4k + 2 does not, which falls back to one lane. A constant 16
    // has coefficient 0 and remainder 16, so it passes.
    tvm::analysis::ModularSet extent = analyzer.modular_set(info.extent);
    const bool divides =
        extent->coefficient % access_lanes == 0 && extent->remainder % access_lanes == 0;
    lanes = divides ? access_lanes : 1;
  }
  return ir::PrimType::from_dtype(with_lanes(bases[0], lanes))->dtype;
}

// The variable that replaces `info.var` with element type `type`.
ir::Var retyped_variable(const BufferInfo& info, DataType type) {
  if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(tvm_ffi::AnyView(info.var))) {
    // lane_factor() reads just the two element types, so the old variable merely fills the slot of
    // the new one here.
    return retyped_buffer(*buffer, type, lane_factor(RewriteInfo{info.var, info.element_type, type}));
  }
  auto pointer = tvm_ffi::convert<ir::PointerType>(tvm_ffi::AnyView(info.var->ty));
  return ir::Var::copy_with(
      info.var, info.var->name,
      ir::PointerType::new_(ir::PrimType::from_dtype(type), pointer->storage_scope.view()));
}

void declare_parameters(AccessChecker& checker, const PrimFunc& func) {
  for (tvm_ffi::AnyView cell : func->params) {
    auto param = cell.as<ir::Var>();
    if (auto buffer = tvm_ffi::try_convert<vura::BufferVar>(tvm_ffi::AnyView(param))) {
      checker.declare_buffer(*buffer, DeclarationSite::kBufferParam);
      continue;
    }
    std::optional<DataType> element = pointer_element_type(param);
    // A pointer whose element type is the default DataType() is declared only when the options ask
    // for its type to be inferred from accesses.
    if (element && (*element != DataType() || checker.options.infer_untyped_pointers)) {
      // A pointer type states no extent. Zero is divisible by every width, so the divisibility
      // test never stops a pointer parameter from being widened.
      checker.declare(param, *element, ir::PrimExpr::unchecked(ir::IntImm::new_("int32", 0)),
                      DeclarationSite::kPointerParam);
    }
  }
}

}  // namespace

// The order matters: parameters are declared before the body is checked, all decisions are taken
// from the finished walk, and only then do the two mutations run, the second on the output of the
// first.
PrimFunc pointer_value_type_rewrite_with_options(PrimFunc func,
                                                 const ValueTypeRewriteOptions& options) {
  vura::Stmt body = tvm::transform::utils::prim_func_body(func);
  AccessChecker checker(tvm::analysis::Analyzer::new_(), options);
  declare_parameters(checker, func);
  checker.check(body);

  RewriteRecords records;
  defaults::IdentityMap<ir::Var> substitutions;
  const uint8_t mask = site_mask(options);
  for (const BufferInfo& info : checker.infos) {
    DataType preferred = preferred_element_type(info, checker.analyzer);
    // Both tests must pass: the accesses call for a different type, and the variable was declared
    // at a site the options allow to change.
    if (preferred == info.element_type || (static_cast<uint8_t>(info.site) & mask) == 0) continue;
    ir::Var new_var = retyped_variable(info, preferred);
    // Both maps must hold the same new variable, so that rewritten accesses and substituted uses
    // refer to one object. The copy is stored here first because the next line moves new_var away.
    substitutions.set(info.var, new_var);
    records.set(info.var, RewriteInfo{std::move(new_var), info.element_type, preferred});
  }

  VectorTypeRewriter rewriter(records, std::move(checker.aliases), checker.analyzer,
                              options.retype_accesses);
  auto retyped =
      tvm_ffi::convert<vura::Stmt>(frame::run(rewriter, tvm_ffi::Any(std::move(body))).view());
  PointerVarSubstituter substituter(std::move(substitutions));
  auto new_body = tvm_ffi::convert<vura::Stmt>(
      frame::run(substituter, tvm_ffi::Any(std::move(retyped))).view());

  // The signature goes through the same substituter as the body, so a re-typed parameter and its
  // uses stay the same variable. Parameter order and count are kept.
  std::vector<tvm_ffi::Any> params;
  for (tvm_ffi::AnyView cell : func->params)
    params.emplace_back(substituter.variable(cell.as<ir::Var>()));
  return PrimFunc::copy_with(func,
                             tvm_ffi::TypedArray<ir::Var>(tvm_ffi::Array::from(std::move(params))),
                             std::move(new_body));
}

PrimFunc pointer_value_type_rewrite_prim_func(PrimFunc func) {
  return pointer_value_type_rewrite_with_options(std::move(func), kPointerValueTypeRewriteOptions);
}

tvm::transform::Pass pointer_value_type_rewrite_pass() {
  return tvm::transform::create_prim_func_pass("vura.PointerValueTypeRewrite", [](PrimFunc func) {
    return pointer_value_type_rewrite_prim_func(std::move(func));
  });
}

// ---------------------------------------------------------------- shared helpers
std::optional<DataType> pointer_element_type(const ir::Var& var) {
  auto pointer = frame::clone_downcast<ir::PointerType>(var->ty);
  if (!pointer) return std::nullopt;
  auto element = frame::clone_downcast<ir::PrimType>((*pointer)->element_type);
  if (!element) return std::nullopt;
  return (*element)->dtype;
}

// Types stay distinct and in order of first insertion, which lets preferred_element_type() read
// the size of its list as the number of different bases.
void insert_unique_dtype(std::vector<DataType>& types, DataType type) {
  if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
}

DataType with_lanes(DataType type, int64_t lanes) {
  return DataType(type.code(), type.bits(), static_cast<int16_t>(static_cast<uint16_t>(lanes)));
}

// A factor of 1 returns the expression itself, adding no division node. Otherwise the divisor
// takes the dtype of the expression, so both operands match.
ir::PrimExpr divide_by_factor(const ir::PrimExpr& expr, uint16_t factor) {
  if (factor == 1) return expr;
  auto literal = ir::PrimExpr::unchecked(ir::IntImm::from_dtype(expr.dtype(), factor));
  return tvm::transform::utils::binary_op("prim._OpDiv", expr, std::move(literal));
}

// The data type travels as the type of the call itself.
ir::Call type_annotation(DataType type) {
  return ir::Call::with_metadata(ir::PrimType::from_dtype(type),
                                 ir::Op::get("vura.type_annotation"), {}, tvm_ffi::ObjectRef(), {},
                                 std::nullopt);
}

// Accepts a bare variable or a one-argument call of `buffer_data_op`, whose argument must itself
// be a variable; anything else gives an empty result.
std::optional<ir::Var> get_buffer_data_var(const ir::Expr& expr, const ir::Op& buffer_data_op) {
  if (ir::is_kind(expr.type_index(), ir::Kind::Var)) return ir::Var::unchecked(expr);
  std::optional<ir::Call> call = frame::clone_downcast<ir::Call>(expr);
  if (!call || !(*call)->op.same_as(buffer_data_op) || (*call)->args.size() != 1)
    return std::nullopt;
  return tvm_ffi::convert<ir::Var>(tvm_ffi::AnyView((*call)->args[0]));
}

vura::BufferVar retyped_buffer(const vura::BufferVar& buffer, DataType element, uint16_t factor) {
  const vura::BufferTypeObj& old = buffer.ty_in_place();
  std::vector<tvm_ffi::Any> shape(old.shape.begin(), old.shape.end());
  // Only the innermost dimension shrinks: shape [8, 16] with factor 4 becomes [8, 16 / 4]. A
  // buffer without dimensions has nothing to divide.
  if (!shape.empty()) {
    shape.back() = tvm_ffi::Any(divide_by_factor(shape.back().as<ir::PrimExpr>(), factor));
  }
  auto type = ir::make_node<vura::BufferType>(
      old.span, ir::PrimType::from_dtype(element), old.scope,
      tvm_ffi::TypedArray<ir::PrimExpr>(tvm_ffi::Array::from(std::move(shape))), old.strides,
      old.elem_offset, old.data_alignment, old.offset_factor, tvm_ffi::ObjectRef(),
      old.allocated_addr);
  return vura::buffer::with_type(buffer, std::move(type));
}

uint16_t lane_factor(const RewriteInfo& info) {
  const uint16_t old_lanes = lanes_of(info.old_element_type);
  const uint16_t new_lanes = lanes_of(info.new_element_type);
  // Going from 1 lane to 4 gives factor 4, and a change of base alone, 4 to 4, gives 1. Narrowing
  // from 4 to 2 throws, since 2 % 4 is not zero; the zero test comes first to protect the modulo.
  if (old_lanes == 0 || new_lanes % old_lanes != 0) {
    throw tvm_ffi::Error("ValueError", "rewritten vector lanes are not an integral multiple");
  }
  return new_lanes / old_lanes;
}

}  // namespace passes::storage
