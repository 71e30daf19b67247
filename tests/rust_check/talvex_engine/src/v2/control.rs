//! Control flow the engine schedules: branches, loops, sleeping, register
//! counts, grid dependencies and cluster launch control.
use super::{operations, Context, LaneMask, Mask, SiteId, Suspend};
use crate::runtime::{EngineError, WarpEngine};

/// How a branch context is entered: by the lanes of a divergent branch, or
/// by the one lane an election chose.
pub trait BranchKind {}
pub struct Ordinary;
pub struct Elected;
impl BranchKind for Ordinary {}
impl BranchKind for Elected {}

pub mod variant {
    use super::super::markers;
    markers! {
        SetmaxnregIncrease; SetmaxnregDecrease;
        Setmaxnreg[Direction];
    }
}

/// The context of the lanes of `mask` inside a branch of kind `K`.
pub fn branch_context<K: BranchKind>(context: Context, mask: Mask) -> Result<Context, EngineError> {
    let _ = (context, mask);
    super::done()
}

pub fn for_enter(warp: &mut impl WarpEngine, site: SiteId, iteration: i64) -> Result<(), EngineError> {
    let _ = (warp, site, iteration);
    super::done()
}

/// The end of one iteration: the lanes that run the next one.
pub fn for_exit(warp: &mut impl WarpEngine, site: SiteId, iteration: i64, next: LaneMask) -> Suspend<'_, ()> {
    let _ = (warp, site, iteration, next);
    super::suspend()
}

pub fn while_enter(warp: &mut impl WarpEngine, site: SiteId, live: LaneMask) -> Suspend<'_, ()> {
    let _ = (warp, site, live);
    super::suspend()
}

pub fn while_exit(warp: &mut impl WarpEngine, site: SiteId, live: LaneMask) -> Suspend<'_, ()> {
    let _ = (warp, site, live);
    super::suspend()
}

operations! {
    await nanosleep(duration) -> ();
    await setmaxnreg<V>(count) -> ();
    warp griddepcontrol() -> ();
}

/// Asks to cancel a not yet launched CTA; `MULTICAST` reports to the cluster.
pub fn clc_try_cancel<'w, const MULTICAST: bool>(
    warp: &'w mut impl WarpEngine,
    context: Context,
    site: SiteId,
    response: impl super::Operand,
    mbarrier: impl super::Operand,
) -> Suspend<'w, ()> {
    let _ = (warp, context, site, response, mbarrier);
    super::suspend()
}
