// Inspection runs its checks in a fixed order and stops at the first
// failure, so a buffer with several problems always reports the same one.
#include "frontend/analyze/layout/layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/text.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/layout_ops.h"
#include "frontend/analyze/layout/physical_span.h"
#include "frontend/analyze/layout/tmem_view.h"
#include "frontend/ir_queries.h"
#include "frontend/quote.h"
#include "support/checked_int.h"
#include "tvm/ir/arrays.h"
#include "tvm/ir/literal.h"

namespace frontend::analyze {
namespace {

using tvm::ir::Kind;
using tvm::ir::PrimExpr;
namespace checked = support::checked;

// How many threads a register layout may spread its elements over, per
// owner axis.
struct OwnerAxisLimit {
  std::string_view axis;
  // Inclusive upper bound; `register_span` also requires at least 1.
  int64_t limit;
};
// An owner axis that the schema names but this table lacks is answered as not covered in
// `register_span`, so a new owner axis needs a row here.
constexpr OwnerAxisLimit kOwnerAxisLimits[] = {
    {"laneid", 32},
    {"wid_in_wg", 4},
    {"tid_in_wg", 128},
};

// These scopes may carry explicit strides, and a buffer in them with no elements is placed without
// its shape.
bool is_shared_scope(std::string_view scope) { return scope == "shared" || scope == "shared.dyn"; }

PrimExpr literal(std::string_view dtype, int64_t value) {
  return PrimExpr::unchecked(tvm::ir::IntImm::new_(dtype, value));
}

// The product of `factors` folded through the host's multiplication,
// starting from `one`.
Result<PrimExpr> host_product(tvm_ffi::Any one, const tvm_ffi::TypedArray<PrimExpr>& factors) {
  // Factors multiply from left to right, so a shape of 4, 8 and n becomes ((one * 4) * 8) * n. The
  // type of `one` is left to the caller.
  tvm_ffi::Any product = std::move(one);
  for (int64_t i = 0; i < factors.size(); ++i) {
    Result<PrimExpr> next = op_binary("_OpMul", std::move(product), tvm_ffi::Any(factors[i]));
    if (!next.ok()) return next;
    product = tvm_ffi::Any(std::move(next).value());
  }
  return prim(product.as<tvm_ffi::ObjectRef>());
}

// The state of one inspection. The steps fill `info_` and the working members below, and later
// steps read what earlier ones stored, so an object serves a single `run`. It keeps references to
// the schema, analyzer, budget and buffer, which must outlive it.
class Inspection {
 public:
  Inspection(const schema::Schema& schema, const tvm::analysis::Analyzer& analyzer, CallBudget& budget,
             const tvm::vura::BufferVar& buffer)
      : schema_(schema),
        analyzer_(analyzer),
        budget_(budget),
        buffer_(buffer),
        type_(buffer.ty_in_place()),
        name_(buffer_name(buffer)),
        scope_(buffer_scope(buffer)) {}

  Result<LayoutInfo> run(const tvm_ffi::Map& substitutions) {
    if (std::optional<Failure> failure = read_shape(substitutions)) return std::move(*failure);
    // The order carries dependencies: the offset and stride steps need `packed_float4_` from the
    // element size step, the stride step needs the shape, and the coordinate step needs
    // `canonical_` and `count_` from the layout step.
    for (auto step : {&Inspection::read_element_size, &Inspection::read_elem_offset,
                      &Inspection::read_strides, &Inspection::read_layout,
                      &Inspection::read_coordinates}) {
      if (std::optional<Failure> failure = (this->*step)()) return std::move(*failure);
    }
    return finish();
  }

 private:
  Failure fail(std::string_view detail) const { return buffer_failure(name_, detail); }
  // Reads an expression that has to be a compile-time integer; the label made of the buffer name
  // and `what` identifies the value in a failure.
  Result<int64_t> static_value(const tvm::ir::Expr& expr, std::string_view what) const {
    return static_buffer_int(analyzer_, expr, name_ + ":" + std::string(what));
  }
  // An extent is static when it is held as an integer rather than as an expression.
  bool shape_is_static() const {
    return std::all_of(info_.shape.begin(), info_.shape.end(),
                       [](const Extent& e) { return static_extent(e).has_value(); });
  }

  // Every extent substituted, simplified and classified; no negative
  // extent, at least one.
  std::optional<Failure> read_shape(const tvm_ffi::Map& substitutions) {
    // An empty map would change nothing, so the host call for each extent is skipped.
    const bool substitute_extents = substitutions.size() > 0;
    for (int64_t i = 0; i < type_.shape.size(); ++i) {
      Result<PrimExpr> extent = PrimExpr(type_.shape[i]);
      if (substitute_extents) {
        Result<tvm_ffi::ObjectRef> replaced =
            catch_host([&] { return substitute(type_.shape[i], substitutions); });
        if (!replaced.ok()) return std::move(replaced).failure();
        extent = prim(replaced.value());
        if (!extent.ok()) return std::move(extent).failure();
      }
      Result<PrimExpr> value = simplified(analyzer_, extent.value());
      if (!value.ok()) return std::move(value).failure();
      // Constants are stored as plain integers, so `static_extent` finds them later. An extent n
      // with n mapped to 16 ends up here as 16, while an unmapped n is kept as an expression if
      // its dtype is an integer one.
      if (std::optional<int64_t> constant = int_imm(value.value())) {
        info_.shape.emplace_back(*constant);
        continue;
      }
      Result<std::string> dtype = dtype_of(value.value());
      if (!dtype.ok()) return std::move(dtype).failure();
      if (schema_.integer_dtype_bits(dtype.value())) {
        info_.shape.emplace_back(value.value());
        continue;
      }
      Result<std::string> text = repr_text(value.value());
      if (!text.ok()) return std::move(text).failure();
      return fail(":shape[" + std::to_string(i) + "]:shape extent must be an integer expression, got " +
                  text.value());
    }
    // Runs after the loop so that the message can list the whole shape. An empty shape passes this
    // check and is turned down by the next one.
    if (std::optional<Failure> failure = check_negative_extents()) return failure;
    if (info_.shape.empty()) return fail(":scalar buffer layout is not implemented");
    return std::nullopt;
  }

  std::optional<Failure> check_negative_extents() const {
    // A runtime extent counts as 0 here, so an extent is reported only when it is known to be
    // negative.
    auto negative = [](const Extent& e) { return static_extent(e).value_or(0) < 0; };
    if (std::none_of(info_.shape.begin(), info_.shape.end(), negative)) return std::nullopt;
    std::vector<std::string> texts;
    for (const Extent& extent : info_.shape) {
      Result<std::string> text = extent_text(extent);
      if (!text.ok()) return std::move(text).failure();
      texts.push_back(std::move(text).value());
    }
    return fail(":negative shape " + quoted_list(texts));
  }

  // The logical element count of a static shape (0 when an extent is 0,
  // whatever the others multiply to).
  std::optional<Failure> count_elements() {
    // `count_` stays empty for a runtime shape; code that dereferences it must first have
    // established a static shape.
    if (!shape_is_static()) return std::nullopt;
    Result<int64_t> count = checked_size(name_, "logical element count", [&]() -> int64_t {
      auto zero = [](const Extent& e) { return static_extent(e) == 0; };
      // Zero is looked for before multiplying: with extents 2^40, 2^40 and 0 the running product
      // would overflow before it reached the 0.
      if (std::any_of(info_.shape.begin(), info_.shape.end(), zero)) return 0;
      int64_t product = 1;
      for (const Extent& extent : info_.shape) product = checked::mul(product, *static_extent(extent));
      return product;
    });
    if (!count.ok()) return std::move(count).failure();
    count_ = count.value();
    return std::nullopt;
  }

  static Result<std::string> extent_text(const Extent& extent) {
    if (std::optional<int64_t> value = static_extent(extent)) return std::to_string(*value);
    return repr_text(std::get<PrimExpr>(extent));
  }

  // Bytes per addressed element.
  std::optional<Failure> read_element_size() {
    const tvm_ffi::DataType dtype = type_.dtype->dtype;
    info_.dtype = dtype_text(dtype);
    // Two of these elements share a byte. The flag changes how the offset and the span are counted
    // in later steps, because `element_bytes` then describes the storage byte and not one element.
    packed_float4_ = info_.dtype == "float4_e2m1fn";
    int64_t bytes = 0;
    // A bool takes a whole byte, whatever bit width its dtype reports.
    if (info_.dtype == "bool") {
      bytes = 1;
    } else if (std::optional<schema::VectorDtypeAbi> abi = schema_.vector_dtype_abi(info_.dtype)) {
      // The width covers all lanes together, so a 64-bit vector dtype gets 8 bytes per element.
      bytes = abi->total_bits / 8;
    } else if (packed_float4_ && dtype.lanes() == 1) {
      bytes = 1;
    } else if (dtype.lanes() == 1 && dtype.bits() % 8 == 0) {
      // A scalar whose width is not a whole number of bytes skips this branch, leaves `bytes` at 0
      // and fails below.
      bytes = dtype.bits() / 8;
    }
    // Below a byte there is no byte address to give an element.
    if (bytes < 1) return fail(":packed/vector dtype " + info_.dtype + " has no byte-address lowering");
    info_.element_bytes = bytes;
    return std::nullopt;
  }

  // The first element, static or runtime.
  std::optional<Failure> read_elem_offset() {
    Result<PrimExpr> offset = simplified(analyzer_, type_.elem_offset);
    if (!offset.ok()) return std::move(offset).failure();
    std::optional<int64_t> value = int_imm(offset.value());
    if (!value) {
      // The halving below needs a known number: without it neither the byte nor the half within it
      // can be told.
      if (packed_float4_) return fail(":runtime elem_offset for packed float4 storage is unsupported");
      info_.runtime_elem_offset = offset.value();
      return std::nullopt;
    }
    // Checked before the division, since C++ rounds toward zero and -1 / 2 would pass as offset 0.
    if (*value < 0) return fail(":negative elem_offset " + std::to_string(*value) + " is not implemented");
    // For packed storage the offset is split into a byte and a half: element offset 5 gives byte 2
    // with odd start 1. Other dtypes keep the offset in elements.
    info_.static_elem_offset = packed_float4_ ? *value / 2 : *value;
    info_.float4_odd_start = packed_float4_ ? *value % 2 : 0;
    return std::nullopt;
  }

  // Declared strides, checked against the shape.
  std::optional<Failure> read_strides() {
    const auto& declared = type_.strides;
    // No declared strides leaves `explicit_strides` empty, which the later steps read as a dense
    // buffer.
    if (declared.size() == 0) return std::nullopt;
    std::vector<int64_t> strides;
    for (int64_t j = 0; j < declared.size(); ++j) {
      Result<int64_t> stride = static_value(declared[j], "strides[" + std::to_string(j) + "]");
      if (!stride.ok()) return std::move(stride).failure();
      strides.push_back(stride.value());
    }
    if (strides.size() != info_.shape.size()) {
      return fail(":expected " + std::to_string(info_.shape.size()) + " explicit strides, got " +
                  std::to_string(strides.size()));
    }
    // A stride of 0 is accepted; it adds nothing to the span in `default_span`.
    if (std::any_of(strides.begin(), strides.end(), [](int64_t s) { return s < 0; })) {
      std::vector<std::string> texts;
      for (int64_t s : strides) texts.push_back(std::to_string(s));
      return fail(":negative explicit strides " + quoted_list(texts) + " are unsupported");
    }
    if (!shape_is_static()) return fail(":explicit strides require a static logical shape");
    if (packed_float4_) return fail(":explicit strides for float4 storage are unsupported");
    // Stored only after all the checks, so its presence means one non-negative stride per axis and
    // a static shape. `default_span` relies on both.
    info_.explicit_strides = std::move(strides);
    return std::nullopt;
  }

  // The layout, its signature and canonical form, and the
  // element count as an expression of the declared shape.
  std::optional<Failure> read_layout() {
    Result<tvm::vura::Layout> layout = buffer_layout(buffer_);
    if (!layout.ok()) return std::move(layout).failure();
    // The signature is taken from the layout before canonicalization, so failure messages quote
    // the form the buffer was given.
    Result<std::string> signature = layout_signature(layout.value());
    if (!signature.ok()) return std::move(signature).failure();
    Result<tvm::vura::Layout> canonical = catch_host([&] { return layout.value().canonicalize(); });
    if (!canonical.ok()) return std::move(canonical).failure();
    if (std::optional<Failure> failure = count_elements()) return failure;
    // Built from the declared extents and not from the substituted ones in `info_.shape`. The
    // default layout's extent is the product of the same declared extents, so the two can be
    // proved equal even when they hold runtime variables.
    Result<PrimExpr> count_expr = host_product(tvm_ffi::Any(int64_t{1}), type_.shape);
    if (!count_expr.ok()) return std::move(count_expr).failure();
    layout_ = std::move(layout).value();
    info_.signature = std::move(signature).value();
    canonical_ = std::move(canonical).value();
    count_expr_ = std::move(count_expr).value();
    return std::nullopt;
  }

  // The coordinates of element 0 under `layout`. A zero-extent shared
  // buffer has no element to place in a shape, so the shape is left out.
  Result<tvm::vura::AxisValues> apply_to_zero(const tvm::vura::Layout& layout) const {
    std::vector<PrimExpr> zeros(info_.shape.size(), literal("int32", 0));
    // An empty `count_` does not equal 0, so a runtime shape is applied with its shape like any
    // other.
    const bool zero_extent_shared = count_ == 0 && is_shared_scope(scope_);
    return catch_host([&] {
      tvm_ffi::TypedArray<PrimExpr> index = tvm::ir::typed_array(std::move(zeros));
      if (zero_extent_shared) return layout.apply(index);
      return layout.apply_with_shape(index, type_.shape);
    });
  }

  // The coordinate map of element 0 and the "m" base.
  std::optional<Failure> read_coordinates() {
    Result<tvm::vura::AxisValues> map = apply_to_zero(*canonical_);
    if (!map.ok()) return std::move(map).failure();
    for (const auto& [axis, coordinate] : map.value().items()) {
      coordinates_.emplace_back(axis.as<tvm_ffi::String>().str(), coordinate.as<PrimExpr>());
    }
    // Sorting by axis name makes the order of later checks and of the axes in messages independent
    // of the map's iteration order.
    std::sort(coordinates_.begin(), coordinates_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [axis, coordinate] : coordinates_) axis_names_.push_back(axis);
    std::optional<PrimExpr> m = map_get(map.value());
    has_m_ = m.has_value();
    // A layout without an "m" axis keeps `static_m_base_` at 0; `classify_axes` later accepts it
    // only if it has owner axes.
    if (!m) return std::nullopt;
    Result<PrimExpr> base = simplified(analyzer_, *m);
    if (!base.ok()) return std::move(base).failure();
    if (std::optional<int64_t> value = int_imm(base.value())) {
      // The simplified literal replaces the original coordinate, so `check_axis_bases` reads a
      // plain number.
      set_axis(coordinates_, base.value());
      static_m_base_ = *value;
      return std::nullopt;
    }
    return read_runtime_m_base();
  }

  // A non-literal "m" base asks the layout without its swizzle.
  std::optional<Failure> read_runtime_m_base() {
    // A composed layout can hide a constant base behind the expression its swizzle makes. The tile
    // layout alone shows whether the base is really a runtime value.
    const bool composed = is_object_of(*canonical_, Kind::ComposeLayout);
    Result<tvm::vura::Layout> base_layout = *canonical_;
    if (composed) {
      base_layout = catch_host([&] {
        return tvm::vura::ComposeLayout::unchecked(*canonical_).tile_layout().canonicalize();
      });
      if (!base_layout.ok()) return std::move(base_layout).failure();
    }
    Result<tvm::vura::AxisValues> map = apply_to_zero(base_layout.value());
    if (!map.ok()) return std::move(map).failure();
    std::optional<PrimExpr> m = map_get(map.value());
    if (!m) return Failure::not_covered("base layout without an m axis");
    Result<PrimExpr> base = simplified(analyzer_, *m);
    if (!base.ok()) return std::move(base).failure();
    std::optional<int64_t> value = int_imm(base.value());
    if (!value) {
      // The base kept here is that of the tile layout. The "m" entry in `coordinates_` stays as it
      // was, and `check_axis_bases` passes over it.
      info_.runtime_m_base = base.value();
      return std::nullopt;
    }
    // The tile base is constant, but the swizzle may still move element 0. The offset therefore
    // comes from the full composed layout, and the tile's own value is dropped.
    if (composed) {
      Result<tvm_ffi::Array> offsets =
          catch_host([&] { return layout_linear_offsets(*canonical_, 1); });
      if (!offsets.ok()) return std::move(offsets).failure();
      Result<PrimExpr> first = prim(tvm_ffi::ObjectRef::borrow(offsets.value()[0].object()));
      if (!first.ok()) return std::move(first).failure();
      Result<int64_t> offset = static_value(first.value(), "layout m offset");
      if (!offset.ok()) return std::move(offset).failure();
      value = offset.value();
    }
    // From here on the base counts as static, just as if the first simplification had found a
    // literal.
    set_axis(coordinates_, literal("int64", *value));
    static_m_base_ = *value;
    return std::nullopt;
  }

  // The storage checks, the axes and the physical span.
  Result<LayoutInfo> finish() {
    const bool strided = info_.explicit_strides.has_value();
    if (strided && !is_shared_scope(scope_)) {
      return fail(":explicit strides are currently supported only for shared storage, got scope " +
                  frontend::quoted(scope_));
    }
    // Texture storage leaves here with a draft of what has been gathered, so the address, axis and
    // span steps below do not run for it.
    if (!strided && is_tmem_scope(scope_)) {
      return inspect_tmem(analyzer_, buffer_,
                          LayoutDraft{name_, info_, packed_float4_, count_, *layout_, *canonical_,
                                      coordinates_, axis_names_});
    }
    if (type_.allocated_addr.size() > 0) {
      Result<std::string> text = repr_text(type_.allocated_addr);
      if (!text.ok()) return std::move(text).failure();
      return fail(":allocated_addr " + text.value() + " is unsupported");
    }
    // Fills `owners_`, which `physical_span` uses to choose between a register span and a memory
    // span, so it has to come first.
    if (std::optional<Failure> failure = classify_axes()) return std::move(*failure);
    if (std::optional<Failure> failure = check_axis_bases()) return std::move(*failure);
    Result<std::optional<int64_t>> span = physical_span();
    if (!span.ok()) return std::move(span).failure();
    info_.physical_span = span.value();
    if (packed_float4_) {
      if (!info_.physical_span) return fail(":float4 requires a static physical span");
      // The bytes that hold the span's half-byte elements from that half on.
      if (*info_.physical_span != 0) {
        // The sum adds one to round up, plus the half skipped at the start. Five elements from an
        // even start give (5 + 1) / 2 = 3 bytes; four from an odd start give (4 + 2) / 2 = 3
        // bytes, one more than from an even start.
        Result<int64_t> halves = checked_size(name_, "float4 span", [&] {
          return checked::add(*info_.physical_span, info_.float4_odd_start + 1);
        });
        if (!halves.ok()) return std::move(halves).failure();
        info_.physical_span = halves.value() / 2;
      }
    }
    std::vector<std::string> axes = axis_names_;
    // "m" is listed even for a register layout that has only owner axes; `sorted_unique` removes
    // the duplicate when the layout already has it.
    axes.push_back("m");
    info_.axes = sorted_unique(std::move(axes));
    if (info_.physical_span) {
      // The value itself is not kept. The calculation makes a buffer whose end overflows fail
      // during inspection, and it covers buffers with a runtime offset too, using their static
      // part.
      Result<int64_t> end = checked_size(name_, "byte end", [&] {
        return checked::mul(info_.element_bytes, checked::add(info_.static_elem_offset, *info_.physical_span));
      });
      if (!end.ok()) return std::move(end).failure();
    }
    return info_;
  }

  // "m" or thread-owner axes, and nothing else; owners
  // only in registers.
  std::optional<Failure> classify_axes() {
    std::vector<std::string> others;
    for (const std::string& axis : axis_names_) {
      if (schema_.lane_index_names.contains(axis)) {
        owners_.push_back(axis);
      } else if (axis != "m") {
        others.push_back(axis);
      }
    }
    // At least one known axis must be present and no unknown one. The message lists all the axes,
    // not just the unknown ones, next to the signature.
    if (!(has_m_ || !owners_.empty()) || !others.empty()) {
      return fail(":layout has unsupported physical axes " + quoted_list(axis_names_) + ": " +
                  info_.signature);
    }
    // Owner axes spread the elements over threads, so a scope outside the schema's register scopes
    // is refused even if the layout also has an "m" axis.
    if (!owners_.empty() && !schema_.register_scopes.contains(scope_)) {
      return fail(":thread-owner axes " + quoted_list(owners_) +
                  " require register/local storage, got scope " + frontend::quoted(scope_) + ": " +
                  info_.signature);
    }
    return std::nullopt;
  }

  // Element 0 sits at a non-negative "m" and at 0 on every other
  // axis.
  std::optional<Failure> check_axis_bases() {
    for (const auto& [axis, coordinate] : coordinates_) {
      // A runtime base has no constant to test, so neither the static nor the sign check applies
      // to it.
      if (axis == "m" && info_.runtime_m_base) continue;
      Result<int64_t> base = static_value(coordinate, axis + " base");
      if (!base.ok()) return std::move(base).failure();
      if (axis == "m" && base.value() < 0) {
        return fail(":negative m layout base is unsupported: " + info_.signature);
      }
      if (axis != "m" && base.value() != 0) {
        // A nonzero base on an owner axis, such as laneid 3, would place element 0 on a thread
        // other than the first.
        return fail(":nonzero " + axis + " layout base is unsupported: " + info_.signature);
      }
    }
    return std::nullopt;
  }

  // The physical span, by the kind of the declared or default layout.
  Result<std::optional<int64_t>> physical_span() {
    const bool strided = info_.explicit_strides.has_value();
    // The kind is read from the layout as given, while the composed test below uses the canonical
    // form. A layout that is neither a tile nor canonically composed has no span rule and fails.
    if (!is_object_of(*layout_, Kind::TileLayout)) {
      if (!is_object_of(*canonical_, Kind::ComposeLayout)) {
        return fail(":unsupported layout " + info_.signature);
      }
      if (strided) return fail(":explicit strides require the default logical layout, got " + info_.signature);
      if (!owners_.empty()) return fail(":thread-owner axes require a TileLayout: " + info_.signature);
      if (!shape_is_static()) return fail(":ComposeLayout requires a static logical shape");
      // `repeated_span` dereferences `count_`, so the static shape check just above has to stay
      // ahead of this call.
      return repeated_span(std::nullopt);
    }
    Result<tvm::vura::TileLayout> tile = catch_host(
        [&] { return tvm_ffi::convert<tvm::vura::TileLayout>(tvm_ffi::AnyView(*canonical_)); });
    if (!tile.ok()) return std::move(tile).failure();
    // Owners are handled before the default layout is tried, because a register span counts slots
    // per thread rather than all elements.
    if (!owners_.empty()) return register_span(tile.value());
    Result<std::optional<PrimExpr>> default_extent = default_layout_extent(tile.value());
    if (!default_extent.ok()) return std::move(default_extent).failure();
    // A default layout may have a runtime shape; the static shape requirement below is for the
    // other tile layouts.
    if (default_extent.value()) return default_span(*default_extent.value());
    if (strided) return fail(":explicit strides require the default logical layout, got " + info_.signature);
    if (!shape_is_static()) return fail(":non-default layout requires a static logical shape");
    return repeated_span("m");
  }

  // The span of a register layout: each owner axis within its limit, the
  // layout's size the element count, the "m" span positive.
  Result<std::optional<int64_t>> register_span(const tvm::vura::TileLayout& tile) {
    if (info_.explicit_strides) {
      return fail(":explicit strides cannot be combined with register-owner axes: " + info_.signature);
    }
    Result<tvm_ffi::TypedArray<tvm::vura::Iter>> replica = catch_host([&] { return tile.replica(); });
    if (!replica.ok()) return std::move(replica).failure();
    // Replicas would put one element in several places, and this span counts a single place for
    // each.
    if (replica.value().size() > 0) {
      return fail(":replicated register layouts require explicit fan-out: " + info_.signature);
    }
    for (const std::string& axis : owners_) {
      const OwnerAxisLimit* row = std::find_if(std::begin(kOwnerAxisLimits), std::end(kOwnerAxisLimits),
                                               [&](const OwnerAxisLimit& r) { return r.axis == axis; });
      if (row == std::end(kOwnerAxisLimits)) return Failure::not_covered("register owner axis without a limit");
      Result<int64_t> span = span_along(axis, axis + " span");
      if (!span.ok()) return std::move(span).failure();
      // For laneid, spans 1 to 32 pass and 33 fails.
      if (span.value() < 1 || span.value() > row->limit) {
        return fail(":" + axis + " span " + std::to_string(span.value()) + " is outside 1.." +
                    std::to_string(row->limit));
      }
    }
    // The size over all axes must equal the element count. A layout with 32 lanes and 2 "m" slots
    // has to belong to a buffer of 64 elements, or some elements would lack a slot or some slots
    // an element.
    Result<PrimExpr> size = catch_host([&] { return canonical_->get_size(std::nullopt); });
    if (!size.ok()) return std::move(size).failure();
    if (std::optional<Failure> failure = prove_equal(analyzer_, size.value(), *count_expr_, name_ + ":layout size")) {
      return std::move(*failure);
    }
    // With owner axes alone, each thread holds one element, so one slot is enough.
    if (!has_m_) return std::optional<int64_t>(1);
    Result<int64_t> span = span_along("m", "m span");
    if (!span.ok()) return std::move(span).failure();
    if (span.value() < 1) {
      return fail(":register physical span must be positive, got " + std::to_string(span.value()));
    }
    return std::optional<int64_t>(span.value());
  }

  // Asks the canonical layout for its extent along one axis and requires a constant; a runtime
  // span is a failure, not an empty answer.
  Result<int64_t> span_along(const std::string& axis, std::string_view what) const {
    Result<PrimExpr> span = catch_host([&] { return canonical_->get_span(axis); });
    if (!span.ok()) return std::move(span).failure();
    return static_value(span.value(), what);
  }

  // The extent of the default layout's one iterator (one shard iterator on
  // "m" with stride 1, no replica, element 0 at "m" 0 or at a runtime base);
  // none for any other layout. A layout that starts further on is measured
  // as a non-default one, so that its span counts the slots before its
  // first element.
  Result<std::optional<PrimExpr>> default_layout_extent(const tvm::vura::TileLayout& tile) {
    // `static_m_base_` is also 0 when the base is a runtime value, so such a layout can still
    // count as the default one.
    if (static_m_base_ != 0) return std::optional<PrimExpr>();
    Result<std::pair<tvm_ffi::TypedArray<tvm::vura::Iter>, tvm_ffi::TypedArray<tvm::vura::Iter>>> iters =
        catch_host([&] { return std::make_pair(tile.shard(), tile.replica()); });
    if (!iters.ok()) return std::move(iters).failure();
    const auto& [shard, replica] = iters.value();
    if (shard.size() != 1 || replica.size() != 0) return std::optional<PrimExpr>();
    const tvm::vura::Iter iter = shard[0];
    Result<std::string> axis = axis_name(iter->axis);
    if (!axis.ok()) return std::move(axis).failure();
    if (axis.value() != "m") return std::optional<PrimExpr>();
    // A stride that is not constant fails the whole inspection here, whereas a constant other than
    // 1 only means that the layout is not the default.
    Result<int64_t> stride = static_value(iter->stride, "layout stride");
    if (!stride.ok()) return std::move(stride).failure();
    if (stride.value() != 1) return std::optional<PrimExpr>();
    // The extent may still be a runtime expression; `default_span` proves it against the element
    // count.
    return std::optional<PrimExpr>(iter->extent);
  }

  Result<std::optional<int64_t>> default_span(const PrimExpr& extent) {
    if (std::optional<Failure> failure = prove_equal(analyzer_, extent, *count_expr_, name_ + ":layout extent")) {
      return std::move(*failure);
    }
    // A dense buffer spans as many slots as it has elements; for a runtime shape this is empty and
    // the buffer counts as runtime-sized.
    if (!info_.explicit_strides) return count_;
    const std::vector<int64_t>& strides = *info_.explicit_strides;
    Result<int64_t> span = checked_size(name_, "strided span", [&]() -> int64_t {
      int64_t last = 0;
      for (size_t i = 0; i < strides.size(); ++i) {
        const int64_t extent_i = *static_extent(info_.shape[i]);
        if (extent_i == 0) return 0;
        // Adds up the position of the last element. Shape 2 by 3 with strides 4 and 1 gives 1 * 4
        // + 2 * 1 = 6, so the span is 7 slots although there are 6 elements. An extent of 0 leaves
        // no last element, hence the early 0.
        last = checked::add(last, checked::mul(extent_i - 1, strides[i]));
      }
      return checked::add(last, 1);
    });
    if (!span.ok()) return std::move(span).failure();
    return std::optional<int64_t>(span.value());
  }

  // The full-domain span, or with a runtime "m" base the span measured from
  // that base (`axis` none: the whole composed layout).
  Result<std::optional<int64_t>> repeated_span(std::optional<std::string> axis) {
    if (!info_.runtime_m_base) {
      // Callers have checked that the shape is static, so `count_` holds a value here.
      Result<int64_t> span = full_domain_physical_span(analyzer_, budget_, *canonical_, *count_, name_);
      if (!span.ok()) return std::move(span).failure();
      return std::optional<int64_t>(span.value());
    }
    Result<PrimExpr> span = catch_host([&] { return canonical_->get_span(axis); });
    if (!span.ok()) return std::move(span).failure();
    Result<PrimExpr> relative =
        op_binary("_OpSub", tvm_ffi::Any(span.value()), tvm_ffi::Any(*info_.runtime_m_base));
    if (!relative.ok()) return std::move(relative).failure();
    Result<int64_t> value = static_value(relative.value(), "dynamic-layout relative span");
    if (!value.ok()) return std::move(value).failure();
    return std::optional<int64_t>(value.value());
  }

  const schema::Schema& schema_;
  const tvm::analysis::Analyzer& analyzer_;
  CallBudget& budget_;
  const tvm::vura::BufferVar& buffer_;
  const tvm::vura::BufferTypeObj& type_;
  const std::string name_;
  const std::string scope_;

  // Filled step by step and returned by `finish`; after a failure the partial contents are
  // discarded with the object.
  LayoutInfo info_;
  bool packed_float4_ = false;
  std::optional<int64_t> count_;  // a static shape's element count
  // The layout as declared or defaulted. It decides which span rule applies, while `canonical_`
  // answers the coordinate and span questions. Both are empty until `read_layout` succeeds, so
  // steps that dereference them must follow it.
  std::optional<tvm::vura::Layout> layout_;
  std::optional<tvm::vura::Layout> canonical_;
  std::optional<PrimExpr> count_expr_;
  // Element 0's coordinates sorted by axis name, with "m" replaced by a literal once its base is
  // known.
  AxisCoordinates coordinates_;
  std::vector<std::string> axis_names_;
  bool has_m_ = false;
  // Stays 0 without an "m" axis or with a runtime base; `info_.runtime_m_base` tells the latter
  // apart.
  int64_t static_m_base_ = 0;
  std::vector<std::string> owners_;
};

}  // namespace

// A declared layout is returned as it stands. Otherwise the elements lie densely on "m": shape 4
// by 8 gives one iterator of extent 1 * 4 * 8 = 32 and stride 1, the form that
// `default_layout_extent` recognizes.
Result<tvm::vura::Layout> buffer_layout(const tvm::vura::BufferVar& buffer) {
  const tvm::vura::BufferTypeObj& type = buffer.ty_in_place();
  if (type.layout) return tvm::vura::Layout::unchecked(type.layout);
  // The same int64 one starts the product and serves as the iterator's stride.
  tvm_ffi::Any one(literal("int64", 1));
  Result<PrimExpr> extent = host_product(one, type.shape);
  if (!extent.ok()) return std::move(extent).failure();
  return catch_host([&]() -> tvm::vura::Layout {
    tvm::vura::Iter iter =
        tvm::vura::Iter::new_(extent.value(), one.as<PrimExpr>(), tvm::vura::Axis::get("m"));
    return tvm::vura::TileLayout::new_({iter}, {}, tvm::vura::AxisOffsets(tvm_ffi::Map()));
  });
}

// Each call inspects from the beginning with a temporary object, so no result is kept between
// calls; only the caller's budget and analyzer are shared.
Result<LayoutInfo> inspect_buffer_layout(const schema::Schema& schema,
                                         const tvm::analysis::Analyzer& analyzer, CallBudget& budget,
                                         const tvm::vura::BufferVar& buffer,
                                         const tvm_ffi::Map& substitutions) {
  return Inspection(schema, analyzer, budget, buffer).run(substitutions);
}

Result<int64_t> LayoutInfo::byte_end() const {
  // Without a constant start there is no constant end, even when the span is known.
  if (runtime_elem_offset) {
    return Failure::unsupported("runtime-offset buffer cannot define a compile-time backing byte end");
  }
  if (!physical_span) {
    return Failure::unsupported("runtime-sized buffer cannot define a compile-time backing byte end");
  }
  try {
    // Four-byte elements at offset 8 with a span of 16 end at byte 4 * (8 + 16) = 96. Packed
    // float4 needs no case of its own, since `finish` has already turned its span into bytes and
    // its element size is 1.
    return checked::mul(element_bytes, checked::add(static_elem_offset, *physical_span));
  } catch (const checked::IntegerOverflow&) {
    return Failure::unsupported("buffer byte end exceeds the signed 64-bit range");
  }
}

}  // namespace frontend::analyze
