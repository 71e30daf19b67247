// PTX instruction forms of the test host's target table, one row per line.
#include "ptx/ptx_forms.h"

namespace testhost::ptx {

// Supplies the rows that the decoder looks up by callee and whose callees it registers as
// operators. A row reads: callee, op name, result type, modifier slots, operands, predicated,
// preserve_dst. The op name goes into the payload, so "vura.ptx.ld_pred" is decoded with its own
// row but reported as "vura.ptx.ld". Callees should be unique, because the lookup stops at the
// first match. Slots and operands are plain text here and are parsed when a call is decoded, so a
// malformed operand shows up only then, as a ValueError.
const std::vector<PtxFormRow>& PtxForms() {
  // Slots and operands are separated by spaces, and their order is the argument order of the call.
  // For "vura.ptx.ld" the arguments are d at 0, addr at 1, then type, space, sem and scope at 2 to
  // 5. The PTX call builder emits exactly this order, so reordering that row means changing the
  // builder with it. A slot written "name=value" takes no argument: "vura.ptx.ldmatrix" has seven
  // slots but reads only five from the call. A lane count of 0, as for `cache_policy` in
  // "vura.ptx.cp_async_bulk_g2s_cta", keeps the operand in the payload with no values and uses no
  // argument.
  static const std::vector<PtxFormRow> rows = {
      {"vura.ptx.bar_sync", "vura.ptx.bar_sync", "void", "aligned=.aligned", "barrier:reg:r:1:uint32", false, false},
      {"vura.ptx.mbarrier_arrive", "vura.ptx.mbarrier_arrive", "uint64", "sem scope", "addr:addr:r:1:uint64:imm", false, false},
      {"vura.ptx.mbarrier_try_wait_parity", "vura.ptx.mbarrier_try_wait_parity", "bool", "sem scope", "addr:addr:r:1:uint64:imm phase:reg:r:1:uint32", false, false},
      {"vura.ptx.cp_async_bulk_s2g", "vura.ptx.cp_async_bulk_s2g", "void", "cache", "dst:addr:w:1:uint64 src:addr:r:1:uint64:imm size:reg:r:1:uint32 cache_policy:reg:r:1:uint64", false, false},
      {"vura.ptx.cp_async_bulk_g2s_cta", "vura.ptx.cp_async_bulk_g2s_cta", "void", "cache", "dst:addr:w:1:uint64:imm src:addr:r:1:uint64 size:reg:r:1:uint32 mbar:addr:r:1:uint64 cache_policy:reg:r:0:uint64", false, false},
      {"vura.ptx.tcgen05_mma_ss", "vura.ptx.tcgen05_mma_ss", "void", "cta_group kind", "d_tmem:reg:rw:1:uint32 a_desc:reg:r:1:uint64 b_desc:reg:r:1:uint64 idesc:reg:r:1:uint32 enable_input_d:reg:r:1:bool", false, false},
      {"vura.ptx.atom", "vura.ptx.atom", "uint32", "sem scope space op type", "dst:reg:w:1:uint32 addr:addr:r:1:uint64:imm value:reg:r:1:uint32", true, true},
      {"vura.ptx.cvt_pack", "vura.ptx.cvt_pack", "uint32", "type", "dst:reg:w:1:uint32 src:reg:r:2:float32", false, false},
      {"vura.ptx.fabric_submit", "vura.ptx.fabric_submit", "void", "", "", false, false},
      {"vura.ptx.testhost_unreviewed", "vura.ptx.testhost_unreviewed_form", "void", "", "value:reg:r:1:uint32", false, false},
      {"vura.ptx.griddepcontrol", "vura.ptx.griddepcontrol", "void", "action", "", false, false},
      {"vura.ptx.mov", "vura.ptx.mov", "void", "type", "d:reg:w:1:uint64|uint32 a:reg:r:1:uint64|uint32", false, false},
      {"vura.ptx.selp", "vura.ptx.selp", "void", "type", "d:reg:w:1:uint64|uint32 a:reg:r:1:uint64|uint32 b:reg:r:1:uint64|uint32 c:reg:r:1:bool", false, false},
      {"vura.ptx.tensormap_replace_address", "vura.ptx.tensormap_replace_address", "void", "", "tmap:addr:rw:1:uint64 value:reg:r:1:uint64", false, false},
      // Raw loads and stores (no result: an empty result type); the
      // suffixed callees are predicated or fixed forms of one instruction.
      {"vura.ptx.ld", "vura.ptx.ld", "", "type space sem scope", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ld_mmio", "vura.ptx.ld", "", "type space sem scope mmio", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ld_pred", "vura.ptx.ld", "", "type space sem scope", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", true, false},
      {"vura.ptx.ld_pred_keep", "vura.ptx.ld", "", "type space sem scope", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", true, true},
      {"vura.ptx.ld_proxy_readonly", "vura.ptx.ld_proxy_readonly", "", "type space proxy", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ldu", "vura.ptx.ldu", "", "type space", "d:reg:w:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ld_vec", "vura.ptx.ld_vec", "", "vec type space sem scope", "d:reg:w:4:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ld_vec256", "vura.ptx.ld_vec256", "", "vec type space sem scope", "d:reg:w:8:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.ldu_vec", "vura.ptx.ldu_vec", "", "vec type space", "d:reg:w:4:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128 addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.st", "vura.ptx.st", "", "type space sem scope", "addr:addr:r:1:handle|uint32|uint64:imm value:reg:r:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128", false, false},
      {"vura.ptx.st_pred", "vura.ptx.st", "", "type space sem scope", "addr:addr:r:1:handle|uint32|uint64:imm value:reg:r:1:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128", true, false},
      {"vura.ptx.st_vec", "vura.ptx.st_vec", "", "vec type space sem scope", "addr:addr:r:1:handle|uint32|uint64:imm value:reg:r:4:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128", false, false},
      {"vura.ptx.st_vec256", "vura.ptx.st_vec256", "", "vec type space sem scope", "addr:addr:r:1:handle|uint32|uint64:imm value:reg:r:8:uint8|int8|uint16|int16|uint32|int32|uint64|int64|float16|bfloat16|float32|float64|uint128", false, false},
      {"vura.ptx.discard", "vura.ptx.discard", "", "space=global size=L2::128B", "addr:addr:r:1:handle|uint32|uint64:imm", false, false},
      {"vura.ptx.discard_pred", "vura.ptx.discard", "", "space=global size=L2::128B", "addr:addr:r:1:handle|uint32|uint64:imm", true, false},
      {"vura.ptx.ldmatrix", "vura.ptx.ldmatrix", "", "sync=sync aligned=aligned shape num trans type space", "r:reg:w:4:uint32 p:addr:r:1:handle|uint32", false, false},
      {"vura.ptx.ldmatrix_x1", "vura.ptx.ldmatrix", "", "sync=sync aligned=aligned shape num trans type space", "r:reg:w:1:uint32 p:addr:r:1:handle|uint32", false, false},
      {"vura.ptx.ldmatrix_m16n16_b8", "vura.ptx.ldmatrix_m16n16_b8", "", "sync=sync aligned=aligned shape=m16n16 num trans=trans type=b8 space", "r:reg:w:4:uint32 p:addr:r:1:handle|uint32", false, false},
      {"vura.ptx.ldmatrix_s8_s4", "vura.ptx.ldmatrix_s8_s4", "", "sync=sync aligned=aligned shape=m8n16 num trans dtype=s8 ctype=s4 space", "r:reg:w:2:uint32 p:addr:r:1:handle|uint32", false, false},
      {"vura.ptx.ldmatrix_b8fmt", "vura.ptx.ldmatrix_b8fmt", "", "sync=sync aligned=aligned shape num trans dst_fmt=b8x16 src_fmt space", "r:reg:w:2:uint32 p:addr:r:1:handle|uint32", false, false},
      {"vura.ptx.testhost_alias", "vura.ptx.bar_sync", "void", "aligned=.aligned", "barrier:reg:r:1:uint32", false, false},
  };
  // The table is built on the first call, a step C++ makes thread-safe for a local static, and is
  // constant from then on, so it can be read without a lock. Callers get a reference to that one
  // table, and the decoder keeps pointers to single rows while it works; returning a copy instead
  // would leave those pointers dangling.
  return rows;
}

}  // namespace testhost::ptx
