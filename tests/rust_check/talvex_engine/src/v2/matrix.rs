//! Warp matrix multiply-accumulate (mma.sync and mma.sp).
use super::operations;

pub mod variant {
    use super::super::markers;
    markers! {
        Fp16; Bf16; Fp32; I8; F8; E4M3; E5M2; Tf32; Row; Col; Xor;
        WithC; NoC;
        F32B16[const K: usize, T, C];
        F64[const M: usize, const K: usize, C, Round];
        SparseI8[const K: usize, A, B, const SATURATE: bool];
        SparseF16[const K: usize, A, C];
    }
}

macro_rules! sparse_metadata {
    ($($marker:ident[$($param:tt)*] for $($arg:tt),*;)*) => {$(
        impl<$($param)*> variant::$marker<$($arg),*> {
            /// The lanes that supply the metadata for `selector`.
            pub fn metadata_source_mask(selector: usize) -> Result<super::LaneMask, crate::runtime::EngineError> {
                let _ = selector;
                super::done()
            }
        }
    )*};
}
sparse_metadata! {
    SparseI8[const K: usize, A, B, const SATURATE: bool] for K, A, B, SATURATE;
    SparseF16[const K: usize, A, C] for K, A, C;
}

operations! {
    warp mma_sync<V>(operands) -> ();
    warp mma_sp_sync<V>(operands) -> ();
}
