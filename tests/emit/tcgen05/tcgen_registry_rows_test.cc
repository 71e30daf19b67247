// The registry rows of the raw tcgen05 and warp matrix calls: every row of
// their families, with its family, support level, reason text, suspends
// flag and the handler it is bound to; no other row shares those families.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "decode_values.h"
#include "frontend/emit/tcgen05/matrix.h"
#include "frontend/emit/tcgen05/raw_tcgen_mma.h"
#include "frontend/emit/tcgen05/tcgen_control.h"
#include "frontend/emit/tcgen05/tcgen_copy.h"
#include "frontend/emit/tcgen05/tcgen_descriptor_store.h"
#include "frontend/emit/tcgen05/tcgen_ldst.h"
#include "frontend/registry.h"

namespace tcgen_registry_rows_test {

namespace schema = frontend::schema;
using frontend_test::FailureText;
using schema::Support;

// One expected group of rows that agree in family, handler and suspends flag. Two groups may carry
// the same family string, because a family can be split between handlers, so the family alone does
// not identify a group.
struct Family {
  std::string_view family;
  schema::Handler handler;
  bool suspends;
  std::vector<std::string_view> names;
};

// The rows by family, in no particular order within a family.
std::vector<Family> Families() {
  // raw_tcgen and warp_matrix_instruction each appear twice because their rows are bound to two
  // handlers: 8 load and store rows plus 3 descriptor rows give 11, and 12 typed rows plus 5
  // legacy rows give 17. A new row has to be listed here under its handler and added to the totals
  // asserted in the test.
  return {
      {"tcgen_control", &frontend::emit::tcgen05::emit, true,
       {"vura.ptx.tcgen05_alloc", "vura.ptx.tcgen05_alloc_exclusive", "vura.ptx.tcgen05_commit",
        "vura.ptx.tcgen05_commit_multicast", "vura.ptx.tcgen05_commit_multicast_width",
        "vura.ptx.tcgen05_commit_sync_restrict", "vura.ptx.tcgen05_commit_sync_restrict_multicast",
        "vura.ptx.tcgen05_dealloc", "vura.ptx.tcgen05_dealloc_exclusive", "vura.ptx.tcgen05_fence",
        "vura.ptx.tcgen05_relinquish_alloc_permit", "vura.ptx.tcgen05_wait"}},
      {"raw_tcgen", &frontend::emit::raw_tcgen::emit_ldst, false,
       {"vura.ptx.tcgen05_ld", "vura.ptx.tcgen05_ld_red", "vura.ptx.tcgen05_ld_red_split", "vura.ptx.tcgen05_ld_split",
        "vura.ptx.tcgen05_ld_spcompress", "vura.ptx.tcgen05_ld_red_spcompress", "vura.ptx.tcgen05_st",
        "vura.ptx.tcgen05_st_split"}},
      {"raw_tcgen", &frontend::emit::raw_tcgen::emit_descriptor, false,
       {"vura.cuda.tcgen05_encode_instr_descriptor", "vura.cuda.tcgen05_encode_instr_descriptor_block_scaled",
        "vura.cuda.tcgen05_encode_matrix_descriptor"}},
      {"raw_tcgen_copy", &frontend::emit::raw_tcgen::emit_copy, false, {"vura.ptx.tcgen05_cp"}},
      {"raw_tcgen_mma", &frontend::emit::raw_tcgen::emit_mma, false,
       {"vura.ptx.tcgen05_mma_ss", "vura.ptx.tcgen05_mma_ts", "vura.ptx.tcgen05_mma_ti16_ss",
        "vura.ptx.tcgen05_mma_ti16_ts", "vura.ptx.tcgen05_mma_ti16_ss_collector_b",
        "vura.ptx.tcgen05_mma_ti16_ts_collector_b", "vura.ptx.tcgen05_mma_collector_ab_ss",
        "vura.ptx.tcgen05_mma_collector_ab_ts", "vura.ptx.tcgen05_mma_ashift_collector_b_ts",
        "vura.ptx.tcgen05_mma_lut_b_ss", "vura.ptx.tcgen05_mma_lut_b_ts", "vura.ptx.tcgen05_mma_sp_collector_ab_ss",
        "vura.ptx.tcgen05_mma_sp_collector_ab_ts", "vura.ptx.tcgen05_mma_sp_ashift_collector_b_ts",
        "vura.ptx.tcgen05_mma_sp_ti16_ss", "vura.ptx.tcgen05_mma_sp_ti16_ts",
        "vura.ptx.tcgen05_mma_sp_ti16_ss_collector_b", "vura.ptx.tcgen05_mma_sp_ti16_ts_collector_b",
        "vura.ptx.tcgen05_mma_ws_ss", "vura.ptx.tcgen05_mma_ws_ts", "vura.ptx.tcgen05_mma_ws_ti16_ss",
        "vura.ptx.tcgen05_mma_ws_ti16_ts", "vura.ptx.tcgen05_mma_ws_ti16_ss_mask",
        "vura.ptx.tcgen05_mma_ws_ti16_ts_mask", "vura.ptx.tcgen05_mma_ws_sp_ti16_ss",
        "vura.ptx.tcgen05_mma_ws_sp_ti16_ts", "vura.ptx.tcgen05_mma_ws_sp_ti16_ss_mask",
        "vura.ptx.tcgen05_mma_ws_sp_ti16_ts_mask", "vura.ptx.tcgen05_mma_block_scale_ss",
        "vura.ptx.tcgen05_mma_block_scale_ts", "vura.ptx.tcgen05_mma_block_scale_block_ss",
        "vura.ptx.tcgen05_mma_block_scale_block_ts", "vura.ptx.tcgen05_mma_block_scale_collector_ab_ss",
        "vura.ptx.tcgen05_mma_block_scale_collector_ab_ts", "vura.ptx.tcgen05_mma_block_scale_lut_b_ss",
        "vura.ptx.tcgen05_mma_block_scale_lut_b_ts", "vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ss",
        "vura.ptx.tcgen05_mma_sp_block_scale_collector_ab_ts"}},
      {"warp_matrix_instruction", &frontend::emit::matrix::emit, false,
       {"vura.ptx.mma", "vura.ptx.mma_f16acc", "vura.ptx.mma_f16c_f32d", "vura.ptx.mma_f64", "vura.ptx.mma_int",
        "vura.ptx.mma_sp", "vura.ptx.mma_sp_all", "vura.ptx.mma_sp_f16acc", "vura.ptx.mma_sp_f16acc_pair",
        "vura.ptx.mma_sp_int_all", "vura.ptx.mma_sp_int_pair", "vura.ptx.mma_sp_pair"}},
      {"warp_matrix_instruction", &frontend::emit::matrix::emit_legacy, false,
       {"vura.mma_fill", "vura.mma_fill_legacy", "vura.mma_store", "vura.mma_store_legacy", "vura.ptx_legacy.mma"}},
  };
}

// The support level of a row: modeled unless named here.
Support SupportOf(std::string_view name) {
  // The suffix catches tcgen05_alloc_exclusive and tcgen05_dealloc_exclusive. The fence and wait
  // are matched by full name, so a new row with a similar name falls through to modeled.
  if (name.ends_with("_exclusive")) return Support::deterministic_representative;
  if (name == "vura.ptx.tcgen05_fence" || name == "vura.ptx.tcgen05_wait") return Support::ordering_only;
  return Support::modeled;
}

// Shared tail of the matrix reasons: the f64 and sparse texts append it after their own sentences,
// and the remaining typed rows carry it alone. The comparison is exact, so a change of one
// character here shows up in twelve rows.
constexpr std::string_view kSnapshot =
    "register operands are snapshotted before D writes; full-warp predicates execute or skip all reads, partial-warp "
    "issue is invalid; preserve_dst keeps inactive bits, otherwise unspecified inactive outputs use zero";

// The reason texts the warp matrix rows carry; the legacy rows have none.
std::string MatrixReason(std::string_view name) {
  // The legacy names are sorted out first. The prefix "vura.mma_" cannot match a typed row, since
  // those start with "vura.ptx.mma", but vura.ptx_legacy.mma lacks the prefix and has to be named.
  if (name.starts_with("vura.mma_") || name == "vura.ptx_legacy.mma") return "";
  if (name == "vura.ptx.mma_f64") {
    return "m8n8k4 and m16n8k4/k8/k16 retain the existing increasing-K FMA chain; rn/default uses the original "
           "numerical path; rz/rm/rp compare each nearest binary64 FMA against an exact fixed-word dyadic result and "
           "adjust by at most one ULP, including subnormals, finite overflow and signed-zero cancellation; rounding is "
           "a static variant and does not change thread-local floating-point state; " +
           std::string(kSnapshot);
  }
  // This prefix covers the seven sparse rows, from mma_sp to mma_sp_pair.
  if (name.starts_with("vura.ptx.mma_sp")) {
    return "separate D/C groups support overlapping fragments and F32/packed-F16/S32 accumulators; metadata reads use "
           "the selected lanes only; ordered_metadata requires increasing indices, ordinary mma.sp permits descending "
           "pairs but not repeated indices; " +
           std::string(kSnapshot);
  }
  // Reached by mma, mma_f16acc, mma_f16c_f32d and mma_int, and by any name without a branch above.
  return std::string(kSnapshot);
}

// Works in two passes. The first looks up the listed names and adds up how many rows a family
// should have; the second walks the registry and spends those totals, which exposes unlisted and
// duplicated rows.
TEST(TcgenRegistryRows, EveryRowOfTheFamiliesReachesItsHandler) {
  const auto registry = schema::builtin_registry();
  // The keys are views of string literals, so they stay valid after the vector returned by
  // Families() is gone.
  std::map<std::string_view, size_t> expected_per_family;
  for (const Family& family : Families()) {
    // Added rather than assigned, because a family split over two groups must sum both: raw_tcgen
    // becomes 8 and then 11.
    expected_per_family[family.family] += family.names.size();
    for (std::string_view name : family.names) {
      SCOPED_TRACE(std::string(name));
      // Finds only the first row with the name. A second row of the same name is noticed in the
      // later pass, where it uses up one more unit than was counted.
      const auto row = std::find_if(registry.begin(), registry.end(),
                                    [&](const schema::OpRow& r) { return r.ir_name == name; });
      // Must be fatal, since the lines below dereference the iterator.
      ASSERT_NE(row, registry.end());
      EXPECT_EQ(row->family, family.family);
      EXPECT_EQ(schema::support_name(row->support), schema::support_name(SupportOf(name)));
      EXPECT_EQ(row->suspends, family.suspends);
      auto bound = schema::handler_for(*row);
      ASSERT_TRUE(bound.ok()) << FailureText(bound);
      // Compares the function pointers themselves, which is what tells the two groups of one
      // family apart: emit_ldst and emit_descriptor both serve raw_tcgen.
      EXPECT_TRUE(bound.value().function == family.handler);
      // Reason texts are compared for the matrix rows only; for the other families this test
      // leaves the text open.
      if (family.family == "warp_matrix_instruction") {
        EXPECT_EQ(row->reason, MatrixReason(name));
      }
    }
  }
  // Pins the size of the table above, so deleting a name from Families() fails here even if the
  // registry lost the same row.
  EXPECT_EQ(expected_per_family["tcgen_control"], 12u);
  EXPECT_EQ(expected_per_family["raw_tcgen"], 11u);
  EXPECT_EQ(expected_per_family["raw_tcgen_mma"], 38u);
  EXPECT_EQ(expected_per_family["warp_matrix_instruction"], 17u);
  // No other row of the registry is in these families.
  for (const schema::OpRow& row : registry) {
    // From here the totals act as budgets. Families without an entry are passed over, so unrelated
    // rows do not matter.
    const auto family = expected_per_family.find(row.family);
    if (family == expected_per_family.end()) continue;
    // The check precedes the decrement because the counter is unsigned: at 0 it would wrap to a
    // huge number and hide the surplus row.
    ASSERT_GT(family->second, 0u) << "unexpected row " << row.ir_name << " of " << row.family;
    --family->second;
  }
  // A remainder above zero means the registry holds fewer rows of that family than were listed.
  for (const auto& [family, left] : expected_per_family) EXPECT_EQ(left, 0u) << family;
}

}  // namespace tcgen_registry_rows_test
