//! Address-space conversions and queries.
use super::{operations, R};

pub mod variant {
    use super::super::markers;
    markers! {
        Convert[S, const TO_GENERIC: bool];
        GenericToSharedU32[const CLUSTER: bool];
        IsSpace[S];
    }
}

/// A conversion to the generic space gives 64-bit addresses, one to the
/// shared window 32-bit ones.
pub trait Converts {
    type Out;
}
impl<S, const TO_GENERIC: bool> Converts for variant::Convert<S, TO_GENERIC>
where
    Width<TO_GENERIC>: AddressWidth,
{
    type Out = R<<Width<TO_GENERIC> as AddressWidth>::Bits>;
}
impl<const CLUSTER: bool> Converts for variant::GenericToSharedU32<CLUSTER> {
    type Out = R<u32>;
}
pub struct Width<const GENERIC: bool>;
pub trait AddressWidth {
    type Bits;
}
impl AddressWidth for Width<true> {
    type Bits = u64;
}
impl AddressWidth for Width<false> {
    type Bits = u32;
}

operations! {
    warp cvta<V: Converts>(address) -> V::Out;
    warp isspacep<V>(address) -> R<bool>;
}
