// PTX instruction forms of the test host's target table, one row per line.
#include "ptx/ptx_forms.h"

namespace testhost::ptx {

const std::vector<PtxFormRow>& PtxForms() {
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
      {"vura.ptx.testhost_alias", "vura.ptx.bar_sync", "void", "aligned=.aligned", "barrier:reg:r:1:uint32", false, false},
  };
  return rows;
}

}  // namespace testhost::ptx
