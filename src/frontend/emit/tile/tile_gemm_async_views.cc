// gemm_async operand views: lazy closures, tables filled per element and
// lane, or allocation-only views, over the D, A, B and scale operands; the
// element references of each operand kind; and the canonical bfloat16
// layout parameters of a shared operand.
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/kernel/ctx.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/buffer_access.h"
#include "frontend/emit/lower/tile_lanes.h"
#include "frontend/emit/tile/tile_emit.h"
#include "frontend/emit/tile/tile_gemm_async.h"
#include "frontend/emit/tile/tile_loops.h"
#include "frontend/quote.h"
#include "frontend/tables.h"
#include "tvm/ir/literal.h"
#include "tvm/vura/layout.h"

namespace frontend::emit {
namespace tile_gemm_async_views_detail {

using tvm::ir::PrimExpr;
using Mapping = GemmAsyncEmitter::ElementMapping;

// This reason travels through capture_pure_closure into LoadFactory::rejected. A mapping that
// needs a load while its lazy closure is being built is refused with this text, and operand_view
// then falls back to a filled table.
constexpr std::string_view kLazyGemmRefusal = "lazy GEMM element maps cannot read simulated memory";

// Builds the text of a Rust error expression for the generated code; nothing fails while emitting.
// The message passes through json_string so that quotes or backslashes in it cannot end the
// literal early.
std::string error_of(std::string_view message) { return "EngineError::message(" + tables::json_string(message) + ")"; }

// Formats a shape for a failure message: {4, 8} becomes "[4, 8]" and an empty shape "[]".
std::string shape_list(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

Result<PrimExpr> int64_of(int64_t value) {
  return analyze::catch_host([&] { return PrimExpr::unchecked(tvm::ir::IntImm::new_("int64", value)); });
}

// The right side becomes an int64 literal, matching the int64 type of the coordinate variables
// that the element maps combine it with.
Result<PrimExpr> apply(std::string_view op, const PrimExpr& lhs, int64_t rhs) {
  Result<PrimExpr> literal = int64_of(rhs);
  if (!literal.ok()) return literal;
  return analyze::op_binary(op, tvm_ffi::Any(lhs), tvm_ffi::Any(literal.value()));
}

std::vector<PrimExpr> prims(const std::vector<tvm::ir::Var>& vars) { return tile::prims_of(vars); }

// Both buffer names are resolved before the view line is written, so a failure here leaves no
// half-built view statement. The view name comes back unchanged so that callers can return this
// result directly.
Result<std::string> view_line(Emitter& e, const analyze::tile_forms::TileRegion& region, const std::string& view,
                              std::string_view space, std::string_view map, std::string_view state) {
  Result<std::string> buffer = buffer_ref(e, region.buffer);
  if (!buffer.ok()) return std::move(buffer).failure();
  Result<std::string> label = logical_buffer_name(e, region.buffer);
  if (!label.ok()) return std::move(label).failure();
  e.emit_line(abi::mapped_view(view, space, buffer.value(), label.value(), map, state));
  return view;
}

}  // namespace tile_gemm_async_views_detail

using tile_gemm_async_views_detail::error_of;
using tvm::ir::PrimExpr;

// Tries the lazy form first: if one element's reference can be computed without loads, a closure
// is emitted and no table is built. Otherwise it emits a table of rows * cols * 32 references,
// filled by a loop over elements and active lanes. Both forms get the reference text from
// reference(), so a change to a mapping there affects both.
Result<std::string> GemmAsyncEmitter::operand_view(const TileRegion& region, std::string_view role, int64_t rows,
                                                   int64_t cols, std::string_view space, std::string_view map_type,
                                                   const ElementMapping& mapping, const LoadFactory& factory,
                                                   bool reference_first) {
  const std::string role_text(role);
  const std::string space_text(space);
  Result<std::optional<CapturedClosure>> captured = capture_pure_closure(
      e, tile_gemm_async_views_detail::kLazyGemmRefusal, [&](Emitter& inner, std::string_view reason) -> Done {
        // The capture hands back the same emitter with its output redirected, so this helper
        // writes into the closure's lines. It keeps the op_id of the operation being emitted.
        GemmAsyncEmitter fresh{inner, op_id};
        inner.emit_line("let dimensions = logical.dimensions();");
        // The closure receives its coordinate from the engine at run time, so the rank is checked
        // in the generated code before dimensions[0] and dimensions[1] are indexed.
        inner.emit_line("if dimensions.len() != 2 { return Err(" + error_of("GEMM map rank mismatch") + "); }");
        std::vector<tvm::ir::Var> coordinates;
        const int64_t extents[2] = {rows, cols};
        for (int axis = 0; axis < 2; ++axis) {
          const std::string c = inner.control_name("gemm_lazy_coordinate");
          inner.emit_line("let " + c + ": i64 = dimensions[" + std::to_string(axis) + "];");
          // The range is half open per axis: with rows = 128 and cols = 16, coordinate (127, 15)
          // passes, while row 128 or column 16 returns the error. The table form needs no such
          // check, because its loop produces the coordinates itself.
          inner.emit_line("if " + c + " < 0_i64 || " + c + " >= " + std::to_string(extents[axis]) +
                          "_i64 { return Err(" + error_of("GEMM logical index is out of bounds") + "); }");
          Result<tvm::ir::Var> var = tile_common::tir_var(c, "int64");
          if (!var.ok()) return std::move(var).failure();
          // Binding ties the IR variable to the Rust local just declared, so that index
          // expressions built from it lower to that name. The final false marks the value as the
          // same for all lanes.
          inner.bind(var.value(), RustValue::named(c, "i64", false));
          coordinates.push_back(std::move(var).value());
        }
        const std::string lane = inner.control_name("gemm_lazy_lane");
        inner.emit_line("let " + lane + " = map_lane.index();");
        // The caller's factory is deliberately not used here. A rejecting one makes a mapping that
        // needs a load fail as Unsupported, which the capture turns into an empty result instead
        // of an error.
        Result<std::string> ref = fresh.reference(mapping, coordinates, lane, LoadFactory::rejected(std::string(reason)));
        if (!ref.ok()) return std::move(ref).failure();
        inner.emit_line("Ok(" + ref.value() + ")");
        return done();
      });
  if (!captured.ok()) return std::move(captured).failure();
  // A closure was captured, so the mapper variable takes the place of map_type and the view state
  // is the unit value: the closure already holds what it needs.
  if (captured.value()) {
    const std::string mapper = emit_all_lanes_mapper(e, "gemm_" + role_text, space_text, *captured.value());
    const std::string view = e.control_name("gemm_" + role_text + "_view");
    return tile_gemm_async_views_detail::view_line(e, region, view, space, mapper, "()");
  }
  int64_t count = 0;
  // The emitted vector has count * 32 slots, so the product rows * cols must fit and also leave
  // room for the factor 32. For 128 by 64 the count is 8192 and the table has 262144 slots.
  if (__builtin_mul_overflow(rows, cols, &count) || count > INT64_MAX / 32) {
    return Failure::unsupported("gemm_async " + role_text + " map element count overflows");
  }
  const std::string table = e.control_name("gemm_" + role_text + "_map");
  // Slots start as unowned references. The fill loop below visits active lanes only, so the slots
  // of inactive lanes keep this value.
  e.emit_line("let mut " + table + " = vec![" + abi::element_ref(space, "unowned", {"None"}) + "; " +
              std::to_string(count) + "_usize * 32_usize];");
  // One generated loop covers the elements by linear number, and tile_coordinates splits that
  // number into a row and a column using the two extents.
  Done filled = tile_linear_loop(
      e, "gemm_" + role_text + "_element", count, [&](Emitter& inner, const tvm::ir::Var& linear) -> Done {
        const int64_t extents[2] = {rows, cols};
        Result<std::vector<tvm::ir::Var>> coordinates = tile_coordinates(inner, linear, extents);
        if (!coordinates.ok()) return std::move(coordinates).failure();
        const std::string lane = inner.control_name("gemm_" + role_text + "_lane");
        inner.emit_line("for " + lane + " in ctx.active_mask() {");
        ++inner.indent;
        GemmAsyncEmitter fresh{inner, op_id};
        // Emits the conversion to usize, which Rust needs for indexing, and returns the slot
        // expression. The lane varies fastest: element 5 on lane 3 lands in slot 5 * 32 + 3 = 163.
        auto slot = [&]() -> Result<std::string> {
          Result<std::string> name = tile_common::var_name(linear);
          if (!name.ok()) return name;
          const std::string position = inner.control_name("gemm_" + role_text + "_linear");
          inner.emit_line("let " + position + " = usize::try_from(" + name.value() + ").map_err(|_| " +
                          error_of("negative GEMM logical index") + ")?;");
          return position + " * 32_usize + " + lane;
        };
        // The body runs in its own lambda so that a failure inside it still reaches the lines
        // below that restore the indentation and close the lane loop.
        Done body = [&]() -> Done {
          Result<std::string> index = std::string();
          Result<std::string> ref = std::string();
          // Both steps may emit lines and draw fresh names, so their order decides the order of
          // the generated statements. The destination view computes the reference first; the
          // matrix, batched A and scale views compute the slot first.
          if (reference_first) {
            ref = fresh.reference(mapping, coordinates.value(), lane, factory);
            if (!ref.ok()) return std::move(ref).failure();
            index = slot();
            if (!index.ok()) return std::move(index).failure();
          } else {
            index = slot();
            if (!index.ok()) return std::move(index).failure();
            ref = fresh.reference(mapping, coordinates.value(), lane, factory);
            if (!ref.ok()) return std::move(ref).failure();
          }
          inner.emit_line(table + "[" + index.value() + "] = " + ref.value() + ";");
          return done();
        }();
        --inner.indent;
        inner.emit_line("}");
        return body;
      });
  if (!filled.ok()) return std::move(filled).failure();
  const std::string view = e.control_name("gemm_" + role_text + "_view");
  // The table form passes the fixed map type, and its state carries the two extents along with the
  // table variable.
  return tile_gemm_async_views_detail::view_line(e, region, view, space, map_type,
                                                 abi::table_state({rows, cols}, table));
}

// Rows and columns come from the region's logical shape, which must have rank 2. The memory scope
// picks the engine space and map type as a pair; a scope other than shared or tmem is reported as
// Unsupported.
Result<std::string> GemmAsyncEmitter::matrix_view(const TileRegion& region, std::string_view role) {
  const std::vector<int64_t> shape = region.logical_shape();
  if (shape.size() != 2) {
    return Failure::unsupported("gemm_async mapped operand must be logical rank 2, got " +
                                tile_gemm_async_views_detail::shape_list(shape));
  }
  std::string_view space, map;
  if (region.scope == "shared") {
    space = "v2::Shared";
    map = "TalVexSharedMap";
  } else if (region.scope == "tmem") {
    space = "v2::Tmem";
    map = "TalVexTmemMap";
  } else {
    return Failure::unsupported("gemm_async " + std::string(role) + " cannot map " + frontend::quoted(region.scope));
  }
  // The mapping keeps a pointer to the region, not a copy, so the region must outlive the
  // operand_view call that uses it.
  ElementMapping mapping{ElementMapping::Kind::kMatrix, &region, std::string(role)};
  return operand_view(region, role, shape[0], shape[1], space, map, mapping, LoadFactory::none(), false);
}

// Presents two batches of m rows as one matrix of 2 * m rows and k columns. The m stored in the
// mapping lets reference() split a row number back into batch and row.
Result<std::string> GemmAsyncEmitter::ws_batched_a_view(const TileRegion& region, int64_t m, int64_t k) {
  ElementMapping mapping{ElementMapping::Kind::kBatchedA, &region, "a"};
  mapping.m = m;
  return operand_view(region, "a", 2 * m, k, "v2::Tmem", "TalVexTmemMap", mapping, LoadFactory::none(), false);
}

// The extra fields select how a destination row and column turn into a thread and a tmem column;
// see the kDestination case of reference(). Unlike the other views it passes the current load
// factory and asks for the reference before the slot.
Result<std::string> GemmAsyncEmitter::destination_view(const TileRegion& region, int64_t m, int64_t n,
                                                       int64_t cta_group, bool weight_stationary) {
  ElementMapping mapping{ElementMapping::Kind::kDestination, &region, "destination"};
  mapping.m = m;
  mapping.n = n;
  mapping.cta_group = cta_group;
  mapping.weight_stationary = weight_stationary;
  return operand_view(region, "destination", m, n, "v2::Tmem", "TalVexTmemMap", mapping, LoadFactory::current(), true);
}

Result<std::string> GemmAsyncEmitter::scale_view(const TileRegion& region, std::string_view role, int64_t rows,
                                                 int64_t k, int64_t mma_k, int64_t vector_size,
                                                 int64_t per_instruction, int64_t column_step,
                                                 bool runtime_descriptor) {
  ElementMapping mapping{ElementMapping::Kind::kScale, &region, std::string(role)};
  mapping.mma_k = mma_k;
  mapping.vector_size = vector_size;
  mapping.per_instruction = per_instruction;
  mapping.column_step = column_step;
  mapping.runtime_descriptor = runtime_descriptor;
  // Checked before the division below, where a zero vector size would be undefined behaviour.
  if (vector_size <= 0) return Failure::unsupported("gemm_async scale vector size must be positive");
  // One scale covers vector_size elements along k, so k = 512 with vector size 32 gives 16
  // columns. The division truncates, so a trailing partial vector gets no column.
  return operand_view(region, role, rows, k / vector_size, "v2::Tmem", "TalVexTmemMap", mapping, LoadFactory::none(),
                      false);
}

// Names the buffer, space and extents but emits no element references and no fill loop; the state
// is an empty table of the given dimensions.
Result<std::string> GemmAsyncEmitter::allocation_only_view(const TileRegion& region, std::string_view space,
                                                           std::string_view map_type, int64_t rows, int64_t cols,
                                                           std::string_view role) {
  const std::string view = e.control_name("gemm_" + std::string(role) + "_view");
  return tile_gemm_async_views_detail::view_line(e, region, view, space, map_type,
                                                 abi::empty_table_state({rows, cols}, space));
}

// Emits the helper statements for one element at the current output position and returns a Rust
// expression naming them. It must therefore be called where the lane and coordinate names are in
// scope, and the expression must be used inside that same block.
Result<std::string> GemmAsyncEmitter::reference(const ElementMapping& mapping,
                                                const std::vector<tvm::ir::Var>& coordinates, std::string_view lane,
                                                const LoadFactory& factory) {
  namespace detail = tile_gemm_async_views_detail;
  const TileRegion& region = *mapping.region;
  const std::vector<PrimExpr> at = detail::prims(coordinates);
  switch (mapping.kind) {
    // The row and column are taken as logical indices into the region, which
    // tile_logical_region_indices turns into buffer indices. Tmem regions finish in tmem_ref; the
    // rest of this case builds a shared memory byte offset.
    case ElementMapping::Kind::kMatrix: {
      Result<std::vector<PrimExpr>> indices = tile_common::tile_logical_region_indices(region, at);
      if (!indices.ok()) return std::move(indices).failure();
      std::optional<NestedLoadSite> site = factory.resolve(e);
      if (region.scope == "tmem") return tmem_ref(region, indices.value(), lane, mapping.role, false, site);
      // When the factory supplies no site, loads nested in the index are attributed to this lane.
      // tmem_ref applies the same default, so the tmem branch above passes the site on unresolved.
      if (!site) site = lane_source_site(lane, std::nullopt);
      Result<RustValue> index =
          physical_index_at_lane(e, region.buffer, tile::as_exprs(indices.value()), lane, site, false);
      if (!index.ok()) return std::move(index).failure();
      const std::string prefix = "gemm_" + mapping.role;
      // This type packs two elements into a byte, so a whole-byte offset cannot name one. Element
      // 7 gives byte 7 / 2 = 3 and bit offset (7 mod 2) * 4 = 4, the upper half of that byte.
      if (region.dtype == "float4_e2m1fn") {
        const std::string element = e.control_name(prefix + "_packed_element");
        e.emit_line("let " + element + ": i128 = i128::from(" + index.value().code + ");");
        const std::string byte = e.control_name(prefix + "_packed_byte");
        e.emit_line("let " + byte + ": i128 = " + element + ".div_euclid(2_i128);");
        const std::string bit = e.control_name(prefix + "_packed_bit");
        // The remainder is 0 or 1, so the bit offset is 0 or 4 and fits u8; the conversion is
        // still checked in the generated code.
        e.emit_line("let " + bit + ": u8 = u8::try_from(" + element + ".rem_euclid(2_i128) * 4_i128).map_err(|_| " +
                    error_of("GEMM packed bit offset overflow") + ")?;");
        return abi::element_ref("v2::Shared", "in_bounds_bits", {byte, bit, "None"});
      }
      Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
      if (!layout.ok()) return std::move(layout).failure();
      const std::string offset = e.control_name(prefix + "_byte_offset");
      // Scales the element index to bytes in i128 with a checked multiply, so an overflow becomes
      // an engine error instead of a wrapped address. Index 10 with 2-byte elements gives offset
      // 20.
      e.emit_line("let " + offset + ": i128 = i128::from(" + index.value().code + ").checked_mul(" +
                  std::to_string(layout.value().element_bytes) + "_i128).ok_or_else(|| " +
                  error_of("GEMM byte offset overflow") + ")?;");
      return abi::element_ref("v2::Shared", "in_bounds", {offset, "None"});
    }
    case ElementMapping::Kind::kBatchedA: {
      if (at.size() != 2) return Failure::not_covered("batched GEMM A needs a row and a column");
      // Undoes the stacking of ws_batched_a_view. With m = 64, row 70 becomes batch 70 / 64 = 1
      // and row 70 mod 64 = 6.
      Result<PrimExpr> batch = detail::apply("_OpFloorDiv", at[0], mapping.m);
      if (!batch.ok()) return std::move(batch).failure();
      Result<PrimExpr> row = detail::apply("_OpFloorMod", at[0], mapping.m);
      if (!row.ok()) return std::move(row).failure();
      // The region is indexed as batch, row, column, so it needs three logical dimensions even
      // though the view has two.
      const std::vector<PrimExpr> logical{batch.value(), row.value(), at[1]};
      Result<std::vector<PrimExpr>> indices = tile_common::tile_logical_region_indices(region, logical);
      if (!indices.ok()) return std::move(indices).failure();
      std::optional<NestedLoadSite> site;
      // Only a rejecting factory contributes a site here, which keeps the lazy attempt free of
      // loads. Otherwise tmem_ref falls back to the site of the lane.
      if (factory.kind == LoadFactory::Kind::kRejected) site = rejected_site(factory.message);
      return tmem_ref(region, indices.value(), lane, "a", false, site);
    }
    case ElementMapping::Kind::kDestination: {
      if (coordinates.size() != 2) return Failure::not_covered("GEMM destination needs a row and a column");
      // Resolves only the region's first element, from its minima; the row and column are added
      // below by plain arithmetic. The factory is resolved inside the with_load_site call, not
      // before it, so that it sees the emitter in that state.
      Result<TmemCoordinates> origin = with_load_site(e, source_site(std::nullopt), [&](Emitter& inner) {
        std::optional<NestedLoadSite> site = factory.resolve(inner);
        return tmem_coordinates_at_lane(inner, region.buffer, tile::as_exprs(region.mins), lane, std::nullopt, site);
      });
      if (!origin.ok()) return std::move(origin).failure();
      Result<std::string> r = tile_common::var_name(coordinates[0]);
      if (!r.ok()) return r;
      Result<std::string> c = tile_common::var_name(coordinates[1]);
      if (!c.ok()) return c;
      std::string mapped_lane, column_part;
      // With 128 rows, the row number is the thread number and the column is used as it is.
      if (mapping.m == 128) {
        mapped_lane = r.value();
        // The matrix is split by columns, with the right half stored on threads 64 higher. For n =
        // 32, row 5 and column 20 go to lane 5 + 64 * (20 / 16) = 69 and column 20 % 16 = 4.
        column_part = c.value();
      } else if (mapping.cta_group == 2 || mapping.weight_stationary) {
        const std::string half = std::to_string(mapping.n / 2);
        mapped_lane = r.value() + " + 64_i64 * (" + c.value() + " / " + half + "_i64)";
        column_part = c.value() + " % " + half + "_i64";
      } else {
        // Rows fill the first 16 lanes of each group of 32. Row 15 stays on lane 15, row 16 moves
        // to lane 32, and row 20 goes to (20 / 16) * 32 + 4 = 36.
        mapped_lane = "(" + r.value() + " / 16_i64) * 32_i64 + (" + r.value() + " % 16_i64)";
        column_part = c.value();
      }
      const std::string ml = e.control_name("gemm_destination_mapped_lane");
      e.emit_line("let " + ml + ": i64 = " + mapped_lane + ";");
      const std::string tc = e.control_name("gemm_destination_tcol");
      // The column is relative to the region's own starting column. The origin's lane is not used,
      // because the mapped lane above replaces it.
      e.emit_line("let " + tc + ": i64 = " + origin.value().column.code + " + (" + column_part + ");");
      return abi::element_ref("v2::Tmem", "in_bounds_tmem", {ml, tc, origin.value().base.code, "None"});
    }
    case ElementMapping::Kind::kScale: {
      if (at.size() != 2) return Failure::not_covered("GEMM scale operand needs a row and a column");
      // Finds which instruction step along k the scale belongs to, then its place within that
      // step. With vector size 32, mma_k 64, two scales per instruction and column step 4, column
      // 5 gives step 160 / 64 = 2 and place 5 mod 2 = 1, so column 2 * 4 + 1 = 9.
      Result<PrimExpr> scaled = detail::apply("_OpMul", at[1], mapping.vector_size);
      if (!scaled.ok()) return std::move(scaled).failure();
      Result<PrimExpr> step = detail::apply("_OpFloorDiv", scaled.value(), mapping.mma_k);
      if (!step.ok()) return std::move(step).failure();
      Result<PrimExpr> within = detail::apply("_OpFloorMod", at[1], mapping.per_instruction);
      if (!within.ok()) return std::move(within).failure();
      Result<PrimExpr> stepped = detail::apply("_OpMul", step.value(), mapping.column_step);
      if (!stepped.ok()) return std::move(stepped).failure();
      Result<PrimExpr> column =
          analyze::op_binary("_OpAdd", tvm_ffi::Any(stepped.value()), tvm_ffi::Any(within.value()));
      if (!column.ok()) return std::move(column).failure();
      const std::vector<PrimExpr> logical{at[0], column.value()};
      Result<std::vector<PrimExpr>> indices = tile_common::tile_logical_region_indices(region, logical);
      if (!indices.ok()) return std::move(indices).failure();
      // A column step of zero makes the steps share the same columns. Together with a runtime
      // descriptor, this asks tmem_ref to round the column down to the start of its cell.
      return tmem_ref(region, indices.value(), lane, mapping.role,
                      mapping.column_step == 0 && mapping.runtime_descriptor, factory.resolve(e));
    }
  }
  return Failure::not_covered("unknown GEMM element mapping");
}

// Shared tail of the tmem cases for matrix, batched A and scale operands. The lane in the result
// is the one computed with the coordinates, which need not be the text of the lane argument.
Result<std::string> GemmAsyncEmitter::tmem_ref(const TileRegion& region, const std::vector<PrimExpr>& indices,
                                               std::string_view lane, std::string_view role, bool scale_cell,
                                               std::optional<NestedLoadSite> site) {
  const NestedLoadSite chosen = site ? std::move(*site) : lane_source_site(lane, std::nullopt);
  Result<TmemCoordinates> at =
      tmem_coordinates_at_lane(e, region.buffer, tile::as_exprs(indices), lane, std::nullopt, chosen);
  if (!at.ok()) return std::move(at).failure();
  std::string column = at.value().column.code;
  if (scale_cell) {
    Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
    if (!layout.ok()) return std::move(layout).failure();
    const std::string offset = std::to_string(layout.value().static_elem_offset);
    const std::string cell = e.control_name("gemm_" + std::string(role) + "_scale_cell");
    // Rounds down to a multiple of 4 counted with the buffer's static element offset, then removes
    // the offset again. Column 6 with offset 3 gives 9, rounded to 8, so the cell starts at 5;
    // rounding 6 alone would give 4. Euclidean division keeps the rounding downwards for negative
    // sums.
    e.emit_line("let " + cell + ": i64 = (" + column + " + " + offset + "_i64).div_euclid(4_i64) * 4_i64 - " + offset +
                "_i64;");
    column = cell;
  }
  return abi::element_ref("v2::Tmem", "in_bounds_tmem", {at.value().lane.code, column, at.value().base.code, "None"});
}

// Returns {width, grain, outer mask, atom length} when the operand is a whole shared bfloat16
// buffer in the one layout form checked here. An empty result means the form does not match and is
// not an error; a Failure arises only when inspecting the layout itself fails.
Result<std::optional<std::array<int64_t, 4>>> GemmAsyncEmitter::bf16_snapshot_parameters(const TileRegion& region,
                                                                                          int64_t rows, int64_t cols,
                                                                                          bool transposed) {
  using Parameters = std::optional<std::array<int64_t, 4>>;
  const Parameters none;
  if (transposed || region.dtype != "bfloat16" || region.scope != "shared") return none;
  if (region.extents != std::vector<int64_t>{rows, cols}) return none;
  int64_t count = 0;
  // The element count must be a positive power of two, tested by clearing its lowest set bit. 128
  // * 64 = 8192 passes, while 96 * 64 = 6144 does not. An overflowing product also gives an empty
  // result.
  if (__builtin_mul_overflow(rows, cols, &count) || count <= 0 || (count & (count - 1)) != 0) return none;
  // Each minimum must be a literal zero; a symbolic one gives an empty result even if it would be
  // zero at run time. With the shape check below, this means the region is the entire buffer.
  for (const PrimExpr& min : region.mins) {
    if (analyze::int_imm(min) != std::optional<int64_t>(0)) return none;
  }
  const tvm_ffi::TypedArray<PrimExpr>& shape = region.buffer.ty_in_place().shape;
  if (shape.size() != 2 || analyze::int_imm(shape[0]) != std::optional<int64_t>(rows) ||
      analyze::int_imm(shape[1]) != std::optional<int64_t>(cols)) {
    return none;
  }
  Result<analyze::LayoutInfo> layout = e.ctx.inspect_layout(region.buffer, e.layout_bindings);
  if (!layout.ok()) return std::move(layout).failure();
  const analyze::LayoutInfo& info = layout.value();
  // A span equal to the count rules out padding, and the offset tests rule out a start known only
  // at run time.
  if (!info.physical_span || *info.physical_span != count || info.runtime_elem_offset || info.runtime_m_base) {
    return none;
  }
  const tvm_ffi::ObjectRef& declared = region.buffer.ty_in_place().layout;
  // The kind is tested before the unchecked cast below, which relies on it.
  if (!declared || !analyze::is_object_of(declared, tvm::ir::Kind::ComposeLayout)) return none;
  const tvm::vura::ComposeLayout compose = tvm::vura::ComposeLayout::unchecked(declared);
  Result<bool> swizzled = analyze::catch_host([&] { return compose.swizzle_inner(); });
  if (!swizzled.ok()) return std::move(swizzled).failure();
  if (!swizzled.value()) return none;
  Result<int64_t> length = analyze::catch_host([&] { return int64_t{compose.swizzle_len()}; });
  if (!length.ok()) return std::move(length).failure();
  // Lengths 1, 2 and 3 give widths of 16, 32 and 64 columns through the shift below. The columns
  // must then divide evenly into tiles of that width.
  if (length.value() < 1 || length.value() > 3) return none;
  const int64_t width = int64_t{8} << length.value();
  if (cols % width != 0) return none;
  Result<tvm::vura::TileLayout> tile = analyze::catch_host([&] { return compose.tile_layout(); });
  if (!tile.ok()) return std::move(tile).failure();
  Result<bool> trivial = analyze::tile_layout_is_trivial(tile.value());
  if (!trivial.ok()) return std::move(trivial).failure();
  // A trivial tile layout does not split the matrix into tiles, so it is accepted only when the
  // matrix is exactly one tile wide.
  if (trivial.value() && cols != width) return none;
  Result<std::array<int64_t, 3>> fields = analyze::catch_host([&] {
    // Going through uint32_t turns a negative field into a large positive number, so the single
    // upper bound below also rejects negative values.
    return std::array<int64_t, 3>{static_cast<int64_t>(static_cast<uint32_t>(compose.per_element())),
                                  int64_t{compose.outer_mask()},
                                  static_cast<int64_t>(static_cast<uint32_t>(compose.atom_len()))};
  });
  if (!fields.ok()) return std::move(fields).failure();
  const auto [grain, outer_mask, atom_len] = fields.value();
  // Keeps the values below 64, so that the shift by grain on the next line is defined for a 64-bit
  // integer.
  if (grain >= 64 || atom_len >= 64) return none;
  // The mask must be smaller than the number of grain-sized blocks. With 8192 elements and grain 3
  // there are 1024 blocks, so 1023 is the largest accepted mask.
  if (outer_mask >= (count >> grain)) return none;
  return Parameters(std::array<int64_t, 4>{width, grain, outer_mask, atom_len});
}

}  // namespace frontend::emit
