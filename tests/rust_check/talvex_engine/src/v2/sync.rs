//! Barriers, cluster barriers, fences, mbarriers and tensor-map updates.
use super::{operations, R};

pub mod variant {
    use super::super::markers;
    markers! {
        // Scopes, orders and proxy spaces.
        Cta; Cluster; Gpu; Sys; Sc; AcqRel; Acquire; Release; Relaxed; DefaultRelease; SharedCta;
        Fence[Scope, Order];
        ProxyAsync[S];
        ClusterArrive[Order, const ALIGNED: bool];
        ClusterWait[const ALIGNED: bool];
        // Mbarrier forms. Arrivals take (drop, release-ordered), arrivals
        // with a state (no-complete, drop, release-ordered) and queries a
        // conditional phase flag; each left out means the plain form.
        MbarrierInit[const LAYOUT_V1: bool = false];
        ExpectTx; CompleteTxLocal;
        ArriveLocal[const DROP: bool = false, const RELEASE: bool = true];
        ArriveLocalCount[const DROP: bool = false, const RELEASE: bool = true];
        ArriveLocalPredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveLocalCountPredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveRemote[const DROP: bool = false, const RELEASE: bool = true];
        ArriveRemoteCount[const DROP: bool = false, const RELEASE: bool = true];
        ArriveRemotePredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveRemoteCountPredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveExpectTxLocal[const DROP: bool = false, const RELEASE: bool = true];
        ArriveExpectTxRemote[const DROP: bool = false, const RELEASE: bool = true];
        ArriveExpectTxLocalPredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveExpectTxRemotePredicated[const DROP: bool = false, const RELEASE: bool = true];
        ArriveLocalState[const DROP: bool = false, const RELEASE: bool = true];
        ArriveExpectTxLocalState[const DROP: bool = false, const RELEASE: bool = true];
        ArriveLocalCountState[const NO_COMPLETE: bool = false, const DROP: bool = false, const RELEASE: bool = true];
        TestWaitParity[const CONDITIONAL: bool = false];
        TestWaitParityRelaxed[const CONDITIONAL: bool = false];
        TestWaitState[const CONDITIONAL: bool = false];
        TestWaitStateRelaxed[const CONDITIONAL: bool = false];
        TryWaitParity[const CONDITIONAL: bool = false];
        TryWaitParityRelaxed[const CONDITIONAL: bool = false];
        TryWaitState[const CONDITIONAL: bool = false];
        TryWaitStateRelaxed[const CONDITIONAL: bool = false];
        WaitUntilParity;
        Multicast[Form];
        Report[Query];
        // Tensor-map updates.
        TensorMapField[S];
        TensorMapAddress[S];
        TensorMapCopy[Scope];
    }
}

/// A query gives whether the phase completed; a reporting query also the
/// reported byte.
pub trait Query {
    type Out;
}
macro_rules! queries {
    ($($marker:ident),*) => {$(
        impl<const CONDITIONAL: bool> Query for variant::$marker<CONDITIONAL> {
            type Out = R<bool>;
        }
    )*};
}
queries!(TestWaitParity, TestWaitParityRelaxed, TestWaitState, TestWaitStateRelaxed);
queries!(TryWaitParity, TryWaitParityRelaxed, TryWaitState, TryWaitStateRelaxed);
impl<Q: Query> Query for variant::Report<Q> {
    type Out = (R<bool>, R<u8>);
}

/// Whether the barrier at `address` has the layout `LAYOUT`.
pub fn mbarrier_check_layout<const LAYOUT: usize>(
    warp: &mut impl crate::runtime::WarpEngine,
    context: super::Context,
    site: super::SiteId,
    address: super::Address<super::Shared>,
) -> Result<R<bool>, crate::runtime::EngineError> {
    let _ = (warp, context, site, address);
    super::done()
}

// A named barrier's id and thread count are i64.
operations! {
    await bar_sync(barrier: i64, threads: i64) -> ();
    warp bar_arrive(barrier: i64, threads: i64) -> ();
    await barrier_sync(barrier: i64, threads: i64) -> ();
    warp barrier_cluster_arrive<V>(operands) -> ();
    await barrier_cluster_wait<V>(operands) -> ();
    warp fence<V>(operands) -> ();
    warp fence_proxy_async<V>(operands) -> ();
    warp fence_mbarrier_init() -> ();
    warp mbarrier_init<V>(operands) -> ();
    warp mbarrier_inval(address) -> ();

    warp mbarrier_pending_count(state) -> R<u32>;
    warp mbarrier_arrive<V>(operands) -> R<u64>;
    warp mbarrier_arrive_expect_tx<V>(operands) -> R<u64>;
    warp mbarrier_expect_tx<V>(operands) -> ();
    warp mbarrier_complete_tx<V>(operands) -> ();
    warp mbarrier_test_wait<V: Query>(operands) -> V::Out;
    await mbarrier_try_wait<V: Query>(operands) -> V::Out;
    await mbarrier_wait_until<V>(operands) -> ();
    warp tensormap_replace<V>(operands) -> ();
    warp tensormap_cp_fenceproxy<V>(operands) -> ();
}
