// The wait_until handler: checks the seven arguments, decides the word's
// PTX type, has the host build the acquire load of the word, decodes it as
// any raw load, lowers the predicate and writes the suspending wait and the
// store of the word it returns.
#include "frontend/emit/sync/wait_until.h"

#include <utility>

#include "ffi/array.h"
#include "ffi/function.h"
#include "frontend/analyze/base/literals.h"
#include "frontend/analyze/base/util.h"
#include "frontend/analyze/layout/buffers.h"
#include "frontend/emit/core/abi.h"
#include "frontend/emit/core/memory_ops.h"
#include "frontend/emit/core/memory_support.h"
#include "frontend/emit/memory/raw_memory.h"
#include "frontend/quote.h"
#include "frontend/tables.h"

namespace frontend::emit::wait_until {
namespace {

using Expr = tvm::ir::Expr;
namespace ms = memory_support;

struct Suffix {
  std::string_view dtype, suffix;
};
// Both 128-bit dtypes map to the untyped `b128`, so signedness is lost at that width. A dtype not
// listed has no suffix: it is refused for the destination, and as a pointee it makes the pointer
// count as untyped.
constexpr Suffix kSuffixes[] = {{"int32", "s32"}, {"uint32", "u32"},  {"int64", "s64"},
                                {"uint64", "u64"}, {"int128", "b128"}, {"uint128", "b128"}};

struct Width {
  std::string_view ptx_type;
  int64_t bits;
};
// Each suffix in `kSuffixes` must have a row here, because `word_type` and `load_text` dereference
// the width of a suffix without testing it.
constexpr Width kWidths[] = {{"b32", 32}, {"s32", 32}, {"u32", 32},  {"b64", 64},
                             {"s64", 64}, {"u64", 64}, {"b128", 128}};

constexpr std::string_view kThreadLocalScopes[] = {"reg", "local", "register", "local_scalar"};

Failure unsupported(std::string message) { return Failure::unsupported(std::move(message)); }

// The word's PTX type from the pointer's element dtype and `ptx_type`.
Result<std::string> word_type(const std::string& op, const std::optional<std::string>& element,
                              const std::string& ptx_type) {
  // A typed pointer gives the default, and an explicit `ptx_type` may change the signedness but
  // not the width: for an int32 pointee, no type gives `s32`, "u32" is accepted and "u64" is
  // refused.
  const std::optional<std::string_view> s = element ? scalar_suffix(*element) : std::nullopt;
  if (s && ptx_type.empty()) return std::string(*s);
  // "b128" is exempt, so a pointer to a narrower element can still name a 128-bit word. An unknown
  // spelling has no width, differs from the known one and is refused here too.
  if (s && ptx_type != "b128" && width(ptx_type) != width(*s)) {
    return unsupported(op + " ptx_type " + frontend::quoted(ptx_type) + " does not spell a " +
                       std::to_string(*width(*s)) + "-bit word");
  }
  // Reached with an untyped pointer, where the given type is the only source of the width, or with
  // a spelling that passed the comparison above.
  if (!ptx_type.empty()) {
    if (!width(ptx_type)) return unsupported(op + " has an invalid ptx_type " + frontend::quoted(ptx_type));
    return ptx_type;
  }
  return unsupported(op + " ptr is an untyped address; pass ptx_type to say how wide the word is");
}

Result<std::string> static_text(const Expr& expr, const std::string& name) {
  return analyze::static_string(expr, name);
}

// The checked call: the load's op text and the destination.
Result<std::string> load_text(const decode::Decoded& call) {
  const std::string& op = call.op_name;
  const auto& args = call.args;
  // Must come first, as the arguments are read by position from here on: 0 is the destination, 1
  // the pointer, 3 and 4 the two modifiers, and 5 the PTX type. The predicate, argument 2, is left
  // to `emit`.
  if (args.size() != 7) return unsupported(op + " expects 7 arguments, got " + std::to_string(args.size()));
  std::optional<tvm::ir::Type> pointer_type = analyze::expr_type(args[1]);
  if (!pointer_type || !analyze::is_object_of(*pointer_type, tvm::ir::Kind::PointerType)) {
    return unsupported(op + " ptr must point at the synchronization word");
  }
  const std::optional<std::string> element = pointer_pointee_dtype(args[1]);
  Result<std::string> ptx_type = static_text(args[5], op + " ptx_type");
  if (!ptx_type.ok()) return ptx_type;
  Result<std::string> word = word_type(op, element, ptx_type.value());
  if (!word.ok()) return word;
  std::optional<tvm::vura::BufferVar> buffer;
  // A destination that is not a load leaves `buffer` unset and so fails the same test as one in a
  // shared scope.
  if (analyze::is_object_of(args[0], tvm::ir::Kind::TensorLoad)) {
    buffer = analyze::as_buffer(tvm::ir::TensorLoad::unchecked(args[0])->buffer);
  }
  const bool local = buffer && std::find(std::begin(kThreadLocalScopes), std::end(kThreadLocalScopes),
                                         analyze::buffer_scope(*buffer)) != std::end(kThreadLocalScopes);
  if (!local) return unsupported(op + " dst must be a writable thread-local scalar");
  Result<std::string> dtype = analyze::dtype_of(args[0]);
  if (!dtype.ok()) return dtype;
  const std::optional<std::string_view> suffix = scalar_suffix(dtype.value());
  if (!suffix) return unsupported(op + " dst must be a 32/64/128-bit integer scalar, got " + dtype.value());
  // Both widths exist: the suffix comes from `kSuffixes`, and `word_type` returns either such a
  // suffix or a spelling it has looked up in `kWidths`.
  const int64_t destination_bits = *width(*suffix);
  const int64_t word_bits = *width(word.value());
  // Only the widths are compared. A uint32 destination accepts an `s32` word, while an int64
  // destination with an `s32` word is refused.
  if (destination_bits != word_bits) {
    return unsupported(op + " destination is " + std::to_string(destination_bits) + " bits but the sync word is " +
                       std::to_string(word_bits) + " bits");
  }
  Result<std::string> scope = static_text(args[3], op + " modifier");
  if (!scope.ok()) return scope;
  Result<std::string> space = static_text(args[4], op + " modifier");
  if (!space.ok()) return space;
  // With modifiers "gpu" and "global" and a `u32` word this gives "ld.acquire.gpu.global.u32". The
  // modifiers are not checked here; `raw_load` reports the reason if the host's builder declines
  // the text.
  return "ld.acquire." + scope.value() + "." + space.value() + "." + word.value();
}

}  // namespace

std::optional<std::string_view> scalar_suffix(std::string_view dtype) {
  for (const Suffix& row : kSuffixes) {
    if (row.dtype == dtype) return row.suffix;
  }
  return std::nullopt;
}

std::optional<int64_t> width(std::string_view ptx_type) {
  for (const Width& row : kWidths) {
    if (row.ptx_type == ptx_type) return row.bits;
  }
  return std::nullopt;
}

// A refusal can arrive in two ways. An exception from the host becomes a failure through
// `catch_host`, while a reason returned by the builder becomes an unsupported failure prefixed
// with the op text.
Result<decode::DecodedPtx> raw_load(std::string_view op_text, const Expr& destination, const Expr& pointer) {
  struct Built {
    std::string reason;
    std::optional<tvm::ir::Call> call;
  };
  Result<Built> built = analyze::catch_host([&] {
    // Looked up at every use: the host may register its builder late.
    tvm_ffi::Function build = tvm_ffi::Function::get_global_required("talvex.frontend.build_ptx_call");
    const tvm_ffi::Array operands = tvm_ffi::Array::from(std::vector<tvm_ffi::Any>{destination, pointer});
    const tvm_ffi::Array answer = tvm_ffi::convert<tvm_ffi::Array>(build(tvm_ffi::String(op_text), operands).view());
    std::string reason = tvm_ffi::convert<tvm_ffi::String>(answer.at(1)).str();
    // The answer holds the call at 0 and the reason at 1. The reason is tested first so that the
    // call is converted only when the builder accepted the text.
    if (!reason.empty()) return Built{std::move(reason), std::nullopt};
    return Built{"", tvm_ffi::convert<tvm::ir::Call>(answer.at(0))};
  });
  if (!built.ok()) return std::move(built).failure();
  if (!built.value().reason.empty()) return unsupported(std::string(op_text) + ": " + built.value().reason);
  Result<decode::PtxDecode> decoded = decode::decode_call(*built.value().call);
  if (!decoded.ok()) return std::move(decoded).failure();
  return decoded.value().decoded();
}

// Lowers one wait from checks to final store. The order of the emitted lines is part of the
// result: the pointer handle and the captures come before the suspending line, and the store of
// the returned word after it.
schema::HandlerResult emit(Emitter& e, const decode::Decoded& call) {
  Result<std::string> text = load_text(call);
  if (!text.ok()) return std::move(text).failure();
  Result<decode::DecodedPtx> load = raw_load(text.value(), call.args[0], call.args[1]);
  if (!load.ok()) return std::move(load).failure();
  Result<raw_memory::LoadParts> parts = raw_memory::decoded_load_parts(load.value());
  if (!parts.ok()) return std::move(parts).failure();
  const raw_memory::LoadParts& p = parts.value();
  Result<RustValue> handle = ms::emit_pointer_handle(e, p.address);
  if (!handle.ok()) return std::move(handle).failure();
  // The wait reads memory through an opaque pointer handle, so an address lowered to another Rust
  // type is refused instead of being converted.
  if (handle.value().rust_type != "PhysicalPtr") {
    return unsupported(load.value().op_name + " address lost opaque physical-pointer provenance");
  }
  // Receives the destination as decoded from the load. Loads in the predicate that equal it
  // structurally become the candidate.
  Predicate predicate(e, p.destination);
  // Also writes the capture lines as a side effect, so it has to run before the wait is emitted
  // and before `steps()` is read.
  Result<NestedText> body = predicate.emit(call.args[2]);
  if (!body.ok()) return std::move(body).failure();
  const std::string semantics = raw_memory::decoded_load_semantics(p.sem, p.scope, p.mmio);
  const std::string result = e.control_name("declared_wait");
  Result<int64_t> site = memory_ops::call_site(e, call);
  if (!site.ok()) return std::move(site).failure();
  Result<std::string_view> space = ms::v2_memory_space_rust(p.space);
  if (!space.ok()) return std::move(space).failure();
  Result<std::string> memory_type = ms::v2_memory_type_rust_ptx(e.ctx.schema, p.carrier, p.ptx_type);
  if (!memory_type.ok()) return std::move(memory_type).failure();
  Result<std::optional<std::string>> label = raw_memory::address_logical_buffer(e, p.address);
  if (!label.ok()) return std::move(label).failure();
  const std::string address = abi::address(space.value(), abi::cloned(handle.value().code), label.value());
  // `let _ = lane;` uses the parameter even when no captured value varies by lane. For an int32
  // word tested against zero without steps, the answer is `Ok(((candidate as i32) != (0_i32)))`.
  // The steps precede it because it may call them.
  const std::string closure = "move |candidate: u64, lane: usize| -> Result<bool, EngineError> { let _ = lane; " +
                              predicate.steps() + "Ok(" + body.value().text + ") }";
  // The final `_` leaves the closure's type to inference, as Rust closure types cannot be named.
  const std::string generics =
      memory_type.value() + ", " + std::string(space.value()) + ", " + semantics + ", _";
  e.emit_suspend_line("let " + result + " = v2_register_out(" +
                      abi::warp_call("mem::declared_wait", abi::site(static_cast<uint64_t>(site.value())),
                                     {address, closure}, generics, std::nullopt, true, true) +
                      ");");
  Result<std::string_view> rust_type = tables::expr_rust_type(e.ctx.schema, p.carrier);
  if (!rust_type.ok()) return std::move(rust_type).failure();
  // While the wait runs, the predicate sees the word through the candidate, so the destination is
  // written once, afterwards, with the word the wait returned. The store carries the same call
  // site as the wait.
  Done stored = ms::emit_explicit_buffer_store(e, p.destination, RustValue::named(result, std::string(rust_type.value()), true),
                                               static_cast<uint64_t>(site.value()), std::nullopt, std::nullopt,
                                               std::nullopt);
  if (!stored.ok()) return std::move(stored).failure();
  // The empty optional says that the call yields no value of its own; its effect is the stored
  // word.
  return std::optional<RustValue>();
}

}  // namespace frontend::emit::wait_until
