// What an error of a pass tells the host, through the exports loaded with
// dlopen: its message as the pass wrote it, then, at the end of its
// backtrace, the node the pass stopped at and the function it was working
// on; and the one error kind every export raises for a function without a
// body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend_host.h"
#include "pass_exports.h"
#include "talvex_testhost/build.h"

namespace pass_errors_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

using namespace e2e;  // NOLINT: the export calls and readers of pass_exports.h

Any I32(int64_t v) { return build::IntImm("int32", v); }

// Reads the backtrace straight out of the error object's memory, so it needs a live object that
// really is an error: neither cast checks that. The bytes are copied into the returned string,
// which can therefore outlive the object.
std::string BacktraceOf(TVMFFIObject* error) {
  // The error cell is taken to start 24 bytes into the object. This offset must follow the
  // library's object layout; if the two disagree, every field of the cell is read from the wrong
  // place, and the compiler reports nothing.
  const auto* cell = reinterpret_cast<const TVMFFIErrorCell*>(reinterpret_cast<const char*>(error) + 24);
  // A null data pointer becomes "", since a string must not be built from null. The length comes
  // from the size field, so the text need not end in a zero byte.
  return cell->backtrace.data == nullptr ? "" : std::string(cell->backtrace.data, cell->backtrace.size);
}

// "Kind: message", then the backtrace's lines; "" when the call succeeded.
std::string ErrorWithBacktrace(const std::string& name, const std::vector<Any>& args) {
  // Held in a local so that the error can still be read below, after the call has returned.
  Outcome out = FrontendWithTestHost().Call(name, args);
  if (out.rc == 0) return "";
  // The newline after the message is added even when the backtrace is empty, so an expected text
  // without any backtrace lines would still end in one.
  return out.kind() + ": " + out.message() + "\n" + BacktraceOf(out.error.get());
}

// The counterpart of ErrorWithBacktrace for pass objects: failure arrives here as an exception
// instead of a return code. The module the pass returns is dropped, and "" means that nothing was
// thrown. An exception of another type is not caught and fails the test.
std::string PipelineErrorWithBacktrace(const Any& pass, const Any& module) {
  try {
    RunPass(pass, module);
  } catch (const ffi_host::Error& e) {
    return e.text() + "\n" + BacktraceOf(e.object());
  }
  return "";
}

// The lines the pass frame adds, as the backtrace ends with them.
std::string PassLines(const std::string& node, const std::string& function) {
  // An empty `node` drops its whole line, for errors raised before the pass stood at some node.
  // `function` is inserted as given, so callers write the quotes themselves: PassLines("",
  // "function \"k\"") gives the one line `[native pass] in function "k"`.
  return (node.empty() ? "" : "[native pass] stopped at " + node + "\n") + "[native pass] in " + function + "\n";
}

Any Attrs(std::vector<std::pair<Any, Any>> entries) {
  return build::Node("ir.DictAttrs", {{"dict", build::Map(std::move(entries))}});
}

// `func` (changed in place and returned) exported as `symbol`.
Any Exported(Any func, const char* symbol) {
  // Sets the whole attribute dictionary, not one entry of it: attributes put on the function
  // earlier, such as a target, are gone afterwards.
  build::SetField(func, "attrs", Attrs({{Any::Str("global_symbol"), Any::Str(symbol)}}));
  return func;
}

Any GlobalVar(const char* name) {
  return build::Node("ir.GlobalVar", {{"ty", ffi_host::CallGlobal("ir.TypeMissing", {})}, {"name", Any::Str(name)}});
}

// A module with a single entry. The entry's name is independent of the function's own
// global_symbol, and the tests below use this: an error names the symbol if the function has one,
// and the entry's name otherwise.
Any Module(const char* name, Any func) {
  return ffi_host::CallGlobal("testhost.IRModule", {build::Map({{GlobalVar(name), std::move(func)}})});
}

// A call of "prim.vscale" typed as the empty tuple, where a primitive
// expression belongs.
Any VoidCall() {
  // The tuple type has no fields. The call itself can be built; the error comes only when a pass
  // rebuilds the statement around it and needs a primitive expression there.
  return build::Call("prim.vscale", {}, build::Node("ir.TupleType", {{"fields", build::Array({})}}));
}

// A variable of pointer type bound to an int32 value: the index narrowing
// retypes primitive bindings only.
Any PointerBinding(const char* name) {
  // The pointer type is spelled out as a node so that the variable and its int32 value disagree in
  // the tree itself; the expected error prints both types.
  Any pointer = build::Node("ir.PointerType", {{"element_type", build::PrimType("int32")},
                                               {"storage_scope", Any::Str("global")}});
  Any var = build::Node("ir.Var", {{"ty", pointer}, {"name", Any::Str(name)}});
  return build::Bind(var, I32(1));
}

// The comparison covers the complete text, so it also fixes the order: message, then the
// structural map's objects from the innermost outwards, then the lines of the pass frame.
TEST(PassErrors, NameTheNodeAndTheFunctionAfterTheMessage) {
  Any a = build::BufferVar("A", "int32", {I32(4)}, "global");
  struct Case {
    const char* name;
    std::string export_name;
    Any func;
    std::string error;
  };
  // Wrapping the statement in a loop adds a `vura.For` line after the `vura.Evaluate` one but
  // leaves the "stopped at" line as it was, since that names only the node and its direct parent.
  // The case with the byte 0xff skips Exported on purpose, which gives the wording for a function
  // without a symbol.
  const Case cases[] = {
      {"a call typed as the empty tuple, evaluated (no-op removal)", "remove_no_op",
       Exported(build::PrimFunc({}, build::Evaluate(VoidCall())), "k"),
       "TypeError: Cannot convert from type `ir.Call` to `TypedExpr<ir.PrimType>`\n"
       "[native structural map] object `vura.Evaluate`\n" +
           PassLines("ir.Call \"prim.vscale\" (type ir.TupleType), field `value` of vura.Evaluate",
                     "function \"k\"")},
      {"the same in a loop, after assumption removal", "remove_assume",
       Exported(build::PrimFunc({}, build::For(build::Var("i", "int32"), I32(0), I32(4), build::Evaluate(VoidCall()))), "k"),
       "TypeError: Cannot convert from type `ir.Call` to `TypedExpr<ir.PrimType>`\n"
       "[native structural map] object `vura.Evaluate`\n"
       "[native structural map] object `vura.For`\n" +
           PassLines("ir.Call \"prim.vscale\" (type ir.TupleType), field `value` of vura.Evaluate",
                     "function \"k\"")},
      {"a pointer variable bound to an int32 value", "force_narrow_index_to_int32",
       Exported(build::PrimFunc({}, PointerBinding("p")), "narrow"),
       "RuntimeError: primitive binding type invariant was violated\n"
       "[native structural map] object `vura.Bind`\n" +
           PassLines("vura.Bind \"p\" (variable type ir.PointerType, value type int32)", "function \"narrow\"")},
      {"a name that is not UTF-8 is escaped as in every message", "force_narrow_index_to_int32",
       build::PrimFunc({}, PointerBinding("p\xff")),
       "RuntimeError: primitive binding type invariant was violated\n"
       "[native structural map] object `vura.Bind`\n" +
           PassLines("vura.Bind \"p\\x{ff}\" (variable type ir.PointerType, value type int32)",
                     "a function without a global symbol")},
      {"an attribute is named by its key, and the field holding it", "unroll_loop",
       Exported(build::PrimFunc({a}, build::For(build::Var("i", "int32"), I32(0), I32(4),
                                                build::Node("vura.AttrStmt", {{"node", I32(0)},
                                                                              {"attr_key", Any::Str("pragma_unroll_explicit")},
                                                                              {"value", build::Var("n", "int32")},
                                                                              {"body", build::Evaluate(I32(0))}}))),
                "loops"),
       "ValueError: pragma_unroll_explicit must be an integer literal\n"
       "[native structural map] object `vura.AttrStmt`\n"
       "[native structural map] object `vura.For`\n" +
           PassLines("vura.AttrStmt \"pragma_unroll_explicit\", field `body` of vura.For", "function \"loops\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorWithBacktrace(c.export_name, {c.func}), c.error);
  }
}

TEST(PassErrors, ThePipelineNamesTheFunctionByItsModuleEntry) {
  // Left without a global_symbol, so the name "scale" in the expected text can only come from the
  // module entry.
  Any func = build::PrimFunc({}, build::Evaluate(VoidCall()));
  EXPECT_EQ(PipelineErrorWithBacktrace(Ok("remove_no_op_pass", {}), Module("scale", func)),
            "TypeError: Cannot convert from type `ir.Call` to `TypedExpr<ir.PrimType>`\n"
            "[native structural map] object `vura.Evaluate`\n" +
                PassLines("ir.Call \"prim.vscale\" (type ir.TupleType), field `value` of vura.Evaluate",
                          "function \"scale\""));
  // A module pass names the function it was working on.
  Any bodiless = build::PrimFunc({}, build::Evaluate(I32(0)));
  // The function is first built with a body and the field is then emptied, which leaves everything
  // else about it well formed.
  build::SetField(bodiless, "body", Any());
  // No node line is expected, because without a body there is no node to stop at; the function
  // line is still there.
  EXPECT_EQ(ErrorWithBacktrace("convert_ssa", {Module("empty", bodiless)}),
            "RuntimeError: PrimFunc has no body\n" + PassLines("", "function \"empty\""));
}

// A function without a body, with the attributes `attrs`.
Any Bodiless(std::vector<std::pair<Any, Any>> attrs) {
  // The body given here is a placeholder, removed again two steps later.
  Any func = build::PrimFunc({}, build::Evaluate(I32(0)));
  build::SetField(func, "attrs", Attrs(std::move(attrs)));
  build::SetField(func, "body", Any());
  return func;
}

Any Target(const char* description) { return ffi_host::CallGlobal("target.Target", {Any::Str(description)}); }

// Every export that reads a function's body refuses one without a body with
// the same error: the RuntimeError of a broken invariant.
TEST(PassErrors, AFunctionWithoutABodyIsTheSameRuntimeErrorEverywhere) {
  // Exported for a device without native bf16 and fp8 and with a host (the
  // packed API is made for such functions only); the builtin lowering reads
  // host functions only, and target binding functions without a target.
  Any device = ffi_host::CallGlobal("target.WithHost", {Target("cuda -arch=sm_70"), Target("llvm")});
  // The symbol "k" differs from the entry name "main" used for the module below, so the pipeline
  // errors show which of the two wins: they say "k".
  Any func = Bodiless({{Any::Str("global_symbol"), Any::Str("k")}, {Any::Str("target"), device}});
  // Has a target but no symbol, so its error further down carries the entry name "host".
  Any host_func = Bodiless({{Any::Str("target"), Target("llvm")}});
  Any unbound = Bodiless({});
  Any target = Target("cuda");
  Any schema = build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                           {Any::Str("vector_dtype_abis"), build::Map({})}});
  // The thresholds are asked from the library itself, not written out here, so they need no upkeep
  // in this test.
  Any flags = build::Map({{Any::Str("talvex_abi_version"), Any::Int(2)},
                          {Any::Str("split_thresholds"), Ok("talvex_split_thresholds", {})}});
  // This module and the functions above are shared by all the rows that name them. A call that
  // changed its input in place would therefore affect the rows after it.
  Any module = Module("main", func);
  // `args` has two uses: for the first table it is the full argument list of the export, for the
  // second only what creates the pass object, which then runs on `module`.
  struct Case {
    std::string export_name;
    std::vector<Any> args;
  };
  const std::vector<Case> cases = {
      {"convert_ssa_prim_func", {func}},
      {"verify_ssa", {func}},
      {"common_subexpr_elim", {func}},
      {"unroll_loop", {func}},
      {"stmt_simplify", {func}},
      {"remove_no_op", {func}},
      {"remove_assume", {func}},
      {"vectorize_loop", {func, Any::Bool(true)}},
      {"flatten_buffer", {func}},
      {"storage_rewrite", {func}},
      {"pointer_value_type_rewrite", {func}},
      {"lower_warp_memory", {func}},
      {"bf16_compute_legalize", {func}},
      {"bf16_storage_legalize", {func}},
      {"fp8_compute_legalize", {func, Any::Str("float16")}},
      {"fp8_storage_legalize", {func}},
      {"force_narrow_index_to_int32", {func}},
      {"narrow_data_type", {func, Any::Int(32)}},
      {"lower_intrin", {func}},
      {"tile_primitive_dispatch", {func}},
      {"lower_vura_cleanup", {func}},
      {"lower_vura_dedup_cu_tensor_maps", {func}},
      {"lower_vura_opaque", {func}},
      {"remap_thread_axis", {func, build::Map({})}},
      {"verify_memory", {func}},
      {"decorate_device_scope", {func}},
      {"skip_assert", {func}},
      {"make_packed_api", {func}},
      {"lower_tvm_builtin", {host_func}},
      {"convert_ssa", {module}},
      {"bind_target", {Module("main", unbound), target}},
      {"split_host_device", {module}},
      {"make_packed_api_module", {module}},
      {"inline_private_functions", {module}},
      {"talvex_analyze_module", {build::Array({func}), schema}},
      {"talvex_compile_module", {build::Array({func}), schema, flags}},
      {"talvex_launch_topology", {func, schema, build::Map({})}},
      {"talvex_normalize_host_tensor_maps", {func, Any::Str("0.21")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name);
    // Only kind and message are compared here; the backtrace is checked in the pipeline loop
    // below.
    EXPECT_EQ(Failure(c.export_name, c.args), "RuntimeError: PrimFunc has no body");
  }

  // The pass objects, run by the host's pipeline.
  const std::vector<Case> passes = {
      {"convert_ssa_pass", {}},
      {"verify_ssa_pass", {}},
      {"common_subexpr_elim_pass", {}},
      {"unroll_loop_pass", {}},
      {"stmt_simplify_pass", {}},
      {"remove_no_op_pass", {}},
      {"remove_assume_pass", {}},
      {"vectorize_loop_pass", {Any::Bool(true)}},
      {"flatten_buffer_pass", {}},
      {"storage_rewrite_pass", {}},
      {"pointer_value_type_rewrite_pass", {}},
      {"lower_warp_memory_pass", {}},
      {"bf16_compute_legalize_pass", {}},
      {"bf16_storage_legalize_pass", {}},
      {"fp8_compute_legalize_pass", {Any::Str("float16")}},
      {"fp8_storage_legalize_pass", {}},
      {"force_narrow_index_to_int32_pass", {}},
      {"narrow_data_type_pass", {Any::Int(32)}},
      {"lower_intrin_pass", {}},
      {"tile_primitive_dispatch_pass", {}},
      {"lower_vura_pass", {}},
      {"lower_vura_cleanup_pass", {}},
      {"lower_vura_dedup_cu_tensor_maps_pass", {}},
      {"lower_vura_opaque_pass", {}},
      {"remap_thread_axis_pass", {build::Map({})}},
      {"inline_private_functions_pass", {}},
      {"verify_memory_pass", {}},
      {"decorate_device_scope_pass", {}},
      {"skip_assert_pass", {}},
      {"make_packed_api_pass", {}},
      {"annotate_entry_func_pass", {}},
      {"split_host_device_pass", {}},
  };
  for (const Case& c : passes) {
    SCOPED_TRACE(c.export_name);
    // The pass object is made first, from the row's arguments, and only then run, so the expected
    // error belongs to the run on the module.
    EXPECT_EQ(PipelineErrorWithBacktrace(Ok(c.export_name, c.args), module),
              "RuntimeError: PrimFunc has no body\n" + PassLines("", "function \"k\""));
  }
  // Kept out of the table because this pass is run on a module holding the host function instead
  // of the device one.
  EXPECT_EQ(PipelineErrorWithBacktrace(Ok("lower_tvm_builtin_pass", {}), Module("host", host_func)),
            "RuntimeError: PrimFunc has no body\n" + PassLines("", "function \"host\""));
  // Also separate: the target goes to the pass when it is created, and the function must not carry
  // one yet.
  EXPECT_EQ(PipelineErrorWithBacktrace(Ok("bind_target_pass", {target}), Module("unbound", unbound)),
            "RuntimeError: PrimFunc has no body\n" + PassLines("", "function \"unbound\""));
}

}  // namespace
}  // namespace pass_errors_e2e_test
