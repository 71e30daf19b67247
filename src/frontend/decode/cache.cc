/*
 * Looks a call up under the shared lock, decodes it with no lock held on a miss, then stores the
 * outcome under the exclusive lock.
 */
#include "frontend/decode/cache.h"

#include <mutex>

#include "frontend/analyze/layout/buffers.h"
#include "support/memo_switch.h"

namespace frontend::decode {

bool is_ptx_table_name(std::string_view raw_name) noexcept {
  return raw_name.starts_with("vura.ptx.") && raw_name != "vura.ptx.addr";
}

Cache::Cache() : cell_(std::make_unique<Cell>()) {}

Result<std::optional<PtxDecode>> Cache::ptx_decode(const tvm_ffi::ObjectRef& expr) {
  {
    std::shared_lock<std::shared_mutex> read(cell_->lock);
    const PtxDecode* hit = cell_->decodes.get(expr);
    // The hit points into the map, so it is copied while the shared lock is still held. With memos
    // off it is ignored and the call is decoded afresh.
    if (hit != nullptr && support::memos_on()) return std::optional<PtxDecode>(*hit);
  }
  // No access is held while the host decodes.
  Result<std::optional<std::string>> name = analyze::call_op_name(expr);
  if (!name.ok()) return std::move(name).failure();
  if (!name.value() || !is_ptx_table_name(*name.value())) return std::optional<PtxDecode>();
  Result<PtxDecode> decoded = decode_call(tvm::ir::Call::unchecked(expr));
  if (!decoded.ok()) return std::move(decoded).failure();
  // Another thread may have stored the same node since the shared lock was released, so the insert
  // has to tolerate an existing entry.
  std::unique_lock<std::shared_mutex> write(cell_->lock);
  cell_->decodes.insert(expr, decoded.value());  // an entry already there stays
  return std::optional<PtxDecode>(std::move(decoded).value());
}

Result<DecodedPtx> Cache::ptx_decoded(const tvm_ffi::ObjectRef& expr) {
  Result<std::optional<PtxDecode>> decode = ptx_decode(expr);
  if (!decode.ok()) return std::move(decode).failure();
  if (!decode.value()) return Failure::host("ValueError", "PTX call has no decode payload");
  // A stored host-reported decode error becomes a failure here, not in ptx_decode.
  return decode.value()->decoded();
}

}  // namespace frontend::decode
