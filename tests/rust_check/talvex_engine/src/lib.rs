//! A stand-in for the TalVex engine library that generated modules are built
//! against: the names, types and call forms of `artifact_support` and of the
//! "v2" ABI that generated code uses, enough for `cargo check` to type-check
//! a generated module. Nothing here simulates anything.
//!
//! Operations take the warp (warp-level calls), the context and the site,
//! then their own operands; a suspending operation returns a future that is
//! `Send + 'static`, a fallible one a `Result`. Variant markers are types whose
//! parameters say which form of an operation runs.

// The stand-in keeps what a real engine would hold without reading it.
#![allow(dead_code)]
mod lanes;
mod runtime;
mod support;

pub mod artifact_support {
    pub use crate::lanes::*;
    pub use crate::runtime::*;
    pub use crate::support::*;
    pub use crate::v2::{
        v2_address, v2_buffer_address, v2_context, v2_context_out, v2_descriptor_domain, v2_mask,
        v2_named_address, v2_named_buffer, v2_register, v2_register_out, v2_tensor_map,
    };
}

pub mod abi {
    pub use crate::v2;
}

pub mod v2;
