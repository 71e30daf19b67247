//! Asynchronous copies: cp.async, bulk and tensor (TMA) copies, reductions,
//! prefetches and their groups.
use super::{operations, Context, Operand, SiteId, TensorMapOperand};
use crate::runtime::{EngineError, WarpEngine};

pub mod variant {
    use super::super::markers;
    use super::super::mem::variant::Relaxed;
    use super::super::mem::variant::Gpu;
    markers! {
        NoFill; ZeroFill; SourceSize;
        CpAsync[const BYTES: usize, Fill];
        CpAsyncWaitGroup; CpAsyncMbarrierArrive; BulkWaitGroup; BulkWaitGroupRead;
        BulkG2sCta[const REPORT: u32, Sem = Relaxed<Gpu>];
        BulkG2sCtaIgnoreOob;
        BulkG2sClusterMulticast; BulkSharedToCluster; BulkS2g; BulkS2gMasked;
        BulkS2gReduce[C, Op, Scope];
        BulkS2cReduce[C, Op, Scope];
        Reduce; ReduceAdd; ReduceMin; ReduceMax; ReduceInc; ReduceDec; ReduceAnd; ReduceOr; ReduceXor;
        RedAsync[C, Op];
        RedRelease[Scope, const BITS: usize, const VECTOR: bool];
        StRelease[Scope, const BITS: usize, const VECTOR: bool];
        StAsyncClusterMappedCompleteTxBytes[const WORDS: usize];
        StAsyncClusterCompleteTxBytesU32x4;
        TensorG2sCta[const RANK: usize, const CTA_GROUP: usize, const REPORT: u32 = 0];
        TensorG2sCluster[const RANK: usize, const CTA_GROUP: usize];
        TensorG2sClusterMulticast[const RANK: usize, const CTA_GROUP: usize];
        TensorGather4Cta[const CTA_GROUP: usize, const REPORT: u32 = 0];
        TensorIm2col[const RANK: usize, const A: usize, const B: usize, const C: bool, const D: usize];
        TensorS2g[const RANK: usize, const REPORT: u32 = 0];
        TensorS2gReduce[const RANK: usize, Op];
        TensorPrefetch[const RANK: usize];
        TensorPrefetchEvictLast[const RANK: usize];
        TensorPrefetchGather4;
        TensorApplyPriority[const RANK: usize];
        ApplyPriority; BulkApplyPriority;
    }
}

operations! {
    warp cp_async<V>(operands) -> ();
    warp cp_async_commit_group() -> ();
    await cp_async_wait_group<V>(count) -> ();
    warp cp_async_mbarrier_arrive<V>(operands) -> ();
    warp cp_async_bulk<V>(operands) -> ();
    warp cp_async_bulk_commit_group() -> ();
    await cp_async_bulk_wait_group<V>(count) -> ();
    warp cp_async_bulk_prefetch(operands) -> ();
    warp cp_async_bulk_tensor<V>(operands) -> ();
    warp cp_async_bulk_prefetch_tensor<V>(operands) -> ();
    warp cp_reduce_async_bulk<V>(operands) -> ();
    warp cp_reduce_async_bulk_tensor<V>(operands) -> ();
    warp red_async<V>(operands) -> ();
    warp st_async<V>(operands) -> ();
    warp applypriority<V>(operands) -> ();
    warp prefetch_tensormap(map) -> ();
    warp prefetch_valid_address(address) -> ();
}

/// The tensor map `map` with its global address, dimensions and strides
/// replaced, for one lane.
#[allow(clippy::too_many_arguments)]
pub fn override_tensor_map(
    warp: &mut impl WarpEngine,
    context: Context,
    site: SiteId,
    map: TensorMapOperand,
    global_address: impl Operand,
    global_dims: &[i64],
    global_strides: &[i64],
    element_stride: i64,
    coordinates: &[i64],
) -> Result<TensorMapOperand, EngineError> {
    let _ = (warp, context, site, map, global_address, global_dims, global_strides, element_stride, coordinates);
    super::done()
}
