//! The engine's "v2" ABI as generated code calls it.
use std::future::Future;
use std::marker::PhantomData;
use std::pin::Pin;
use std::task::{Context as TaskContext, Poll};

use crate::lanes::{WarpContext, WarpMask, WarpValue};
use crate::runtime::{EngineError, PhysicalPtr, RuntimeBuffer, RuntimeTensorMap};


pub mod addr;
pub mod async_copy;
pub mod collective;
pub mod control;
pub mod matrix;
pub mod mem;
pub mod reg;
pub mod sync;
pub mod tcgen05;
pub mod tile;
pub mod tmem;
pub mod warp;

/// Memory spaces, named in addresses, views and variants.
pub trait Space: Send + Sync + 'static {}
macro_rules! spaces {
    ($($name:ident),*) => {$(
        pub struct $name;
        impl Space for $name {}
    )*};
}
spaces!(Global, Shared, SharedCta, Local, Register, Tmem, Generic);

/// The serialized VURa source entry of an operation.
#[derive(Clone, Copy)]
pub struct SiteId(u64);
impl SiteId {
    pub const fn new(entry: u64) -> Self {
        SiteId(entry)
    }
}

/// The lane a mapped-view element map is asked about.
#[derive(Clone, Copy)]
pub struct LaneId(u32);
impl LaneId {
    pub fn index(self) -> usize {
        self.0 as usize
    }
}

#[derive(Clone, Copy)]
pub struct LaneMask(u32);
impl LaneMask {
    pub const EMPTY: LaneMask = LaneMask(0);
    pub fn from_bits(bits: u32) -> Self {
        LaneMask(bits)
    }
    pub fn single(lane: usize) -> Result<Self, EngineError> {
        let _ = lane;
        done()
    }
    pub fn bits(self) -> u32 {
        self.0
    }
}

/// The context of one engine call: the warp's context at the call.
#[derive(Clone, Copy)]
pub struct Context(WarpContext);
impl Context {
    pub fn active_mask(&self) -> WarpMask {
        self.0.active_mask()
    }
}

/// The lanes an engine call treats as one set (a branch, a vote).
#[derive(Clone, Copy)]
pub struct Mask(WarpMask);

/// A register value: one element of type `T` per lane. Engine calls take
/// their register operands and give their results in this form.
#[derive(Clone)]
pub struct R<T>(PhantomData<T>);
impl<T> R<T> {
    pub fn splat(value: T) -> Self {
        let _ = value;
        R(PhantomData)
    }
    pub fn from_fn(f: impl FnMut(usize) -> T) -> Self {
        let _ = f;
        R(PhantomData)
    }
    /// The value of each lane mapped by `f(lane, value)`.
    pub fn map<U>(self, f: impl FnMut(usize, T) -> U) -> R<U> {
        let _ = f;
        R(PhantomData)
    }
}
impl<T> std::ops::Index<usize> for R<T> {
    type Output = T;
    fn index(&self, lane: usize) -> &T {
        let _ = lane;
        unimplemented!()
    }
}
impl<T> std::ops::IndexMut<usize> for R<T> {
    fn index_mut(&mut self, lane: usize) -> &mut T {
        let _ = lane;
        unimplemented!()
    }
}

/// Element types of register and memory carriers.
pub trait Carrier {
    type Elem: Copy;
}

/// An address operand in space `S`, one address per lane.
pub struct Address<S: Space>(PhantomData<S>);
impl<S: Space> Clone for Address<S> {
    fn clone(&self) -> Self {
        Address(PhantomData)
    }
}
impl<S: Space> Address<S> {
    /// The address moved by a lane-varying element offset.
    pub fn element_offset(&self, offsets: &R<i64>, itemsize: usize, mask: Mask) -> Result<Address<S>, EngineError> {
        let _ = (offsets, itemsize, mask);
        done()
    }
    /// The address moved by a lane-varying byte offset.
    pub fn byte_offset(&self, offsets: &R<i64>, itemsize: usize, mask: Mask) -> Result<Address<S>, EngineError> {
        let _ = (offsets, itemsize, mask);
        done()
    }
}

/// A runtime buffer named by its label, in space `S`.
pub struct NamedBuffer<S: Space>(PhantomData<S>);

/// A tensor map as an operand.
pub struct TensorMapOperand(());

/// The shared-memory descriptors a kernel may build, over its buffers.
pub struct DescriptorDomain<S: Space>(PhantomData<S>);
impl<S: Space> Clone for DescriptorDomain<S> {
    fn clone(&self) -> Self {
        DescriptorDomain(PhantomData)
    }
}

/// One lane's logical coordinate in a mapped view.
pub struct LogicalCoord<'a>(PhantomData<&'a [usize]>);

impl<'a> LogicalCoord<'a> {
    pub fn dimensions(&self) -> &'a [i64] {
        unimplemented!()
    }
    pub fn index(&self, axis: usize) -> usize {
        let _ = axis;
        0
    }
}

/// Where one element of a mapped view lives, in space `S`; `remote` names
/// another CTA of the cluster.
pub struct ElementRef<S: Space>(PhantomData<S>);

impl<S: Space> Clone for ElementRef<S> {
    fn clone(&self) -> Self {
        ElementRef(PhantomData)
    }
}

impl<S: Space> ElementRef<S> {
    pub fn in_bounds(byte_offset: i128, remote: Option<u32>) -> Self {
        let _ = (byte_offset, remote);
        ElementRef(PhantomData)
    }
    pub fn in_bounds_bits(bit_offset: i128, bits: usize, remote: Option<u32>) -> Self {
        let _ = (bit_offset, bits, remote);
        ElementRef(PhantomData)
    }
    pub fn in_bounds_tmem(lane: i64, column: i64, allocated_address: i64, remote: Option<u32>) -> Self {
        let _ = (lane, column, allocated_address, remote);
        ElementRef(PhantomData)
    }
    pub fn out_of_bounds(remote: Option<u32>) -> Self {
        let _ = remote;
        ElementRef(PhantomData)
    }
    pub fn unowned(remote: Option<u32>) -> Self {
        let _ = remote;
        ElementRef(PhantomData)
    }
}

/// A view of a named buffer in space `S` through an element map: a closure
/// of (logical coordinate, lane) or a table filled per element and lane.
pub struct MappedView<S: Space>(PhantomData<S>);

impl<S: Space> MappedView<S> {
    pub fn new<M, State>(buffer: NamedBuffer<S>, map: M, state: State) -> Self {
        let _ = (buffer, map, state);
        MappedView(PhantomData)
    }
    /// A view that only names the buffer's allocation.
    pub fn allocation_only(buffer: NamedBuffer<S>) -> Self {
        let _ = buffer;
        MappedView(PhantomData)
    }
}

/// Operands of engine calls: what the operand wrappers make, scalars, and
/// tuples and lists of operands.
pub trait Operand {}
impl<T> Operand for R<T> {}
impl<S: Space> Operand for Address<S> {}
impl<S: Space> Operand for NamedBuffer<S> {}
impl Operand for TensorMapOperand {}
impl Operand for RuntimeTensorMap {}
impl<S: Space> Operand for DescriptorDomain<S> {}
impl Operand for crate::runtime::RuntimeTensorMapRegistry {}
impl Operand for LaneMask {}
impl Operand for Mask {}
impl Operand for &str {}
impl<S: Space> Operand for MappedView<S> {}
impl<S: Space> Operand for &MappedView<S> {}
// The optional operands (a field index, a CTA rank) are counts.
impl Operand for Option<usize> {}
impl<T: Operand, const N: usize> Operand for [T; N] {}
impl<T: Operand> Operand for &[T] {}
impl<T: Operand, const N: usize> Operand for &[T; N] {}
impl<T: Operand> Operand for Vec<T> {}
macro_rules! scalar_operands {
    ($($t:ty),*) => {$( impl Operand for $t {} )*};
}
scalar_operands!(bool, i8, i16, i32, i64, u8, u16, u32, u64, usize, f32, f64);
macro_rules! tuple_operands {
    ($($name:ident)*) => { impl<$($name: Operand),*> Operand for ($($name,)*) {} };
}
tuple_operands!();
tuple_operands!(A);
tuple_operands!(A B);
tuple_operands!(A B C);
tuple_operands!(A B C D);
tuple_operands!(A B C D E);
tuple_operands!(A B C D E F);
tuple_operands!(A B C D E F G);
tuple_operands!(A B C D E F G H);
tuple_operands!(A B C D E F G H I);
tuple_operands!(A B C D E F G H I J);
tuple_operands!(A B C D E F G H I J K);
tuple_operands!(A B C D E F G H I J K L);

/// The future of a suspending engine call: it holds the warp's mutable
/// borrow until it is awaited (or dropped), and nothing else of the caller.
pub struct Suspend<'w, T>(PhantomData<(&'w mut (), fn() -> T)>);

impl<T> Future for Suspend<'_, T> {
    type Output = Result<T, EngineError>;
    fn poll(self: Pin<&mut Self>, _: &mut TaskContext<'_>) -> Poll<Self::Output> {
        Poll::Pending
    }
}

// A warp task's future owns its warp and holds these across its awaits: they
// must be Send, and borrow nothing but the warp.
const _: fn() = || {
    fn send_static<F: Future + Send + 'static>(_: F) {}
    send_static(suspend::<'static, R<u32>>());
};

pub(crate) fn suspend<'w, T>() -> Suspend<'w, T> {
    Suspend(PhantomData)
}

pub(crate) fn done<T>() -> Result<T, EngineError> {
    unimplemented!()
}

// Operand wrappers.

pub fn v2_context(ctx: WarpContext) -> Context {
    Context(ctx)
}
pub fn v2_context_out(context: Context) -> WarpContext {
    context.0
}
pub fn v2_mask(mask: WarpMask) -> Mask {
    Mask(mask)
}
pub fn v2_register<T>(value: WarpValue<T>) -> R<T> {
    let _ = value;
    R(PhantomData)
}
/// A register result as a lane value.
pub fn v2_register_out<T>(value: R<T>) -> WarpValue<T> {
    let _ = value;
    unimplemented!()
}
pub fn v2_address<S: Space>(pointer: PhysicalPtr) -> Address<S> {
    let _ = pointer;
    Address(PhantomData)
}
pub fn v2_named_address<S: Space>(pointer: PhysicalPtr, label: &'static str) -> Address<S> {
    let _ = (pointer, label);
    Address(PhantomData)
}
pub fn v2_buffer_address<S: Space>(buffer: &RuntimeBuffer, index: &WarpValue<i64>, itemsize: usize, label: &'static str) -> Address<S> {
    let _ = (buffer, index, itemsize, label);
    Address(PhantomData)
}
pub fn v2_named_buffer<S: Space>(buffer: RuntimeBuffer, label: &'static str) -> NamedBuffer<S> {
    let _ = (buffer, label);
    NamedBuffer(PhantomData)
}
pub fn v2_tensor_map(map: RuntimeTensorMap) -> TensorMapOperand {
    let _ = map;
    TensorMapOperand(())
}
pub fn v2_descriptor_domain<S: Space>(buffers: Vec<RuntimeBuffer>) -> DescriptorDomain<S> {
    let _ = buffers;
    DescriptorDomain(PhantomData)
}

/// Declares marker types: `Name`, `Name[A, B]` (type parameters),
/// `Name[const N: usize, ...]` and defaults; generated code writes `Name<...>`.
macro_rules! markers {
    ($($name:ident $([$($param:tt)*])?;)*) => {$( markers!(@one $name $([$($param)*])?); )*};
    (@one $name:ident) => { pub struct $name; };
    (@one $name:ident [$($param:tt)*]) => { markers!(@params $name [] [] $($param)*); };
    // Collect "decl" (with defaults) and "phantom" (type parameters) lists.
    (@params $name:ident [$($decl:tt)*] [$($ty:ident)*]) => {
        pub struct $name<$($decl)*>(std::marker::PhantomData<($($ty,)*)>);
    };
    (@params $name:ident [$($decl:tt)*] [$($ty:ident)*] const $p:ident: $k:ty = $d:expr $(, $($rest:tt)*)?) => {
        markers!(@params $name [$($decl)* const $p: $k = { $d },] [$($ty)*] $($($rest)*)?);
    };
    (@params $name:ident [$($decl:tt)*] [$($ty:ident)*] const $p:ident: $k:ty $(, $($rest:tt)*)?) => {
        markers!(@params $name [$($decl)* const $p: $k,] [$($ty)*] $($($rest)*)?);
    };
    (@params $name:ident [$($decl:tt)*] [$($ty:ident)*] $p:ident = $d:ty $(, $($rest:tt)*)?) => {
        markers!(@params $name [$($decl)* $p = $d,] [$($ty)* $p] $($($rest)*)?);
    };
    (@params $name:ident [$($decl:tt)*] [$($ty:ident)*] $p:ident $(, $($rest:tt)*)?) => {
        markers!(@params $name [$($decl)* $p,] [$($ty)* $p] $($($rest)*)?);
    };
}
pub(crate) use markers;

/// Declares engine operations by their call form:
/// `warp` calls take the warp, the context and the site, `lane` calls the
/// context and the site; then the operands, each any `Operand` unless its
/// type is given (`name: Type`). `await` marks a suspending operation, whose
/// future borrows the warp; `<V: Bound>` the variant type argument.
macro_rules! operations {
    ($($form:ident $name:ident $(<$v:ident $(: $bound:path)?>)? ($($arg:ident $(: $ty:ty)?),*) -> $out:ty;)*) => {$(
        operations!(@one $form $name [$($v $(: $bound)?)?] ($($arg [$($ty)?]),*) -> $out);
    )*};
    (@operand []) => { impl crate::v2::Operand };
    (@operand [$ty:ty]) => { $ty };
    (@one warp $name:ident [$($v:ident $(: $bound:path)?)?] ($($arg:ident [$($ty:ty)?]),*) -> $out:ty) => {
        pub fn $name<$($v $(: $bound)?)?>(
            warp: &mut impl crate::runtime::WarpEngine,
            context: crate::v2::Context,
            site: crate::v2::SiteId,
            $($arg: operations!(@operand [$($ty)?])),*
        ) -> Result<$out, crate::runtime::EngineError> {
            let _ = (warp, context, site, $($arg,)*);
            crate::v2::done()
        }
    };
    (@one await $name:ident [$($v:ident $(: $bound:path)?)?] ($($arg:ident [$($ty:ty)?]),*) -> $out:ty) => {
        pub fn $name<'w, $($v $(: $bound)?)?>(
            warp: &'w mut impl crate::runtime::WarpEngine,
            context: crate::v2::Context,
            site: crate::v2::SiteId,
            $($arg: operations!(@operand [$($ty)?])),*
        ) -> crate::v2::Suspend<'w, $out> {
            let _ = (warp, context, site, $($arg,)*);
            crate::v2::suspend()
        }
    };
    (@one lane $name:ident [$($v:ident $(: $bound:path)?)?] ($($arg:ident [$($ty:ty)?]),*) -> $out:ty) => {
        pub fn $name<$($v $(: $bound)?)?>(
            context: crate::v2::Context,
            site: crate::v2::SiteId,
            $($arg: operations!(@operand [$($ty)?])),*
        ) -> Result<$out, crate::runtime::EngineError> {
            let _ = (context, site, $($arg,)*);
            crate::v2::done()
        }
    };
}
pub(crate) use operations;

/// Implements an output trait for markers without parameters:
/// `outputs!(Trait { Marker => Output; ... })`.
macro_rules! outputs {
    ($trait:ident { $($marker:ident => $out:ty;)* }) => {$(
        impl $trait for variant::$marker {
            type Out = $out;
        }
    )*};
}
pub(crate) use outputs;
