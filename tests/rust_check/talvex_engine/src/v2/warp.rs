//! Warp collectives: shuffles, votes, matches, reductions, election.
use super::{operations, outputs, Carrier, Context, LaneMask, Operand, R};
use crate::runtime::EngineError;

pub mod variant {
    use super::super::markers;
    markers! {
        Up; Down; Butterfly; Index; DataAndPredicate;
        All; Any; Uniform; Ballot;
        Add; Min; Max; And; Or; Xor;
        Shfl[T, Mode, Result = Data];
        Data;
        Match[T, Mode, Result = Data];
        MatchAny; MatchAll;
        Redux[T, Op];
        MovMatrixB16;
    }
}

/// Shuffles and matches give their data, or their data and a predicate.
pub trait Results {
    type Out;
}
impl<T: Carrier, Mode> Results for variant::Shfl<T, Mode, variant::Data> {
    type Out = R<T::Elem>;
}
impl<T: Carrier, Mode> Results for variant::Shfl<T, Mode, variant::DataAndPredicate> {
    type Out = (R<T::Elem>, R<bool>);
}
impl<T, Mode> Results for variant::Match<T, Mode, variant::Data> {
    type Out = R<u32>;
}
impl<T, Mode> Results for variant::Match<T, Mode, variant::DataAndPredicate> {
    type Out = (R<u32>, R<bool>);
}

/// A vote gives each lane's verdict, a ballot the mask of the lanes.
pub trait Vote {
    type Out;
}
outputs!(Vote {
    All => R<bool>;
    Any => R<bool>;
    Uniform => R<bool>;
    Ballot => R<u32>;
});

pub trait Reduces {
    type Out;
}
impl<T: Carrier, Op> Reduces for variant::Redux<T, Op> {
    type Out = R<T::Elem>;
}

operations! {
    warp shfl_sync<V: Results>(operands) -> V::Out;
    warp match_sync<V: Results>(operands) -> V::Out;
    warp vote_sync<V: Vote>(operands) -> V::Out;
    warp redux_sync<V: Reduces>(operands) -> V::Out;
    warp elect_sync(member_mask) -> (R<u32>, R<bool>);
    warp activemask() -> R<u32>;
    await bar_warp_sync(member_mask) -> ();
    warp movmatrix<V>(operands) -> R<u32>;
}

macro_rules! source_masks {
    ($($name:ident),*) => {$(
        /// The lanes whose values the lanes of the shuffle read.
        pub fn $name(context: Context, member_mask: impl Operand, lane: impl Operand, clamp: impl Operand) -> Result<LaneMask, EngineError> {
            let _ = (context, member_mask, lane, clamp);
            super::done()
        }
    )*};
}
source_masks!(shfl_source_mask_up, shfl_source_mask_down, shfl_source_mask_bfly, shfl_source_mask_idx);
