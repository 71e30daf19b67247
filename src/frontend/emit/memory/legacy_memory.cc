// Memory calls of older lowering paths, with plain call arguments: each
// row's checks fill a `LegacyMemoryCall`; the expression forms are written
// here, the statement forms (ldmatrix, ldg32) in legacy_writers.cc.
#include <array>
#include <utility>

#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::raw_memory {
namespace {

using Expr = tvm::ir::Expr;

// Selects both the check and the writer in emit_legacy. The first three kinds produce a value;
// kLdmatrix and kLdg32 are statements.
enum class Legacy { kTypeAnnotation, kPtrByteOffset, kCvta, kLdmatrix, kLdg32 };

struct LegacyRow {
  std::string_view name;
  Legacy kind;
};
// Names are matched in full, not by prefix. A new op needs a row here with the array size raised,
// plus a case in the check switch of emit_legacy and a writer.
constexpr std::array<LegacyRow, 5> kLegacyRows = {{
    {"vura.type_annotation", Legacy::kTypeAnnotation},
    {"vura.ptr_byte_offset", Legacy::kPtrByteOffset},
    {"vura.cuda.cvta_generic_to_shared", Legacy::kCvta},
    {"vura.ptx_legacy.ldmatrix", Legacy::kLdmatrix},
    {"vura.s_tir.ldg32", Legacy::kLdg32},
}};

Failure unsupported(std::string message) { return Failure::unsupported(std::move(message)); }

Result<std::string> dtype(const tvm_ffi::ObjectRef& expr) { return analyze::dtype_of(expr); }

// "<op> expects <n> arguments, got <m>" unless the call has `expected`.
Done require_arity(const decode::Decoded& call, size_t expected) {
  if (call.args.size() == expected) return done();
  // The name is looked up only on the error path; a call with the right number of arguments
  // returns before this.
  Result<std::optional<std::string>> name = analyze::call_op_name(call.expr);
  if (!name.ok()) return std::move(name).failure();
  return unsupported(name.value().value_or("") + " expects " + std::to_string(expected) + " arguments, got " +
                     std::to_string(call.args.size()));
}

// A 0 or 1 flag: "<label> must be 0 or 1, got <value>" otherwise.
Result<bool> static_flag(const Emitter& e, const Expr& expr, const std::string& label) {
  // The value must be known at lowering time. A trans argument of 2 on ldmatrix fails with
  // "vura.ptx_legacy.ldmatrix.trans must be 0 or 1, got 2".
  Result<tvm::ir::PrimExpr> value = analyze::prim(expr);
  if (!value.ok()) return std::move(value).failure();
  Result<int64_t> flag = analyze::static_int(e.ctx.analyzer, value.value(), label, "must be a static integer");
  if (!flag.ok()) return std::move(flag).failure();
  if (flag.value() != 0 && flag.value() != 1) {
    return unsupported(label + " must be 0 or 1, got " + std::to_string(flag.value()));
  }
  return flag.value() == 1;
}

// Whether every listed argument has a dtype passing `test`.
template <class Test>
Result<bool> all_of(const decode::Decoded& call, std::initializer_list<size_t> indices, Test test) {
  // The indices are not checked against the argument count, so callers run require_arity first. A
  // dtype that cannot be determined is a failure, whereas one that does not pass the test gives
  // false, which leaves the wording of the error to the caller.
  for (size_t i : indices) {
    Result<std::string> d = dtype(call.args[i]);
    if (!d.ok()) return std::move(d).failure();
    if (!test(d.value())) return false;
  }
  return true;
}

bool is_handle(std::string_view d) { return d == "handle"; }
bool is_integer(std::string_view d) { return tables::is_integer_dtype(d); }

// The annotation has no arguments: the type it conveys is the dtype of the call expression itself.
// That dtype must have a known item size.
Result<LegacyMemoryCall> type_annotation(const Emitter& e, const decode::Decoded& call, LegacyMemoryCall parts) {
  if (Done arity = require_arity(call, 0); !arity.ok()) return std::move(arity).failure();
  Result<std::string> r = dtype(call.expr);
  if (!r.ok()) return std::move(r).failure();
  if (!tables::dtype_itemsize(e.ctx.schema, r.value())) {
    return unsupported("raw pointer dtype " + frontend::quoted(r.value()) + " is not implemented");
  }
  parts.target_dtype = r.value();
  return parts;
}

// Expects a handle, an integer byte offset and a type annotation. The annotation is never lowered
// to code here; only its dtype is kept, as target_dtype.
Result<LegacyMemoryCall> ptr_byte_offset(const Emitter& e, const decode::Decoded& call, LegacyMemoryCall parts) {
  const std::string& n = parts.name;
  if (Done arity = require_arity(call, 3); !arity.ok()) return std::move(arity).failure();
  Result<std::string> r = dtype(call.expr);
  if (!r.ok()) return std::move(r).failure();
  Result<bool> handles = all_of(call, {0}, is_handle);
  if (!handles.ok()) return std::move(handles).failure();
  if (r.value() != "handle" || !handles.value()) return unsupported(n + " requires handle source and result");
  Result<bool> offset = all_of(call, {1}, is_integer);
  if (!offset.ok()) return std::move(offset).failure();
  if (!offset.value()) return unsupported(n + " byte offset must be an integer");
  // This goes beyond a dtype test: the argument must itself be an annotation call, as any other
  // expression may have a dtype without being meant as a type.
  Result<bool> target = is_type_annotation(call.args[2]);
  if (!target.ok()) return std::move(target).failure();
  if (!target.value()) return unsupported(n + " target must be a zero-argument vura.type_annotation");
  Result<std::string> t = dtype(call.args[2]);
  if (!t.ok()) return std::move(t).failure();
  // The length is not kept. The lookup serves to reject a target dtype that has no byte length,
  // and the offset is already in bytes, so nothing is scaled by it.
  Result<int64_t> size = tables::dtype_byte_len(e.ctx.schema, t.value());
  if (!size.ok()) return std::move(size).failure();
  parts.address = call.args[0];
  parts.byte_offset = call.args[1];
  parts.target_dtype = t.value();
  return parts;
}

// Takes one handle and must produce uint32, which matches the u32 value that write_cvta returns.
Result<LegacyMemoryCall> cvta(const decode::Decoded& call, LegacyMemoryCall parts) {
  if (Done arity = require_arity(call, 1); !arity.ok()) return std::move(arity).failure();
  Result<std::string> r = dtype(call.expr);
  if (!r.ok()) return std::move(r).failure();
  Result<bool> handle = all_of(call, {0}, is_handle);
  if (!handle.ok()) return std::move(handle).failure();
  if (r.value() != "uint32" || !handle.value()) return unsupported(parts.name + " requires handle input and uint32 result");
  parts.address = call.args[0];
  return parts;
}

// Arguments in order: transpose flag, matrix count, type name, destination and its offset, source
// and its offset. The element type comes from the call's own dtype, not from the type name, which
// only has to be b16.
Result<LegacyMemoryCall> ldmatrix(const Emitter& e, const decode::Decoded& call, LegacyMemoryCall parts) {
  const std::string& n = parts.name;
  if (Done arity = require_arity(call, 7); !arity.ok()) return std::move(arity).failure();
  Result<std::string> r = dtype(call.expr);
  if (!r.ok()) return std::move(r).failure();
  Result<int64_t> bytes = tables::dtype_byte_len(e.ctx.schema, r.value());
  if (!bytes.ok()) return std::move(bytes).failure();
  Result<bool> trans = static_flag(e, call.args[0], n + ".trans");
  if (!trans.ok()) return std::move(trans).failure();
  Result<tvm::ir::PrimExpr> num_expr = analyze::prim(call.args[1]);
  if (!num_expr.ok()) return std::move(num_expr).failure();
  Result<int64_t> num = analyze::static_int(e.ctx.analyzer, num_expr.value(), n + ".num", "must be a static integer");
  if (!num.ok()) return std::move(num).failure();
  Result<std::string> type = analyze::static_string(call.args[2], n + ".dtype");
  if (!type.ok()) return std::move(type).failure();
  // Leading dots are dropped, so ".b16" and "b16" are both accepted. Text made only of dots has no
  // such position; it becomes empty, which avoids calling substr past the end, and is then refused
  // as not b16.
  const size_t first = type.value().find_first_not_of('.');
  const std::string type_text = first == std::string::npos ? "" : type.value().substr(first);
  if (type_text != "b16" || (num.value() != 1 && num.value() != 2 && num.value() != 4)) {
    return unsupported(n + " supports b16 with matrix count 1, 2, or 4");
  }
  // Applies only to one-byte elements with transpose on. Such a call with num 2 is refused, but
  // passes this test with transpose off, or with two-byte elements.
  if (bytes.value() == 1 && trans.value() && num.value() != 4) {
    return unsupported(n + " 8-bit transpose uses the VURa manual gather fallback and requires num=4");
  }
  // Positions 3 and 5 are the destination and source handles; 4 and 6, tested next, are their
  // offsets.
  Result<bool> handles = all_of(call, {3, 5}, is_handle);
  if (!handles.ok()) return std::move(handles).failure();
  if (!handles.value()) return unsupported(n + " source and destination must be handles");
  Result<bool> offsets = all_of(call, {4, 6}, is_integer);
  if (!offsets.ok()) return std::move(offsets).failure();
  if (!offsets.value()) return unsupported(n + " source/destination offsets must be integers");
  parts.target_dtype = r.value();
  parts.destination = call.args[3];
  parts.destination_offset = call.args[4];
  parts.address = call.args[5];
  parts.source_offset = call.args[6];
  // The count is 1, 2 or 4 by now, so the change to unsigned keeps its value.
  parts.num = static_cast<uint64_t>(num.value());
  parts.trans = trans.value();
  return parts;
}

// Arguments in order: destination handle, guard, source load, destination offset. Unlike ldmatrix,
// the source is not a handle but a TensorLoad expression, which is kept whole for emit_ldg32.
Result<LegacyMemoryCall> ldg32(const decode::Decoded& call, LegacyMemoryCall parts) {
  const std::string& n = parts.name;
  if (Done arity = require_arity(call, 4); !arity.ok()) return std::move(arity).failure();
  Result<bool> handle = all_of(call, {0}, is_handle);
  if (!handle.ok()) return std::move(handle).failure();
  // The kind is tested as well as the dtype, because a float32 value that is not a load names no
  // memory to read from.
  if (!handle.value() || !analyze::is_object_of(call.args[2], tvm::ir::Kind::TensorLoad)) {
    return unsupported(n + " requires local data handle and global TensorLoad");
  }
  Result<bool> source = all_of(call, {2}, [](std::string_view d) { return d == "float32"; });
  if (!source.ok()) return std::move(source).failure();
  Result<bool> guard = all_of(call, {1}, [](std::string_view d) { return is_integer(d) || d == "bool"; });
  if (!guard.ok()) return std::move(guard).failure();
  if (!source.value() || !guard.value()) return unsupported(n + " requires float32 source and bool/integer guard");
  Result<bool> offset = all_of(call, {3}, is_integer);
  if (!offset.ok()) return std::move(offset).failure();
  if (!offset.value()) return unsupported(n + " local address must be integer");
  parts.destination = call.args[0];
  parts.predicate = call.args[1];
  parts.source_load = call.args[2];
  parts.destination_offset = call.args[3];
  return parts;
}

// Brings the source to one u64 address per lane, whatever form it was lowered to, and adds the
// offset lane by lane. The result is a plain u64 warp value, so a PhysicalPtr source does not come
// back as a PhysicalPtr.
Result<RustValue> write_ptr_byte_offset(Emitter& e, const LegacyMemoryCall& parts) {
  Result<RustValue> lowered = e.emit_expr(*parts.address);
  if (!lowered.ok()) return lowered;
  RustValue source = std::move(lowered).value();
  // A physical pointer has no number to add to, so it is first turned into generic addresses for
  // the active lanes. The emitted ? passes a run-time error on to the enclosing generated
  // function.
  if (source.rust_type == "PhysicalPtr") {
    std::string addresses = e.temp("ptr_byte_offset_address");
    e.emit_line("let " + addresses + " = (" + source.code + ").generic_addresses_u64(&ctx, ctx.active_mask())?;");
    source = RustValue::named(std::move(addresses), "u64", true);
  }
  source = e.as_warp_value(std::move(source));
  if (source.rust_type != "u64") {
    return unsupported("ptr_byte_offset source lowered to " + source.rust_type + ", expected u64");
  }
  Result<RustValue> offset = e.emit_expr(*parts.byte_offset);
  if (!offset.ok()) return offset;
  // Going through i64 keeps the sign of a narrower offset before the cast to u64 below, so
  // negative offsets work.
  Result<RustValue> index = e.as_i64(std::move(offset).value());
  if (!index.ok()) return index;
  const RustValue warp_offset = e.as_warp_value(std::move(index).value());
  std::string name = e.temp("ptr_byte_offset");
  // Wrapping addition makes a negative offset subtract: for address 0x1000 and offset -16, the
  // cast gives 0xFFFFFFFFFFFFFFF0 and the sum wraps to 0xFF0. A plain + could panic on that
  // overflow.
  e.emit_line("let " + name + " = WarpValue::from_fn(|lane| " + source.code + "[lane].wrapping_add(" +
              warp_offset.code + "[lane] as u64));");
  return RustValue::named(std::move(name), "u64", true);
}

// Yields a u32 shared address per lane. A PhysicalPtr supplies its shared byte addresses directly;
// a u64 generic address has to be decoded, and any other type is refused.
Result<RustValue> write_cvta(Emitter& e, const LegacyMemoryCall& parts) {
  Result<RustValue> lowered = e.emit_expr(*parts.address);
  if (!lowered.ok()) return lowered;
  const std::string name = e.temp("shared_address");
  if (lowered.value().rust_type == "PhysicalPtr") {
    e.emit_line("let " + name + " = (" + lowered.value().code + ").shared_byte_addresses_u32(&ctx, ctx.active_mask())?;");
  } else {
    const RustValue source = e.as_warp_value(std::move(lowered).value());
    if (source.rust_type != "u64") {
      return unsupported("cvta_generic_to_shared source lowered to " + source.rust_type + ", expected u64");
    }
    // The helper takes a whole warp value, so it is called only outside a lane context and where
    // the helpers are enabled. Otherwise the decoding lines are written in place, under the same
    // result name.
    if (memory_support::local_memory_helpers_enabled(e) && !e.lane_context) {
      // The generated text refers to physical and ctx, so both names must be in scope where this
      // line lands.
      e.emit_line("let " + name + " = talvex_decode_shared_address(&(" + source.code + "), &physical, ctx)?;");
    } else {
      for (const std::string& line : shared_address_decode_lines(source.code, name)) e.emit_line(line);
    }
  }
  // Reading back() needs a non-empty call stack; emit_legacy reaches this writer only inside
  // with_call_expr.
  return e.instrument(e.call_stack.back(), "Call:cvta_generic_to_shared", {}, RustValue::named(name, "u32", true));
}

}  // namespace

// Answers false, not a failure, for an expression that is not a call, so it can be asked of any
// argument. An annotation that has arguments does not count either.
Result<bool> is_type_annotation(const Expr& expr) {
  if (!analyze::is_object_of(expr, tvm::ir::Kind::Call)) return false;
  // The kind test above has to come first, since Call::unchecked below does no checking of its
  // own.
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  return name.value() == "vura.type_annotation" && tvm::ir::Call::unchecked(expr).get()->args.empty();
}

// Finds the row for the op, runs its check to fill a LegacyMemoryCall, then writes either a
// statement or a value. The writers dereference the optional fields without testing them, so each
// check must set every field its writer reads.
schema::HandlerResult emit_legacy(Emitter& e, const decode::Decoded& call) {
  if (!analyze::is_object_of(call.expr, tvm::ir::Kind::Call)) {
    return Failure::host("ValueError", "raw memory lowering expects a VURa Call");
  }
  const LegacyRow* row = nullptr;
  for (const LegacyRow& r : kLegacyRows) {
    if (r.name == call.op_name) row = &r;
  }
  if (row == nullptr) return Failure::host("ValueError", "unsupported legacy memory op " + call.op_name);
  LegacyMemoryCall parts;
  parts.name = call.op_name;
  // A Result needs some content from the start; this placeholder is overwritten, as the switch has
  // a case for each kind.
  Result<LegacyMemoryCall> checked = Failure::not_covered("");
  switch (row->kind) {
    case Legacy::kTypeAnnotation: checked = type_annotation(e, call, std::move(parts)); break;
    case Legacy::kPtrByteOffset: checked = ptr_byte_offset(e, call, std::move(parts)); break;
    case Legacy::kCvta: checked = cvta(call, std::move(parts)); break;
    case Legacy::kLdmatrix: checked = ldmatrix(e, call, std::move(parts)); break;
    case Legacy::kLdg32: checked = ldg32(call, std::move(parts)); break;
  }
  if (!checked.ok()) return std::move(checked).failure();
  // Statements need a site id and return no value, so they leave here and never reach the
  // expression path below.
  if (row->kind == Legacy::kLdmatrix || row->kind == Legacy::kLdg32) {
    Result<int64_t> site = memory_ops::call_site(e, call);
    if (!site.ok()) return std::move(site).failure();
    Done written = row->kind == Legacy::kLdmatrix ? emit_raw_ldmatrix_legacy(e, checked.value(), site.value())
                                                  : emit_ldg32(e, checked.value(), site.value());
    if (!written.ok()) return std::move(written).failure();
    return std::optional<RustValue>();
  }
  // Value forms run with the call recorded as the current expression, which write_cvta relies on
  // for its instrumentation.
  Result<RustValue> value = e.with_call_expr(call.expr, [&](Emitter& em) -> Result<RustValue> {
    switch (row->kind) {
      // An annotation has no run-time content, so it lowers to the unit value, and its own Rust
      // type name keeps it from passing as a number or an address.
      case Legacy::kTypeAnnotation: return RustValue::new_("()", "TypeAnnotation", false);
      case Legacy::kPtrByteOffset: return write_ptr_byte_offset(em, checked.value());
      case Legacy::kCvta: return write_cvta(em, checked.value());
      // The two statement kinds have already returned, so this is reached only if a new value kind
      // is added without a writer.
      default: return Failure::not_covered("raw memory expression " + call.op_name + " has no lowering");
    }
  });
  if (!value.ok()) return std::move(value).failure();
  return std::optional<RustValue>(std::move(value).value());
}

}  // namespace frontend::emit::raw_memory
