//! Element accesses of tensor memory.
use super::{operations, Carrier, R};

pub mod variant {
    use super::super::markers;
    markers! { Access[T, Tmem]; }
}

/// A tensor-memory read gives the access's elements.
pub trait Access {
    type Elem;
}
impl<T: Carrier, Tmem> Access for variant::Access<T, Tmem> {
    type Elem = T::Elem;
}

operations! {
    warp read<V: Access>(operands) -> R<V::Elem>;
    warp write<V>(operands) -> ();
}
