// The per-module decode cache: the PTX payload of each PTX-table call node
// (by identity), asked of the host at most once for the life of one
// analysis context, however often analysis and emission need it.
#ifndef TALVEX_FRONTEND_DECODE_CACHE_H_
#define TALVEX_FRONTEND_DECODE_CACHE_H_

#include <memory>
#include <optional>
#include <shared_mutex>

#include "frontend/analyze/base/id_map.h"
#include "frontend/decode/ptx.h"

namespace frontend::decode {

// "vura.ptx." followed by anything (nothing included), except exactly
// "vura.ptx.addr".
bool is_ptx_table_name(std::string_view raw_name) noexcept;

class Cache {
 public:
  Cache();

  // A copy of the stored decode; none for an expression that is no
  // PTX-table call. Successes and host-reported decode errors are stored;
  // a failure of decoding stores nothing, so a later request asks again.
  Result<std::optional<PtxDecode>> ptx_decode(const tvm_ffi::ObjectRef& expr);
  // The decoded payload; Host ValueError "PTX call has no decode payload"
  // for an expression that is no PTX-table call.
  Result<DecodedPtx> ptx_decoded(const tvm_ffi::ObjectRef& expr);

 private:
  struct Cell {
    std::shared_mutex lock;  // one writer or many readers
    analyze::IdMap<PtxDecode> decodes;
  };
  std::unique_ptr<Cell> cell_;  // movable with the context that owns it
};

}  // namespace frontend::decode

#endif  // TALVEX_FRONTEND_DECODE_CACHE_H_
