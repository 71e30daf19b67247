//! tcgen05: tensor-memory allocation, loads, stores, copies, MMA and their
//! fences and commits.
use super::operations;

pub mod variant {
    use super::super::markers;
    markers! {
        StaticTmem; DynamicTmem;
        MatrixDescriptorSm; MatrixDescriptorSm100; MatrixDescriptorSm103; MatrixDescriptorSm107;
        // `true`: the exclusive form.
        Alloc[const EXCLUSIVE: bool = false];
        Dealloc[const EXCLUSIVE: bool = false];
        Relinquish;
        Commit; CommitMulticast; CommitSharedA; CommitSharedAMulticast;
        FenceBeforeThreadSync; FenceAfterThreadSync;
        Shape16x64b; Shape16x128b; Shape16x256b; Shape32x32b;
        Shape16x32bx2[const HALF_OFFSET: usize];
        Num[const N: usize];
        Ld[Shape, N, const PACK: bool, Tmem, Reduction = NoReduction];
        St[Shape, N, const UNPACK: bool, Tmem];
        NoReduction;
        ReduceF32[const A: bool, const B: bool, const C: bool];
        ReduceU32[const A: bool];
        Compress[const A: bool, const B: bool, Reduction];
        // A tile's typed copy names no descriptor layout (the engine's is
        // that of its views).
        Cp[Shape, Decompress, const CTA_GROUP: usize, Tmem, Descriptor = TypedCopyDescriptor];
        TypedCopyDescriptor;
        Cp128x128b; Cp128x256b; Cp4x256b; Cp32x128bWarpx4; Cp64x128bWarpx2_01_23; Cp64x128bWarpx2_02_13;
        NoDecompress; DecompressB4; DecompressB6;
        Fp16; Bf16; Tf32; E4m3; E5m2; E2m3; E3m2; E2m1;
        Scale[const SHIFT: usize];
        Mma; MmaAshift; MmaLutB; MmaSparse; MmaSparseBlock; MmaTf32; MmaF16; MmaF8f6f4;
        MmaF16SsCta1[A, B, Scale, Tmem];
        MmaF16SsCta1Pred[A, B, Scale, Tmem];
        MmaF8f6f4F16SsCta1[A, B, Descriptor, Tmem];
        MmaF8f6f4F32SsCta1[A, B, Descriptor, Tmem];
        MmaBlockMxf4nvf4E2m1SsCta1[Tmem, Descriptor, const SCALE_VEC: bool];
        MmaBlockMxf4E8m0SsCta1[Tmem, Descriptor, const SCALE_VEC: bool];
        MmaBlockMxf8f6f4E8m0SsCta1[Tmem, Descriptor, const SCALE_VEC: bool];
        MmaCollectors[Mma, const A: usize, const B: usize, const C: usize];
    }
}

operations! {
    await alloc<V>(operands) -> ();
    await dealloc<V>(operands) -> ();
    await relinquish_alloc_permit<V>(operands) -> ();
    warp ld<V>(operands) -> ();
    warp st<V>(operands) -> ();
    warp cp<V>(operands) -> ();
    warp mma<V>(operands) -> ();
    warp commit<V>(operands) -> ();
    warp fence<V>(operands) -> ();
    await wait_ld() -> ();
    await wait_st() -> ();
}
