//! The engine's run-time objects as generated modules use them: memory,
//! buffers and pointers, launch topology and policy, the warp engines of the
//! three build kinds, and the functions of the module template and of the
//! prepare functions.
use std::future::Future;
use std::marker::PhantomData;
use std::sync::Arc;

use pyo3::prelude::*;
use pyo3::types::PyDict;

use crate::lanes::{WarpContext, WarpMask, WarpValue};
use crate::v2::{self, Space};

#[derive(Clone, Debug)]
pub struct EngineError(String);

impl EngineError {
    pub fn message(text: impl Into<String>) -> Self {
        EngineError(text.into())
    }
}

impl std::fmt::Display for EngineError {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(&self.0)
    }
}

/// The warp handle of one build kind; generated code gets it by value and
/// lends it to each engine call.
pub trait WarpEngine: Send + 'static {}

macro_rules! warp_engines {
    ($($name:ident),*) => {$(
        pub struct $name(());
        impl WarpEngine for $name {}
    )*};
}
warp_engines!(TalVexWarpEngine, SyncCheckWarpEngine, RaceCheckWarpEngine);

pub fn artifact_warp_context<W: WarpEngine>(warp: &W) -> WarpContext {
    let _ = warp;
    WarpContext::default()
}

#[derive(Clone, Copy, Debug)]
pub struct LaunchTopology(());

impl LaunchTopology {
    pub fn new(clusters: usize, ctas_per_cluster: usize, warps_per_cta: usize) -> Result<Self, EngineError> {
        let _ = (clusters, ctas_per_cluster, warps_per_cta);
        Ok(LaunchTopology(()))
    }
    pub fn clusters(&self) -> usize {
        1
    }
    pub fn ctas_per_cluster(&self) -> usize {
        1
    }
    pub fn warps_per_cta(&self) -> usize {
        1
    }
    pub fn cta_count(&self) -> usize {
        1
    }
}

#[derive(Clone, Copy, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct AllocationId(u64);

#[derive(Clone)]
pub struct GlobalMemory(());

impl GlobalMemory {
    pub fn new_reviewing_uninitialized_reads() -> Self {
        GlobalMemory(())
    }
    pub fn set_readonly_proxy_tracking(&self, enabled: bool) -> Result<(), EngineError> {
        let _ = enabled;
        Ok(())
    }
}

/// Warp-private storage (local or register) of every warp of a launch.
pub struct PrivateMemory(());

#[derive(Clone)]
pub struct PhysicalMemory(());

impl PhysicalMemory {
    pub fn with_global(topology: LaunchTopology, global: GlobalMemory) -> Self {
        let _ = (topology, global);
        PhysicalMemory(())
    }
    pub fn global(&self) -> &GlobalMemory {
        unimplemented!()
    }
    pub fn local(&self) -> &PrivateMemory {
        unimplemented!()
    }
    pub fn registers(&self) -> &PrivateMemory {
        unimplemented!()
    }
    pub fn topology(&self) -> LaunchTopology {
        LaunchTopology(())
    }
    pub fn take_uninitialized_read_reviews(&self) -> Vec<UninitializedReadReview> {
        Vec::new()
    }
}

pub struct UninitializedReadReview(());

/// Storage a runtime buffer views: the CTA shared block, a tensor-memory
/// block or a warp-private block.
pub struct CtaShared(());
pub struct CtaTmem(());
pub struct WarpPrivate(());

pub fn allocate_cta_shared(physical: &PhysicalMemory, topology: LaunchTopology, byte_len: usize) -> Result<CtaShared, EngineError> {
    let _ = (physical, topology, byte_len);
    Ok(CtaShared(()))
}

pub fn allocate_cta_tmem(
    physical: &PhysicalMemory,
    topology: LaunchTopology,
    lanes: impl Into<Option<usize>>,
    columns: impl Into<Option<usize>>,
) -> Result<CtaTmem, EngineError> {
    let _ = (physical, topology, lanes.into(), columns.into());
    Ok(CtaTmem(()))
}

pub fn allocate_warp_private(memory: &PrivateMemory, topology: LaunchTopology, byte_len: usize) -> Result<WarpPrivate, EngineError> {
    let _ = (memory, topology, byte_len);
    Ok(WarpPrivate(()))
}

/// A view of global memory: one input array, or a window of one.
#[derive(Clone)]
pub struct GlobalView(());

impl GlobalView {
    pub fn allocation(&self) -> AllocationId {
        AllocationId(0)
    }
}

#[derive(Clone)]
pub enum RuntimeBuffer {
    Global(GlobalView),
    Shared(Arc<CtaShared>),
    Tmem(Arc<CtaTmem>),
    Local(Arc<WarpPrivate>),
    Register(Arc<WarpPrivate>),
}

pub fn localize_shared_buffer_handles<'a>(buffers: impl Iterator<Item = &'a mut RuntimeBuffer>) {
    buffers.for_each(drop);
}

pub fn runtime_buffer_global(view: GlobalView) -> RuntimeBuffer {
    RuntimeBuffer::Global(view)
}

pub fn runtime_buffer_shared(
    backing: Arc<CtaShared>,
    byte_offset: usize,
    byte_len: impl Into<Option<usize>>,
    cta_byte_len: usize,
    descriptor_byte_offset: usize,
) -> RuntimeBuffer {
    let _ = (byte_offset, byte_len.into(), cta_byte_len, descriptor_byte_offset);
    RuntimeBuffer::Shared(backing)
}

pub fn runtime_buffer_tmem(
    backing: Arc<CtaTmem>,
    lane_span: impl Into<Option<usize>>,
    column_span: impl Into<Option<usize>>,
    element_offset: usize,
    element_bytes: usize,
) -> RuntimeBuffer {
    let _ = (lane_span.into(), column_span.into(), element_offset, element_bytes);
    RuntimeBuffer::Tmem(backing)
}

pub fn runtime_buffer_local(backing: Arc<WarpPrivate>, byte_offset: usize, byte_len: usize) -> RuntimeBuffer {
    let _ = (byte_offset, byte_len);
    RuntimeBuffer::Local(backing)
}

pub fn runtime_buffer_register(backing: Arc<WarpPrivate>, byte_offset: usize, byte_len: usize) -> RuntimeBuffer {
    let _ = (byte_offset, byte_len);
    RuntimeBuffer::Register(backing)
}

pub fn select_runtime_buffers(buffers: &[RuntimeBuffer], storage_indices: &[usize]) -> Vec<RuntimeBuffer> {
    storage_indices.iter().map(|&i| buffers[i].clone()).collect()
}

macro_rules! scalar_extractors {
    ($($name:ident: $ty:ty),*) => {$(
        pub fn $name(inputs: &Bound<'_, PyDict>, binding: &str, dtype: &str) -> PyResult<$ty> {
            let _ = (inputs, binding, dtype);
            unimplemented!()
        }
    )*};
}
scalar_extractors!(
    extract_scalar_bool: bool, extract_scalar_i8: i8, extract_scalar_i16: i16, extract_scalar_i32: i32,
    extract_scalar_i64: i64, extract_scalar_u8: u8, extract_scalar_u16: u16, extract_scalar_u32: u32,
    extract_scalar_u64: u64, extract_scalar_f32: f32, extract_scalar_f64: f64
);

pub fn extract_pointer(
    inputs: &Bound<'_, PyDict>,
    binding: &str,
    dtype: &str,
    itemsize: usize,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
) -> PyResult<PhysicalPtr> {
    let _ = (inputs, binding, dtype, itemsize, global, allocation_ids);
    unimplemented!()
}

pub fn extract_shape_extent(inputs: &Bound<'_, PyDict>, name: &str, sources: &[(&str, usize)]) -> PyResult<usize> {
    let _ = (inputs, name, sources);
    unimplemented!()
}

/// A scalar parameter that is also a shape variable must equal the extent.
pub fn validate_shape_scalar<T: Copy>(name: &str, scalar: T, extent: usize) -> PyResult<()> {
    let _ = (name, scalar, extent);
    Ok(())
}

#[allow(clippy::too_many_arguments)]
pub fn extract_buffer(
    inputs: &Bound<'_, PyDict>,
    binding: &str,
    dtype: &str,
    element_bytes: usize,
    shape: &[usize],
    byte_start: usize,
    byte_len: Option<usize>,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
) -> PyResult<GlobalView> {
    let _ = (inputs, binding, dtype, element_bytes, shape, byte_start, byte_len, global, allocation_ids);
    unimplemented!()
}

pub fn extract_buffer_alias(
    inputs: &Bound<'_, PyDict>,
    owner: &str,
    byte_start: usize,
    byte_len: Option<usize>,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
) -> PyResult<GlobalView> {
    let _ = (inputs, owner, byte_start, byte_len, global, allocation_ids);
    unimplemented!()
}

/// A CUDA tensor map bound to its global base buffer.
#[derive(Clone)]
pub struct RuntimeTensorMap(());

impl RuntimeTensorMap {
    pub fn allocation(&self) -> AllocationId {
        AllocationId(0)
    }
}

pub fn extract_tensor_map(
    inputs: &Bound<'_, PyDict>,
    binding: &str,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
) -> PyResult<RuntimeTensorMap> {
    let _ = (inputs, binding, global, allocation_ids);
    unimplemented!()
}

#[allow(clippy::too_many_arguments)]
pub fn extract_or_build_implicit_tensor_map(
    inputs: &Bound<'_, PyDict>,
    key: &str,
    base_key: &str,
    base_byte_offset: i128,
    dtype: &str,
    tma_dtype: Option<&str>,
    fp4_shared_layout: Option<&str>,
    global_shape: &[usize],
    global_strides: &[usize],
    box_shape: &[usize],
    element_strides: &[usize],
    interleave: Option<&str>,
    swizzle: Option<&str>,
    fill_mode: Option<&str>,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
) -> PyResult<RuntimeTensorMap> {
    let _ = (inputs, key, base_key, base_byte_offset, dtype, tma_dtype, fp4_shared_layout, global_shape);
    let _ = (global_strides, box_shape, element_strides, interleave, swizzle, fill_mode, global, allocation_ids);
    unimplemented!()
}

/// The tensor maps a kernel reaches through raw descriptor addresses.
#[derive(Clone)]
pub struct RuntimeTensorMapRegistry(());

/// The scope of a tensor-map registry acquire or release.
pub enum MemoryScope {
    Cta,
    Cluster,
    Gpu,
    Sys,
}

impl RuntimeTensorMapRegistry {
    pub fn acquire<W: WarpEngine>(
        &self,
        warp: &mut W,
        context: v2::Context,
        site: v2::SiteId,
        descriptor: &PhysicalPtr,
        scope: MemoryScope,
    ) -> Result<(), EngineError> {
        let _ = (warp, context, site, descriptor, scope);
        unimplemented!()
    }
    pub fn release<W: WarpEngine>(&self, warp: &mut W, context: v2::Context, site: v2::SiteId, scope: MemoryScope) -> Result<(), EngineError> {
        let _ = (warp, context, site, scope);
        unimplemented!()
    }
    pub fn parameter_address(&self, binding: &str) -> Result<PhysicalPtr, EngineError> {
        let _ = binding;
        unimplemented!()
    }
    pub fn lookup<W: WarpEngine>(
        &self,
        warp: &mut W,
        context: v2::Context,
        site: v2::SiteId,
        descriptor: &PhysicalPtr,
        rank: usize,
    ) -> Result<RuntimeTensorMap, EngineError> {
        let _ = (warp, context, site, descriptor, rank);
        unimplemented!()
    }
}

pub fn extract_tensor_map_descriptor_registry(
    inputs: &Bound<'_, PyDict>,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
    bindings: &[&str],
    maps: &[(&str, RuntimeTensorMap)],
) -> PyResult<RuntimeTensorMapRegistry> {
    let _ = (inputs, global, allocation_ids, bindings, maps);
    unimplemented!()
}

/// A pointer per lane into runtime buffers: storage, element index of each
/// lane and pointee item size.
#[derive(Clone)]
pub struct PhysicalPtr(());

impl PhysicalPtr {
    pub fn new(storage: RuntimeBuffer, index: WarpValue<i64>, itemsize: usize) -> Self {
        let _ = (storage, index, itemsize);
        PhysicalPtr(())
    }
    pub fn buffer(&self) -> &RuntimeBuffer {
        unimplemented!()
    }
    pub fn index(&self) -> i64 {
        0
    }
    pub fn byte_offset(&self) -> usize {
        0
    }
    pub fn element_offset(&self) -> i64 {
        0
    }
    /// The pointer moved by each active lane's byte offset.
    pub fn with_byte_offset(&self, byte_offsets: &WarpValue<i64>, itemsize: usize, mask: WarpMask) -> Result<PhysicalPtr, EngineError> {
        let _ = (byte_offsets, itemsize, mask);
        unimplemented!()
    }
    /// The pointer moved by an element offset and limited to an extent, for
    /// the accesses of `access_mask` (1 read, 2 write) of the call `label`.
    #[allow(clippy::too_many_arguments)]
    pub fn with_element_offset_extent(
        &self,
        element_offsets: &WarpValue<i64>,
        extents: &WarpValue<i64>,
        itemsize: usize,
        mask: WarpMask,
        access_mask: u8,
        label: &str,
    ) -> Result<PhysicalPtr, EngineError> {
        let _ = (element_offsets, extents, itemsize, mask, access_mask, label);
        unimplemented!()
    }
    pub fn with_pointee_itemsize(&self, itemsize: usize) -> Self {
        let _ = itemsize;
        self.clone()
    }
    /// The one address the active lanes share.
    pub fn resolve_uniform(&self, ctx: &WarpContext, mask: WarpMask) -> Result<PhysicalPtr, EngineError> {
        let _ = (ctx, mask);
        unimplemented!()
    }
    pub fn generic_addresses_u64(&self, ctx: &WarpContext, mask: WarpMask) -> Result<WarpValue<u64>, EngineError> {
        let _ = (ctx, mask);
        unimplemented!()
    }
    pub fn pointer_space_for_mask(&self, mask: WarpMask) -> Result<PointerSpace, EngineError> {
        let _ = mask;
        unimplemented!()
    }
    pub fn shared_target_cta_ranks(&self, ctx: &WarpContext, mask: WarpMask) -> Result<WarpValue<u32>, EngineError> {
        let _ = (ctx, mask);
        unimplemented!()
    }
    #[allow(clippy::too_many_arguments)]
    pub fn runtime_view(
        &self,
        physical: &PhysicalMemory,
        space: PointerSpace,
        byte_offset: usize,
        byte_size: usize,
        element_size: usize,
        ctx: &WarpContext,
        mask: WarpMask,
    ) -> Result<RuntimeBuffer, EngineError> {
        let _ = (physical, space, byte_offset, byte_size, element_size, ctx, mask);
        unimplemented!()
    }
}

#[derive(Clone, Copy)]
pub struct PointerSpace(());

pub fn physical_ptr_from_shared_addresses_u32(
    candidates: &[RuntimeBuffer],
    addresses: &WarpValue<u32>,
    ctx: &WarpContext,
    mask: WarpMask,
) -> Result<PhysicalPtr, EngineError> {
    let _ = (candidates, addresses, ctx, mask);
    unimplemented!()
}

pub fn physical_ptr_from_generic_addresses_u64(
    physical: &PhysicalMemory,
    candidates: &[RuntimeBuffer],
    addresses: &WarpValue<u64>,
    ctx: &WarpContext,
    mask: WarpMask,
) -> Result<PhysicalPtr, EngineError> {
    let _ = (physical, candidates, addresses, ctx, mask);
    unimplemented!()
}

pub fn physical_ptr_from_view_addresses_u64(
    physical: &PhysicalMemory,
    candidates: &[RuntimeBuffer],
    addresses: &WarpValue<u64>,
    ctx: &WarpContext,
    mask: WarpMask,
) -> Result<PhysicalPtr, EngineError> {
    physical_ptr_from_generic_addresses_u64(physical, candidates, addresses, ctx, mask)
}

pub fn physical_ptr_byte_offset(
    pointer: &PhysicalPtr,
    byte_offsets: &WarpValue<i64>,
    itemsize: usize,
    mask: WarpMask,
) -> Result<PhysicalPtr, EngineError> {
    let _ = (pointer, byte_offsets, itemsize, mask);
    unimplemented!()
}

#[allow(clippy::too_many_arguments)]
pub fn physical_ptr_access_view(
    pointer: &PhysicalPtr,
    offset: &WarpValue<i64>,
    extent: &WarpValue<i64>,
    itemsize: usize,
    mask: WarpMask,
    access_mask: u8,
    label: &str,
) -> Result<PhysicalPtr, EngineError> {
    let _ = (pointer, offset, extent, itemsize, mask, access_mask, label);
    unimplemented!()
}

/// One register element of another thread of the warp's CTA, read as `T`.
pub fn read_frontend_register_element_at_thread<T: Copy>(
    physical: &PhysicalMemory,
    context: v2::Context,
    buffer: &RuntimeBuffer,
    warp_in_cta: usize,
    element: i64,
    lane: usize,
) -> Result<T, EngineError> {
    let _ = (physical, context, buffer, warp_in_cta, element, lane);
    unimplemented!()
}

/// Writes a register result through a pointer into registers.
pub fn write_frontend_register_result<T>(
    physical: &PhysicalMemory,
    context: v2::Context,
    destination: &PhysicalPtr,
    value: v2::R<T>,
) -> Result<(), EngineError> {
    let _ = (physical, context, destination, value);
    unimplemented!()
}

/// What a launch is asked to run: all warps or a subset.
#[derive(Clone)]
pub struct LaunchSelection(());

pub fn extract_phase_selection(
    subset: Option<&Bound<'_, PyAny>>,
    phase_index: usize,
    phase_count: usize,
    topology: LaunchTopology,
) -> PyResult<LaunchSelection> {
    let _ = (subset, phase_index, phase_count, topology);
    unimplemented!()
}

pub fn extract_selection(subset: Option<&Bound<'_, PyAny>>, topology: LaunchTopology) -> PyResult<LaunchSelection> {
    let _ = (subset, topology);
    unimplemented!()
}

pub const DEFAULT_NATIVE_LOOP_ITERATION_BUDGET: usize = 1 << 20;
pub const DEFAULT_NATIVE_LOOP_RESCHEDULE_QUANTUM: usize = 64;

#[derive(Clone)]
pub struct ExecutionPolicy(());

impl ExecutionPolicy {
    pub fn new(native_loop_iteration_budget: usize, native_loop_reschedule_quantum: usize) -> Self {
        let _ = (native_loop_iteration_budget, native_loop_reschedule_quantum);
        ExecutionPolicy(())
    }
    pub fn with_setmaxnreg_calling_initial_count(self, count: Option<u32>) -> Self {
        let _ = count;
        self
    }
    // Borrows: the run phase of every kernel derives its own policy from the
    // one policy of the run.
    pub fn with_tmem_column_capacity(&self, columns: usize) -> Self {
        let _ = columns;
        self.clone()
    }
}

pub struct ExecutionStats(());

/// What the engine hands each warp task besides its warp and memory.
#[derive(Clone)]
pub struct KernelRuntimeServices(());

pub fn run_kernel_launch_ordered<F, Fut>(
    physical: &PhysicalMemory,
    kernel_index: usize,
    selection: LaunchSelection,
    max_workers: usize,
    execution_policy: ExecutionPolicy,
    warp_task: F,
) -> Result<ExecutionStats, EngineError>
where
    F: FnMut(TalVexWarpEngine, KernelRuntimeServices) -> Fut,
    Fut: Future<Output = Result<(), EngineError>> + Send + 'static,
{
    let _ = (physical, kernel_index, selection, max_workers, execution_policy, warp_task);
    unimplemented!()
}

#[allow(clippy::too_many_arguments)]
pub fn run_synccheck_analysis_phase<F, Fut>(
    py: Python<'_>,
    phase_index: usize,
    name: &str,
    physical: PhysicalMemory,
    inputs: &Bound<'_, PyDict>,
    allocation_ids: &[AllocationId],
    selection: LaunchSelection,
    max_workers: usize,
    execution_policy: ExecutionPolicy,
    fixed_trace_eligible: bool,
    max_warp_preemptions: u64,
    max_completion_schedule_deviations: u64,
    max_schedules: u64,
    max_backtrack_nodes: u64,
    max_events_per_run: u64,
    max_total_events: u64,
    max_loop_steps: u64,
    max_wall_time_ms: u64,
    max_diagnostic_bytes: u64,
    max_polls: Option<usize>,
    max_transitions: Option<usize>,
    warp_task: F,
) -> PyResult<PyObject>
where
    F: FnMut(SyncCheckWarpEngine, PhysicalMemory, KernelRuntimeServices) -> Fut,
    Fut: Future<Output = Result<(), EngineError>> + Send + 'static,
{
    let _ = (py, phase_index, name, physical, inputs, allocation_ids, selection, max_workers, execution_policy);
    let _ = (fixed_trace_eligible, max_warp_preemptions, max_completion_schedule_deviations, max_schedules);
    let _ = (max_backtrack_nodes, max_events_per_run, max_total_events, max_loop_steps, max_wall_time_ms);
    let _ = (max_diagnostic_bytes, max_polls, max_transitions, warp_task);
    unimplemented!()
}

#[allow(clippy::too_many_arguments)]
pub fn run_racecheck_analysis_phase<F, Fut>(
    py: Python<'_>,
    phase_index: usize,
    name: &str,
    physical: PhysicalMemory,
    global_write_allocations: Vec<AllocationId>,
    selection: LaunchSelection,
    max_workers: usize,
    execution_policy: ExecutionPolicy,
    inspect_accesses: bool,
    global_memory_model: bool,
    max_polls: Option<usize>,
    max_transitions: Option<usize>,
    warp_task: F,
) -> PyResult<PyObject>
where
    F: FnMut(RaceCheckWarpEngine, PhysicalMemory, KernelRuntimeServices) -> Fut,
    Fut: Future<Output = Result<(), EngineError>> + Send + 'static,
{
    let _ = (py, phase_index, name, physical, global_write_allocations, selection, max_workers);
    let _ = (execution_policy, inspect_accesses, global_memory_model, max_polls, max_transitions, warp_task);
    unimplemented!()
}

pub fn with_complete_global_write_seed<R>(py: Python<'_>, body: impl FnOnce(bool) -> PyResult<R>) -> PyResult<R> {
    let _ = py;
    body(false)
}

pub fn prime_host_load_sample() {}

pub fn build_artifact_metadata_with_build_identity(
    py: Python<'_>,
    cache_key: &str,
    abi_version: u32,
    engine_hash: &str,
    build_identity_json: &str,
    kernel_names: &[&str],
    topologies: &[(usize, usize, usize)],
) -> PyResult<PyObject> {
    let _ = (py, cache_key, abi_version, engine_hash, build_identity_json, kernel_names, topologies);
    unimplemented!()
}

pub fn extract_allocations(inputs: &Bound<'_, PyDict>, global: &GlobalMemory, abi_version: u32) -> PyResult<Vec<AllocationId>> {
    let _ = (inputs, global, abi_version);
    unimplemented!()
}

pub struct OutputAllocations(());

pub fn extract_output_allocations(inputs: &Bound<'_, PyDict>, allocation_count: usize) -> PyResult<OutputAllocations> {
    let _ = (inputs, allocation_count);
    unimplemented!()
}

pub struct RunResultBuilder(());

impl RunResultBuilder {
    pub fn new() -> Self {
        RunResultBuilder(())
    }
    pub fn run_phase(
        &mut self,
        py: Python<'_>,
        phase_index: usize,
        name: &str,
        topology: LaunchTopology,
        run: impl FnOnce() -> Result<ExecutionStats, String>,
    ) -> PyResult<()> {
        let _ = (py, phase_index, name, topology, run);
        Ok(())
    }
    pub fn record_uninitialized_read_reviews(&mut self, phase_index: usize, name: &str, reviews: Vec<UninitializedReadReview>) {
        let _ = (phase_index, name, reviews);
    }
}

pub fn build_run_result(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    run_result: RunResultBuilder,
    global: &GlobalMemory,
    allocation_ids: &[AllocationId],
    output_allocations: &OutputAllocations,
    include_allocation_state: bool,
) -> PyResult<PyObject> {
    let _ = (py, inputs, run_result, global, allocation_ids, output_allocations, include_allocation_state);
    unimplemented!()
}

/// Element maps of mapped views in space `S`: `FrontendFnMap` computes an
/// element from its logical coordinate and lane, `FrontendTableMap` reads it
/// from a table filled per element and lane.
pub struct FrontendFnMap<S: Space>(PhantomData<S>);

impl<S: Space> FrontendFnMap<S> {
    /// A map that every lane owns.
    pub fn all_lanes<M>(mapping: M) -> Self
    where
        M: Fn(v2::LogicalCoord<'_>, v2::LaneId) -> Result<v2::ElementRef<S>, EngineError> + Send + Sync + 'static,
    {
        let _ = mapping;
        FrontendFnMap(PhantomData)
    }
    /// A map whose elements the lanes of `owners` hold.
    pub fn new<M, O>(mapping: M, owners: O) -> Self
    where
        M: Fn(v2::LogicalCoord<'_>, v2::LaneId) -> Result<v2::ElementRef<S>, EngineError> + Send + Sync + 'static,
        O: Fn(v2::LogicalCoord<'_>) -> Result<v2::LaneMask, EngineError> + Send + Sync + 'static,
    {
        let _ = (mapping, owners);
        FrontendFnMap(PhantomData)
    }
}
pub struct FrontendTableMap<S: Space>(PhantomData<S>);

impl<S: Space> FrontendTableMap<S> {
    pub const fn new() -> Self {
        FrontendTableMap(PhantomData)
    }
}
