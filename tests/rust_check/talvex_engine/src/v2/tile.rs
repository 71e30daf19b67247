//! Tile operations over mapped views.
use super::operations;

pub mod variant {
    use super::super::markers;
    markers! {
        Shape1[const A: usize];
        Shape2[const A: usize, const B: usize];
        Shape3[const A: usize, const B: usize, const C: usize];
        Shape4[const A: usize, const B: usize, const C: usize, const D: usize];
        Shape5[const A: usize, const B: usize, const C: usize, const D: usize, const E: usize];
        Thread; Warp; Cta;
        Warpgroup[const WARPS: usize];
        SnapshotSync; NoSnapshotSync; NoFill; ZeroFill; OobNan;
        NoTensorConversion; TensorTf32;
        ReduceAdd; ReduceMin; ReduceMax; ReduceInc; ReduceDec; ReduceAnd; ReduceOr; ReduceXor;
        Copy[Shape, T, Source, Destination, Scope, Sync, Fill];
        CpAsync[Shape, T, Scope, const BYTES: usize, Fill];
        TensorG2s[Shape, T, Scope, const CTA_GROUP: usize, Fill, Conversion];
        TensorG2sMulticast[Shape, T, Scope, const CTA_GROUP: usize, Fill, Conversion];
        TensorS2g[Shape, T, Scope];
        TensorS2gReduce[Shape, T, Scope, Op];
        BulkS2sCluster[Shape, T, Scope];
        // gemm_async kinds: with scale factors (block-scaled), a run-time
        // instruction descriptor and an issue predicate, or without them.
        Dense; DensePredicated; DenseDescriptor; DenseDescriptorPredicated;
        BlockScaled[Scale]; BlockScaledPredicated[Scale];
        BlockScaledDescriptor[Scale]; BlockScaledDescriptorPredicated[Scale];
        AShared; ATmem; E4m3; E2m1; E8m0; Tf32;
        CanonicalBf16SsCta1; MappedCta2BankedA; MappedWsBatched;
        Gemm[Kind, A, B, AMemory, Tmem, const M: usize, const N: usize, const K: usize,
             const D0: usize, const D1: usize, const D2: usize, const CTA_GROUP: usize,
             const TRANS_A: bool, const TRANS_B: bool, const SCALE: usize,
             const INSTRUCTION: u32, const MASK: u32, Layout = Dense];
        MmaSync[T, const M: usize, const N: usize, const K: usize, const K2: usize,
                const TRANS_A: bool, const TRANS_B: bool, const ACCUMULATE: bool, Layout = Dense];
        Canonical32x32b; CanonicalF32M64; CanonicalMmaM16N8;
        Tcgen05Ld[Shape, D, S, Instruction, Layout = Dense];
        Tcgen05St[Shape, D, S, Instruction, Layout = Dense];
        // The source element, then the destination's.
        Tcgen05Cp[Shape, S, D, Instruction];
    }
}

// The views come first, the destination before the source but for `copy`.
operations! {
    await copy<V>(source, destination) -> ();
    warp cp_async<V>(destination, source, operands) -> ();
    warp cp_async_bulk<V>(destination, source, operands) -> ();
    warp cp_async_bulk_tensor<V>(destination, source, operands) -> ();
    warp cp_reduce_async_bulk_tensor<V>(destination, source, operands) -> ();
    warp gather4<V>(destination, source, operands) -> ();
    warp scatter4<V>(destination, source, operands) -> ();
    warp gemm<V>(d, a, b, c) -> ();
    warp gemm_async<V>(d, a, b, operands) -> ();
    warp gemm_async_ws<V>(d, a, b, operands) -> ();
    warp tcgen05_ld<V>(destination, source, operands) -> ();
    warp tcgen05_st<V>(destination, source, operands) -> ();
    warp tcgen05_cp<V>(destination, source) -> ();
}
