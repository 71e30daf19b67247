//! Scalar helpers generated arithmetic calls: floor division, bit
//! conversions of the storage-only float formats, packed float pairs, shared
//! and generic address decoding, and the warp-wide `frontend_expr` helpers.

pub fn floor_div_i64(a: i64, b: i64) -> Result<i64, crate::runtime::EngineError> {
    let _ = (a, b);
    unimplemented!()
}
pub fn floor_mod_i64(a: i64, b: i64) -> Result<i64, crate::runtime::EngineError> {
    let _ = (a, b);
    unimplemented!()
}

macro_rules! scalar_fns {
    ($($name:ident($($arg:ident: $ty:ty),*) -> $out:ty;)*) => {$(
        pub fn $name($($arg: $ty),*) -> $out {
            let _ = ($($arg,)*);
            unimplemented!()
        }
    )*};
}

scalar_fns! {
    cuda_f32_min(a: f32, b: f32) -> f32;
    cuda_f32_max(a: f32, b: f32) -> f32;
    cuda_canonicalize_nan_f32(x: f32) -> f32;
    fp16_bits_to_f32(bits: u16) -> f32;
    cuda_fp16_bits_to_f32(bits: u16) -> f32;
    f32_to_fp16_bits(x: f32) -> u16;
    cuda_f32_to_fp16_bits(x: f32) -> u16;
    bf16_bits_to_f32(bits: u16) -> f32;
    f32_to_bf16_bits(x: f32) -> u16;
    float8_e4m3fn_bits_to_f32(bits: u8) -> f32;
    f32_to_float8_e4m3fn_bits(x: f32) -> u8;
    float8_e8m0fnu_bits_to_f32(bits: u8) -> f32;
    f32_to_float8_e8m0fnu_bits(x: f32) -> u8;
    float4_e2m1fn_bits_to_f32(bits: u8) -> f32;
    decoded_fp16_to_bits(x: f32) -> u16;
    make_float2(x: f32, y: f32) -> u64;
    float2_x(packed: u64) -> f32;
    float2_y(packed: u64) -> f32;
    pack_bf16x2(low: f32, high: f32) -> u32;
    unpack_bf16x2(packed: u32) -> u64;
    fp8x4_e4m3_from_float4(x: f32, y: f32, z: f32, w: f32) -> u32;
    get_tmem_addr(address: u32, row: i32, column: u32) -> u32;
    ptx_tanh_approx_f32(x: f32) -> f32;
    ptx_lg2_approx_ftz_f32(x: f32) -> f32;
    decode_generic_shared_address(address: u64) -> Option<u32>;
    shared_address_cta_rank(address: u32) -> u32;
    shared_address_byte_offset(address: u32) -> u32;
    shared_address_from_u64(address: u64) -> u32;
    replace_shared_address_cta_rank(address: u32, rank: u32) -> Option<u32>;
    replace_generic_shared_address_cta_rank(address: u64, rank: u32) -> Option<u64>;
}

/// Warp-wide element-wise operations, one module per element type: `vv`
/// takes two lane values, `vs` a lane value and a scalar, `sv` the reverse.
pub mod frontend_expr {
    macro_rules! element_ops {
        ($($elem:ident),*) => {$(
            pub mod $elem {
                use crate::lanes::WarpValue;
                element_ops!(@binary $elem, add, sub, mul, div, rem, min, max, and, or, xor, shl, shr);
                pub mod cast {
                    use crate::lanes::WarpValue;
                    element_ops!(@casts $elem, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64, bool);
                }
                pub fn neg(a: &WarpValue<$elem>) -> WarpValue<$elem> { let _ = a; unimplemented!() }
            }
        )*};
        (@binary $t:ty, $($op:ident),*) => {$(
            pub mod $op {
                use crate::lanes::WarpValue;
                pub fn vv(a: &WarpValue<$t>, b: &WarpValue<$t>) -> WarpValue<$t> { let _ = (a, b); unimplemented!() }
                pub fn vs(a: &WarpValue<$t>, b: $t) -> WarpValue<$t> { let _ = (a, b); unimplemented!() }
                pub fn sv(a: $t, b: &WarpValue<$t>) -> WarpValue<$t> { let _ = (a, b); unimplemented!() }
            }
        )*};
        (@casts $from:ty, $($to:ident),*) => {$(
            pub fn $to(a: &WarpValue<$from>) -> WarpValue<$to> { let _ = a; unimplemented!() }
        )*};
    }
    element_ops!(i8, i16, i32, i64, u8, u16, u32, u64, f32, f64);
}
