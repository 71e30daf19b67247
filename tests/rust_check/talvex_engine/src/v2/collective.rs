//! CTA-wide and grid-wide collectives.
use super::{operations, R};

pub mod scope {
    use super::super::markers;
    markers! { Warp; Warpgroup; Cta; }
}

pub mod variant {
    use super::super::markers;
    markers! {
        All; Any; Sum; And; Or; Popc; Bf16; F16;
        BarReduce[Op, const COUNT_THREADS: bool];
        Reduce[Op, T];
    }
}

operations! {
    await participate<S>() -> ();
    await cta_vote<V>(predicate) -> R<bool>;
    await bar_reduce<V>(operands) -> R<u32>;
    await cta_reduce<V>(operands) -> R<u32>;
    await grid_sync() -> ();
}
