// The test host answers "ir.GetOp" for every operation a kernel or a pass
// may name: the front end's registry rows and tile operations (read from
// the library's registry report at run time) and the operators the passes
// look up.
#include <gtest/gtest.h>

#include <string>

#include "frontend_host.h"
#include "talvex_testhost/build.h"

namespace op_vocabulary_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

Any Op(std::string_view name) { return ffi_host::CallGlobal("ir.GetOp", {Any::Str(name)}); }
Any Attr(const Any& op, std::string_view attr) {
  return ffi_host::CallGlobal("ir.OpGetAttr", {op, Any::Str(attr)});
}
Any Entry(const Any& map, std::string_view key) { return *ffi_host::MapGet(map.as_obj(), Any::Str(key)); }
Any Item(const Any& array, int64_t i) { return Any::FromView(ffi_host::ArrayAt(array.as_obj(), i)); }

// The registry report of the loaded library, parsed.
Any RegistryReport() {
  Any schema = build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                           {Any::Str("vector_dtype_abis"), build::Map({})}});
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_registry", {schema});
  EXPECT_EQ(out.rc, 0);
  return ffi_host::CallGlobal("ffi.json.Parse", {Entry(out.result, "value")});
}

// Every operator carries an integer effect; a suspending one is opaque.
void ExpectRegistered(std::string_view name, bool suspends) {
  SCOPED_TRACE(std::string(name));
  Any op;
  try {
    op = Op(name);
  } catch (const ffi_host::Error& e) {
    ADD_FAILURE() << e.message();  // the other names are still checked
    return;
  }
  ASSERT_EQ(build::KeyOf(op), "ir.Op");
  EXPECT_EQ(build::Field(op, "name").as_str(), name);
  Any effect = Attr(op, "TCallEffectKind");
  ASSERT_TRUE(effect.is_int());
  EXPECT_GE(effect.as_int(), 1);
  EXPECT_LE(effect.as_int(), 3);
  if (suspends) {
    EXPECT_EQ(effect.as_int(), 3);
  }
}

TEST(OperatorVocabulary, EveryRegistryRowIsAnOperator) {
  Any ops = Entry(RegistryReport(), "ops");
  const int64_t n = ffi_host::ArraySize(ops.as_obj());
  ASSERT_EQ(n, 612);
  for (int64_t i = 0; i < n; ++i) {
    Any row = Item(ops, i);
    ExpectRegistered(Entry(row, "ir_name").as_str(), Entry(row, "suspends").as_bool());
  }
}

TEST(OperatorVocabulary, EveryTileOperationIsATilePrimitive) {
  Any tile_ops = Entry(RegistryReport(), "tile_ops");
  ASSERT_EQ(ffi_host::ArraySize(tile_ops.as_obj()), 23);
  for (int64_t i = 0; i < 23; ++i) {
    std::string name(Item(tile_ops, i).as_str());
    SCOPED_TRACE(name);
    ExpectRegistered(name, false);
    EXPECT_EQ(Attr(Op(name), "VURaOpCategory").as_str(), "tile_primitive");
  }
}

TEST(OperatorVocabulary, OperatorsThePassesLookUp) {
  const char* const names[] = {
      // tile-primitive dispatch and the cleanup after it
      "vura.filter", "vura.selector", "vura.cuda.elect_sync", "vura.tvm_kernel_replace_point",
      "vura.buffer_data", "vura.tvm_warp_shuffle", "vura.cuda.mov_sreg", "vura.buffer_offset",
      // simplification, no-op removal, vectorisation and storage passes
      "prim.likely", "prim.if_then_else", "prim.vscale", "vura.assume", "vura.reinterpret",
      "vura.call_llvm_pure_intrin", "vura.masked_load", "vura.masked_store", "vura.tvm_access_ptr",
      "vura.tvm_warp_activemask", "vura.timer_init_cuda", "vura.timer_start_cuda",
      "vura.timer_end_cuda", "vura.timer_finalize_cuda", "vura.mma_store", "vura.mma_fill",
      "vura.ptx_legacy.mma", "vura.ptx_legacy.ldmatrix", "vura.mma_store_legacy",
      "vura.mma_fill_legacy", "vura.type_annotation",
      // host interface: packed calls, stacks, workspaces, DMA, launches
      "vura.tvm_call_packed", "vura.tvm_call_cpacked", "vura.tvm_call_trace_packed",
      "vura.tvm_call_packed_lowered", "vura.tvm_call_cpacked_lowered",
      "vura.tvm_call_trace_packed_lowered", "vura.tvm_struct_get", "vura.tvm_struct_set",
      "vura.tvm_stack_alloca", "vura.tvm_stack_make_shape", "vura.tvm_stack_make_array",
      "vura.tvm_context_id", "vura.tvm_throw_last_error", "vura.TVMBackendAllocWorkspace",
      "vura.TVMBackendFreeWorkspace", "vura.TVMBackendAnyListSetPackedArg",
      "vura.TVMBackendAnyListMoveFromPackedReturn", "vura.anylist_getitem",
      "vura.anylist_setitem_call_packed", "vura.anylist_setitem_call_cpacked", "vura.dma_copy",
      "vura.dma_wait", "vura.dma_start_group", "vura.dma_end_group", "vura.nd_mem_alloc_with_scope",
      "vura.isnullptr", "vura.handle_add_byte_offset", "vura.address_of", "vura.call_ffi_kernel",
      "vura.call_extern",
      // intrinsic lowering and legalisation
      "vura.fma", "vura.floor", "vura.pow", "prim.clz",
  };
  for (const char* name : names) ExpectRegistered(name, false);
}

}  // namespace
}  // namespace op_vocabulary_e2e_test
