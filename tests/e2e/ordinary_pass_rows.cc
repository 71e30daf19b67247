#include "ordinary_pass_rows.h"

#include "frontend_host.h"
#include "ordinary_kernels.h"

namespace e2e::ordinary_pass_rows {
namespace {

using ffi_host::Any;
namespace ok = e2e::ordinary_kernels;
namespace inputs = e2e::shared_inputs;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

constexpr const char* kPackedApi = "make_packed_api";
constexpr const char* kPackedApiModule = "make_packed_api_module";
constexpr const char* kSplit = "split_host_device";
constexpr const char* kCleanup = "lower_vura_cleanup";
constexpr const char* kFlatten = "flatten_buffer";
constexpr const char* kPointers = "pointer_value_type_rewrite";
constexpr const char* kStorage = "storage_rewrite";

}  // namespace

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"index125", "3,900 stores sharing one index of 125 nodes",
       [] { return ok::ForCuda(ok::SharedIndexStores(3900, 125)); }, false, {kPackedApi, kSplit, kCleanup}},
      {"index200", "3,900 stores sharing one index of 200 nodes",
       [] { return ok::ForCuda(ok::SharedIndexStores(3900, 200)); }, false,
       {kStorage, kPackedApi, kSplit, kPackedApiModule, kCleanup}},
      {"value125", "3,900 stores O[k] = v of one value v = I[index] + 1, an index of 125 nodes",
       [] { return ok::SharedValueStores(3900, 125); }, false, {kPackedApi, kSplit, kCleanup}},
      {"value200", "the same, an index of 200 nodes", [] { return ok::SharedValueStores(3900, 200); }, false,
       {kStorage, kPackedApi, kSplit, kPackedApiModule, kCleanup}},
      {"mod_base64", "6,300 stores O[(B + k) % 16] over one 64-node base B",
       [] { return ok::SharedBaseModStores(6300, 64); }, false, {kSplit}},
      {"mod_base128", "6,300 stores O[(B + k) % 16] over one 128-node base B",
       [] { return ok::SharedBaseModStores(6300, 128); }, false, {kSplit, kPackedApi, kCleanup, kFlatten}},
      {"nest16_base24", "UnrolledNests(1, 16, 24) after unroll_loop",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 24)); }, true, {kSplit}},
      {"nest16_base48", "UnrolledNests(1, 16, 48) after unroll_loop",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 48)); }, true, {kPackedApi, kSplit, kCleanup, kFlatten}},
      {"nest8_base64", "three unrolled loops of 8 around 16 stores, 64-node base, after unroll_loop",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 64, 8)); }, true, {kFlatten}},
      {"nest8_base96", "the same over a 96-node base",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 96, 8)); }, true,
       {kFlatten, kPointers, kPackedApi, kSplit, kPackedApiModule, kCleanup}},
      {"nest8_base128", "the same over a 128-node base",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 128, 8)); }, true,
       {kFlatten, kPointers, kPackedApi, kSplit, kPackedApiModule, kCleanup, "remove_no_op"}},
      {"nest8_base192", "the same over a 192-node base",
       [] { return ok::ForCuda(ok::UnrolledNests(1, 16, 192, 8)); }, true,
       {kFlatten, kPointers, kPackedApi, kSplit, kPackedApiModule, kCleanup, "remove_no_op"}},
      {"lets1000", "1,000 nested lets x_k = x_{k-1} + V, V one sum of 3,000 additions",
       [] { return ok::NestedLets(1000, 3000); }, false,
       {"stmt_simplify", "remove_no_op", "remove_assume", kPointers, kStorage, kPackedApi, kCleanup,
        kPackedApiModule}},
      {"while_assert8", "a statement shared under 8 levels of while / assert on one 6,000-node condition",
       [] { return ok::WhileAssertNest(8, 6000); }, false,
       {"convert_ssa", kPointers, kStorage, kPackedApi, kCleanup, kSplit}},
      {"doubling17", "if (e_17 < 5) A[0] = 1, e_k = e_{k-1} + e_{k-1}", [] { return ok::DoublingCondition(17); },
       false, {"remove_no_op", "remove_assume"}},
      {"doubling18", "the same at 18 levels", [] { return ok::DoublingCondition(18); }, false,
       {"remove_no_op", "remove_assume", "stmt_simplify", kPackedApi}},
      {"mod_chain8", "A[f_8 % 16] = 1, f_k = f_{k-1} % f_{k-1}", [] { return ok::SelfModChain(8, false); }, false,
       {"lower_intrin"}},
      {"div_chain8", "A[f_8 // 16] = 1, f_k = f_{k-1} // f_{k-1}", [] { return ok::SelfModChain(8, true); }, false,
       {"lower_intrin"}},
      {"select850", "a store of e_850, e_k = select(i < n, e_{k-1}, B[i])", [] { return ok::SelectChain(850); },
       false, {kFlatten, "flatten_buffer_pass"}},
      {"select1000", "the same at 1,000 levels", [] { return ok::SelectChain(1000); }, false,
       {kFlatten, "flatten_buffer_pass"}},
      {"unroll30", "30 serial, 4 unrolled, 30 serial loops of 2 inside 20 branches whose arms are one statement",
       [] { return ok::LoopsInsideBranches(30, 4, 20); }, false, {"unroll_loop"}},
      {"unroll10", "the same with 10 serial loops on each side",
       [] { return ok::LoopsInsideBranches(10, 4, 20); }, false, {"unroll_loop"}},
  };
  return rows;
}

const Row* FindRow(std::string_view name) {
  for (const Row& row : Rows()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

const inputs::PassRow* FindExport(std::string_view name) {
  for (const inputs::PassRow& row : inputs::PassRows()) {
    if (name == row.export_name) return &row;
  }
  return nullptr;
}

int64_t HashOf(const Any& value) {
  return ffi_host::CallGlobal("ffi.StructuralHash", {value, Any::Bool(true), Any::Bool(false)}).as_int();
}

std::string MakeInput(const Row& row, const inputs::PassRow& pass, Any& input) {
  Any kernel = row.kernel();
  if (row.unrolled) {
    const e2e::Outcome out = e2e::FrontendWithTestHost().Call("unroll_loop", {kernel});
    if (out.rc != 0) return "unroll_loop: " + FirstLine(out.message());
    kernel = out.result;
  }
  input = inputs::RowInput(pass, kernel);
  return "";
}

}  // namespace e2e::ordinary_pass_rows
