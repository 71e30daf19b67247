//! Loads, stores, atomics and the other memory operations.
use super::{operations, Address, Carrier, Context, SiteId, Space, R};
use crate::lanes::WarpValue;
use crate::runtime::{EngineError, WarpEngine};

pub mod variant {
    use super::super::markers;
    markers! {
        // Carriers of memory operations beside the register carriers.
        Bool; F16; Bf16; U64x2; F32x4; U8AsU32; U16AsU32; S8AsI32; S16AsI32;
        // Semantics and scopes.
        Plain; Volatile; MmioRelaxed; Readonly;
        Relaxed[Scope]; Acquire[Scope]; Release[Scope]; AcqRel[Scope];
        Cta; Cluster; Gpu; Sys;
        // Atomic operations.
        Add; Increment; Maximum; Minimum;
        // Without semantics a load or store is a plain one.
        Ld[C, S, Sem = Plain];
        St[C, S, Sem = Plain];
        StVec[C, S, const LANES: usize, Sem, const SINK_MASK: u32 = 0];
        Atom[C, S, Op, Sem];
        AtomCas[C, S, Sem];
        Red[C, S, Op, Sem];
        HalfVector[C, const BITS: usize];
        Ldmatrix[const NUM: usize, const TRANS: bool, const ELEMENT_BITS: usize = 16, const S8_S4: bool = false];
        StmatrixM8N8B16[S, const NUM: usize, const TRANS: bool];
        StmatrixM16N8B8[S, const NUM: usize, const TRANS: bool];
        StBulkZeroGeneric;
    }
}

macro_rules! carriers {
    ($($marker:ident: $elem:ty),*) => {$( impl Carrier for variant::$marker { type Elem = $elem; } )*};
}
// The storage-only float formats travel as f32.
carriers!(
    Bool: bool, F16: f32, Bf16: f32, U64x2: [u64; 2], F32x4: [f32; 4],
    U8AsU32: u32, U16AsU32: u32, S8AsI32: i32, S16AsI32: i32
);

/// A load reads an address of its space and gives the carrier's elements.
pub trait LdVariant {
    type Space: Space;
    type Elem;
}
impl<C: Carrier, S: Space, Sem> LdVariant for variant::Ld<C, S, Sem> {
    type Space = S;
    type Elem = C::Elem;
}

/// A store takes its address and its value, or a vector store its address and
/// the values of its lanes.
pub trait StVariant {
    type Operands;
}
impl<C: Carrier, S: Space, Sem> StVariant for variant::St<C, S, Sem> {
    type Operands = (Address<S>, R<C::Elem>);
}
impl<C: Carrier, S: Space, const LANES: usize, Sem, const SINK_MASK: u32> StVariant
    for variant::StVec<C, S, LANES, Sem, SINK_MASK>
{
    type Operands = (Address<S>, [WarpValue<C::Elem>; LANES]);
}

pub fn ld<V: LdVariant>(
    warp: &mut impl WarpEngine,
    context: Context,
    site: SiteId,
    address: Address<V::Space>,
) -> Result<R<V::Elem>, EngineError> {
    let _ = (warp, context, site, address);
    super::done()
}

pub fn st<V: StVariant>(warp: &mut impl WarpEngine, context: Context, site: SiteId, operands: V::Operands) -> Result<(), EngineError> {
    let _ = (warp, context, site, operands);
    super::done()
}

/// Atomics give the old value in the carrier's elements.
pub trait AtomVariant {
    type Elem;
}
impl<C: Carrier, S: Space, Op, Sem> AtomVariant for variant::Atom<C, S, Op, Sem> {
    type Elem = C::Elem;
}
impl<C: Carrier, S: Space, Sem> AtomVariant for variant::AtomCas<C, S, Sem> {
    type Elem = C::Elem;
}
impl<C: Carrier, const BITS: usize> Carrier for variant::HalfVector<C, BITS> {
    type Elem = u32;
}

/// An ldmatrix gives each lane its fragments, one 32-bit word per matrix.
pub trait LdmatrixVariant {
    type Fragments;
}
impl<const NUM: usize, const TRANS: bool, const ELEMENT_BITS: usize, const S8_S4: bool> LdmatrixVariant
    for variant::Ldmatrix<NUM, TRANS, ELEMENT_BITS, S8_S4>
{
    type Fragments = [u32; NUM];
}

operations! {
    await atom<V: AtomVariant>(operands) -> R<V::Elem>;
    await red<V>(operands) -> ();
    warp discard(address) -> ();
    warp ldmatrix<V: LdmatrixVariant>(address) -> R<V::Fragments>;
    warp stmatrix<V>(operands) -> ();
    warp st_bulk<V>(operands) -> ();
}

/// Waits until the word at `address` satisfies `predicate` (called with the
/// candidate word and the lane), and gives the word that did.
pub fn declared_wait<'w, C: Carrier, S: Space, Sem, F>(
    warp: &'w mut impl crate::runtime::WarpEngine,
    context: super::Context,
    site: super::SiteId,
    address: super::Address<S>,
    predicate: F,
) -> super::Suspend<'w, R<C::Elem>>
where
    F: FnMut(u64, usize) -> Result<bool, crate::runtime::EngineError> + Send + 'static,
{
    let _ = (warp, context, site, address, predicate);
    super::suspend()
}
