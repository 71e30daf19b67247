//! Lane-level register instructions: `reg::op::<Variant>(ctx, site, operands)`.
use super::{operations, outputs, Carrier, R};

pub mod variant {
    use super::super::markers;
    markers! {
        // Carriers.
        Pred; B16; B32; B64; B128; B16x4; B32x4; B64x2;
        U8; U16; U32; U64; I8; I16; I32; I64; F16; Bf16; F32; F64; Tf32;
        F16x2; Bf16x2; U16x2; I16x2; F16x2Ftz; F4e; LaneId; WarpIdInCta;
        // Packed low-precision formats of conversions.
        E4m3x2; E5m2x2; E2m1x2; E2m3x2; E3m2x2; Ue5m3x2; Ue8m0x2; S2f6x2;
        E4m3x4; E5m2x4; E2m1x4; E2m3x4; E3m2x4;
        // Rounding, subnormal, saturation and other modes.
        Unmodified; Exact; Rn; Rz; Rm; Rp; Rni; Rzi; Rmi; Rpi; Rna; Rs; Approx;
        Ftz; PreserveSubnormal; Sat; NoSat; NoSatFinite; SatFinite; Relu; NoRelu;
        NoScale; ScaledUe8m0N1; ScaledUe8m0N2; Pzo; NoPzo;
        Hi; Lo; Wide; Right; Left; Wrap; Clamp; BitPosition; ShiftAmount;
        Lt; Le; Gt; Ge; Eq; Ne; Nan; Num; Ltu; Leu; Gtu; Geu; Equ; Neu;
        NotANumber; Finite; Infinite; Number; Normal; Subnormal;
        BoolAnd; BoolOr; BoolXor; PropagateNan; IgnoreNan;
        PolicyFraction; PolicyRange; ClmadLo; ClmadHi;
        F32Rn; F64Rn; Bf16Rn; F32ThreeSource;
        // Forms with parameters.
        Bfind[T, Mode];
        Bmsk[Mode];
        Cvt[A, B, Mode = Rn];
        CvtMode[Round, Subnormal, Saturation = NoSat];
        PackedMode[Round, Saturation, Relu, Scale = NoScale, Zero = NoPzo];
        CvtPack[const BITS: usize, const SATURATE: bool];
        Dp2a[A, B, Mode];
        Dp4a[A, B];
        F32Arithmetic[Round, Subnormal, Saturation];
        F64Arithmetic[Round];
        F32MinMax[Subnormal, Nan, const ABS: bool, const XORSIGN: bool, const SOURCES: usize];
        F32x2Arithmetic[Round, Subnormal = PreserveSubnormal];
        HalfArithmetic[T, Subnormal, Saturation, const RELU: bool];
        HalfMinMax[T, Subnormal, Nan, const XORSIGN: bool];
        IntegerArithmetic[T, Half, Saturation];
        IntegerMinMax[T, Relu];
        Lop3[const TABLE: u32];
        Lop3Bool[const TABLE: u32, Op];
        Mad24[T, Half, Saturation];
        MadWide[T];
        MulWide[T];
        MixedF32[Source, Round, Saturation];
        MixedF32x2[A, Round];
        MixedF32x2Down[T];
        MixedLowMul[A, B];
        Mul24[T, Half];
        Prmt[Mode];
        SetBool[T, Cmp, D, Op, Subnormal];
        SetPacked[T, Cmp];
        Setp[T, Cmp];
        SetpPair[T, Cmp, Subnormal];
        Shf[Direction, Mode];
        Slct[D, T, Subnormal];
        SpCompress[const ELEMENT_SIZE: usize, const INDEX_SIZE: usize, const NUM: usize];
        SpDecompress[const A: usize, const B: usize, const C: usize, const D: usize, const E: usize];
        Sqrt[T, Round, Subnormal];
        Szext[T, Mode];
        Testp[T, Class];
    }
}

macro_rules! carriers {
    ($($marker:ident: $elem:ty),*) => {$( impl Carrier for variant::$marker { type Elem = $elem; } )*};
}
// Half-precision registers hold their 16 bits; packed pairs one 32-bit word.
carriers!(
    Pred: bool, B16: u16, B32: u32, B64: u64, U8: u8, U16: u16, U32: u32, U64: u64,
    I8: i8, I16: i16, I32: i32, I64: i64, F16: u16, Bf16: u16, F32: f32, F64: f64, Tf32: u32,
    F16x2: u32, Bf16x2: u32, U16x2: u32, I16x2: u32, F16x2Ftz: u32,
    E2m1x2: u8, E4m3x2: u16, E5m2x2: u16, E2m3x2: u16, E3m2x2: u16, S2f6x2: u16, Ue5m3x2: u16, Ue8m0x2: u16,
    E2m1x4: u16, E4m3x4: u32, E5m2x4: u32, E2m3x4: u32, E3m2x4: u32
);

/// The integer twice as wide, for the wide multiplications.
pub trait Widens {
    type Wide: Copy;
}
macro_rules! widens {
    ($($marker:ident: $wide:ty),*) => {$( impl Widens for variant::$marker { type Wide = $wide; } )*};
}
widens!(U16: u32, I16: i32, U32: u64, I32: i64);

/// What an instruction of a variant gives.
pub trait Yields {
    type Out;
}
macro_rules! yields_carrier {
    ($($marker:ident),*) => {$( impl Yields for variant::$marker { type Out = R<<variant::$marker as Carrier>::Elem>; } )*};
}
yields_carrier!(Pred, B16, B32, B64, U8, U16, U32, U64, I8, I16, I32, I64, F16, Bf16, F32, F64, F16x2, Bf16x2, U16x2, F16x2Ftz);
macro_rules! yields {
    ($($marker:ident $([$($param:tt)*] for [$($arg:tt)*])? => $out:ty;)*) => {$(
        impl$(<$($param)*>)? Yields for variant::$marker$(<$($arg)*>)? { type Out = $out; }
    )*};
}
yields! {
    F32Rn => R<f32>;
    F64Rn => R<f64>;
    Bf16Rn => R<u16>;
    F32ThreeSource => R<f32>;
    ClmadLo => R<u64>;
    ClmadHi => R<u64>;
    PolicyFraction => R<u64>;
    PolicyRange => R<u64>;
    LaneId => R<u32>;
    WarpIdInCta => R<u32>;
    F32Arithmetic[R_, S, T] for [R_, S, T] => R<f32>;
    F64Arithmetic[R_] for [R_] => R<f64>;
    F32x2Arithmetic[R_, S] for [R_, S] => R<u64>;
    F32MinMax[S, N, const A: bool, const X: bool, const C: usize] for [S, N, A, X, C] => R<f32>;
    HalfArithmetic[T: Carrier, S, U, const RELU: bool] for [T, S, U, RELU] => R<T::Elem>;
    HalfMinMax[T: Carrier, S, N, const X: bool] for [T, S, N, X] => R<T::Elem>;
    IntegerArithmetic[T: Carrier, H, S] for [T, H, S] => R<T::Elem>;
    IntegerMinMax[T: Carrier, U] for [T, U] => R<T::Elem>;
    Mul24[T: Carrier, H] for [T, H] => R<T::Elem>;
    Mad24[T: Carrier, H, S] for [T, H, S] => R<T::Elem>;
    MulWide[T: Widens] for [T] => R<T::Wide>;
    MadWide[T: Widens] for [T] => R<T::Wide>;
    MixedF32[T, R_, S] for [T, R_, S] => R<f32>;
    MixedF32x2[T, R_] for [T, R_] => R<u64>;
    MixedF32x2Down[T] for [T] => R<u32>;
    MixedLowMul[A, B] for [A, B] => R<u32>;
    Dp2a[A, B: Carrier, M] for [A, B, M] => R<B::Elem>;
    Dp4a[A, B: Carrier] for [A, B] => R<B::Elem>;
    Sqrt[T: Carrier, R_, S] for [T, R_, S] => R<T::Elem>;
    Bfind[T, M] for [T, M] => R<u32>;
    Bmsk[M] for [M] => R<u32>;
    Szext[T: Carrier, M] for [T, M] => R<T::Elem>;
    Shf[D, M] for [D, M] => R<u32>;
    Prmt[M] for [M] => R<u32>;
    Lop3[const TABLE: u32] for [TABLE] => R<u32>;
    Lop3Bool[const TABLE: u32, Op] for [TABLE, Op] => (R<u32>, R<bool>);
    Setp[T, C] for [T, C] => R<bool>;
    SetpPair[T, C, S] for [T, C, S] => (R<bool>, R<bool>);
    SetBool[T, C, D: Carrier, Op, S] for [T, C, D, Op, S] => R<D::Elem>;
    SetPacked[T, C] for [T, C] => R<u32>;
    Slct[D: Carrier, T, S] for [D, T, S] => R<D::Elem>;
    Testp[T, C] for [T, C] => R<bool>;
    CvtPack[const BITS: usize, const SATURATE: bool] for [BITS, SATURATE] => R<u32>;
}

/// A conversion `Cvt<Source, Destination, Mode>` takes its sources in the
/// source carrier and gives the destination carrier's elements. A packed
/// destination converted from f32 takes two or four f32 sources, any other
/// conversion one; a packed mode with stochastic rounding adds the random
/// bits (u32) and one with a scale the scale (u8 or u16), in this order. A
/// single operand is passed bare, several as a tuple.
pub trait Convert {
    type Operands;
    type Out;
}
impl<S: Carrier, D: Carrier + ConvertsFrom<S>, M: ConvertMode> Convert for variant::Cvt<S, D, M>
where
    D::Sources: FollowedBy<M::Extra>,
{
    type Operands = <D::Sources as FollowedBy<M::Extra>>::Operands;
    type Out = R<D::Elem>;
}

/// The sources of one conversion to `Self` from `S`: `Sources<T, N>` is N
/// registers of T.
pub trait ConvertsFrom<S> {
    type Sources;
}
pub struct Sources<T, const N: usize>(std::marker::PhantomData<T>);

/// The scalar types, which convert from one another.
pub trait Scalar: Carrier {}
macro_rules! scalars {
    ($($marker:ident),*) => {$(
        impl Scalar for variant::$marker {}
        impl<S: Scalar> ConvertsFrom<S> for variant::$marker {
            type Sources = Sources<S::Elem, 1>;
        }
    )*};
}
scalars!(U8, U16, U32, U64, I8, I16, I32, I64, F16, Bf16, Tf32, F32, F64);

// The packed conversions: destination <- source, and how many sources.
macro_rules! packed_conversions {
    ($($destination:ident <- $source:ident x $count:literal;)*) => {$(
        impl ConvertsFrom<variant::$source> for variant::$destination {
            type Sources = Sources<<variant::$source as Carrier>::Elem, $count>;
        }
    )*};
}
packed_conversions! {
    F16x2 <- F32 x 2;
    Bf16x2 <- F32 x 2;
    E4m3x2 <- F32 x 2;
    E4m3x2 <- F16x2 x 1;
    E4m3x2 <- Bf16x2 x 1;
    E5m2x2 <- F32 x 2;
    E5m2x2 <- F16x2 x 1;
    E5m2x2 <- Bf16x2 x 1;
    E2m1x2 <- F32 x 2;
    E2m1x2 <- F16x2 x 1;
    E2m1x2 <- Bf16x2 x 1;
    E2m3x2 <- F32 x 2;
    E2m3x2 <- F16x2 x 1;
    E2m3x2 <- Bf16x2 x 1;
    E3m2x2 <- F32 x 2;
    E3m2x2 <- F16x2 x 1;
    E3m2x2 <- Bf16x2 x 1;
    E2m1x4 <- F32 x 4;
    E4m3x4 <- F32 x 4;
    E5m2x4 <- F32 x 4;
    E2m3x4 <- F32 x 4;
    E3m2x4 <- F32 x 4;
    F16x2 <- E4m3x2 x 1;
    F16x2 <- E5m2x2 x 1;
    F16x2 <- E2m1x2 x 1;
    F16x2 <- E2m3x2 x 1;
    F16x2 <- E3m2x2 x 1;
    F16x2 <- Ue5m3x2 x 1;
    Bf16x2 <- E4m3x2 x 1;
    Bf16x2 <- E5m2x2 x 1;
    Bf16x2 <- E2m1x2 x 1;
    Bf16x2 <- E2m3x2 x 1;
    Bf16x2 <- E3m2x2 x 1;
    Bf16x2 <- Ue5m3x2 x 1;
    Ue8m0x2 <- F32 x 2;
    Ue8m0x2 <- Bf16x2 x 1;
    Bf16x2 <- Ue8m0x2 x 1;
    S2f6x2 <- F32 x 2;
    S2f6x2 <- Bf16x2 x 1;
    Bf16x2 <- S2f6x2 x 1;
    Ue5m3x2 <- F32 x 2;
    Ue5m3x2 <- F16x2 x 1;
    Ue5m3x2 <- Bf16x2 x 1;
}

/// The operands a conversion's mode adds after its sources: `()`, `(A,)` or
/// `(A, B)`.
pub trait ConvertMode {
    type Extra;
}
macro_rules! convert_modes {
    ($($marker:ident),*) => {$( impl ConvertMode for variant::$marker { type Extra = (); } )*};
}
convert_modes!(Unmodified, Exact, Rn, Rz, Rm, Rp, Rni, Rzi, Rmi, Rpi, Rna, Rs);
impl<Round, Subnormal, Saturation> ConvertMode for variant::CvtMode<Round, Subnormal, Saturation> {
    type Extra = ();
}
impl<Round: PackedRounding, Saturation, Relu, Scale: PackedScale, Zero> ConvertMode
    for variant::PackedMode<Round, Saturation, Relu, Scale, Zero>
where
    Round::RandomBits: Then<Scale::Scale>,
{
    type Extra = <Round::RandomBits as Then<Scale::Scale>>::Out;
}

/// The rounding of a packed mode: stochastic rounding takes random bits.
pub trait PackedRounding {
    type RandomBits;
}
macro_rules! packed_roundings {
    ($($marker:ident => $extra:ty),*) => {$( impl PackedRounding for variant::$marker { type RandomBits = $extra; } )*};
}
packed_roundings!(Rn => (), Rz => (), Rm => (), Rp => (), Rna => (), Rs => (R<u32>,));

/// The scale of a packed mode and the operand it takes.
pub trait PackedScale {
    type Scale;
}
macro_rules! packed_scales {
    ($($marker:ident => $extra:ty),*) => {$( impl PackedScale for variant::$marker { type Scale = $extra; } )*};
}
packed_scales!(NoScale => (), ScaledUe8m0N1 => (R<u8>,), ScaledUe8m0N2 => (R<u16>,));

/// Joins two lists of at most one operand each.
pub trait Then<B> {
    type Out;
}
impl Then<()> for () {
    type Out = ();
}
impl<B> Then<(B,)> for () {
    type Out = (B,);
}
impl<A> Then<()> for (A,) {
    type Out = (A,);
}
impl<A, B> Then<(B,)> for (A,) {
    type Out = (A, B);
}

/// The sources followed by the mode's operands, as the call takes them.
pub trait FollowedBy<Extra> {
    type Operands;
}
macro_rules! followed_by {
    ($($count:literal + [$($extra:ident)*] => $operands:ty;)*) => {$(
        impl<T, $($extra),*> FollowedBy<($($extra,)*)> for Sources<T, $count> {
            type Operands = $operands;
        }
    )*};
}
followed_by! {
    1 + [] => R<T>;
    1 + [A] => (R<T>, A);
    1 + [A B] => (R<T>, A, B);
    2 + [] => (R<T>, R<T>);
    2 + [A] => (R<T>, R<T>, A);
    2 + [A B] => (R<T>, R<T>, A, B);
    4 + [] => (R<T>, R<T>, R<T>, R<T>);
    4 + [A] => (R<T>, R<T>, R<T>, R<T>, A);
    4 + [A B] => (R<T>, R<T>, R<T>, R<T>, A, B);
}

/// Packing gives one wide register; unpacking one register per element.
pub trait Pack {
    type Out;
}
outputs!(Pack {
    B32 => R<u32>;
    B64 => R<u64>;
    B16x4 => R<u64>;
    B32x4 => R<[u32; 4]>;
    B128 => R<[u64; 2]>;
});
pub trait Unpack {
    type Out;
}
outputs!(Unpack {
    B32 => (R<u16>, R<u16>);
    B64 => (R<u32>, R<u32>);
    B64x2 => (R<u64>, R<u64>);
    B16x4 => (R<u16>, R<u16>, R<u16>, R<u16>);
    B32x4 => (R<u32>, R<u32>, R<u32>, R<u32>);
});

operations! {
    lane add<V: Yields>(operands) -> V::Out;
    lane sub<V: Yields>(operands) -> V::Out;
    lane mul<V: Yields>(operands) -> V::Out;
    lane mad<V: Yields>(operands) -> V::Out;
    lane mul24<V: Yields>(operands) -> V::Out;
    lane mad24<V: Yields>(operands) -> V::Out;
    lane div<V: Yields>(operands) -> V::Out;
    lane rem<V: Yields>(operands) -> V::Out;
    lane abs<V: Yields>(operands) -> V::Out;
    lane neg<V: Yields>(operands) -> V::Out;
    lane min<V: Yields>(operands) -> V::Out;
    lane max<V: Yields>(operands) -> V::Out;
    lane fma<V: Yields>(operands) -> V::Out;
    lane sqrt<V: Yields>(operands) -> V::Out;
    lane rsqrt<V: Yields>(operands) -> V::Out;
    lane rcp<V: Yields>(operands) -> V::Out;
    lane ex2<V: Yields>(operands) -> V::Out;
    lane lg2<V: Yields>(operands) -> V::Out;
    lane sin<V: Yields>(operands) -> V::Out;
    lane cos<V: Yields>(operands) -> V::Out;
    lane tanh<V: Yields>(operands) -> V::Out;
    lane copysign<V: Yields>(operands) -> V::Out;
    lane and<V: Yields>(operands) -> V::Out;
    lane or<V: Yields>(operands) -> V::Out;
    lane xor<V: Yields>(operands) -> V::Out;
    lane not<V: Yields>(operands) -> V::Out;
    lane cnot<V: Yields>(operands) -> V::Out;
    lane shl<V: Yields>(operands) -> V::Out;
    lane shr<V: Yields>(operands) -> V::Out;
    lane shf<V: Yields>(operands) -> V::Out;
    lane bfe<V: Yields>(operands) -> V::Out;
    lane bfi<V: Yields>(operands) -> V::Out;
    lane bfind<V: Yields>(operands) -> V::Out;
    lane brev<V: Yields>(operands) -> V::Out;
    lane clz<V: Yields>(operands) -> V::Out;
    lane popc<V: Yields>(operands) -> V::Out;
    lane bmsk<V: Yields>(operands) -> V::Out;
    lane szext<V: Yields>(operands) -> V::Out;
    lane fns<V: Yields>(operands) -> V::Out;
    lane prmt<V: Yields>(operands) -> V::Out;
    lane clmad<V: Yields>(operands) -> V::Out;
    lane dp2a<V: Yields>(operands) -> V::Out;
    lane dp4a<V: Yields>(operands) -> V::Out;
    lane cvt<V: Convert>(operands: V::Operands) -> V::Out;
    lane cvt_pack<V: Yields>(operands) -> V::Out;
    lane set<V: Yields>(operands) -> V::Out;
    lane setp<V: Yields>(operands) -> V::Out;
    lane selp<V: Yields>(operands) -> V::Out;
    lane slct<V: Yields>(operands) -> V::Out;
    lane testp<V: Yields>(operands) -> V::Out;
    lane lop3<V: Yields>(operands) -> V::Out;
    lane mov<V: Yields>(operands) -> V::Out;
    lane mov_pack<V: Pack>(operands) -> V::Out;
    lane mov_unpack<V: Unpack>(operands) -> V::Out;
    lane createpolicy<V: Yields>(operands) -> V::Out;
    lane spdecompress<V>(operands) -> Vec<R<u32>>;
    lane spcompress<V>(operands) -> Vec<R<u32>>;
}
