/*
 * Supplies the Rust source of a generated pyo3 module as templates: one outer module text and
 * smaller blocks whose filled copies go inside it. Each kernel gets a prepare, a warp and an
 * execute function, and the phase blocks call these by filled-in names. In a run, control goes
 * from `run_impl` through a phase block to prepare, then to execute, which launches the warp
 * futures. The analysis blocks call prepare too, but launch an analysis warp function themselves
 * and bypass execute. Blocks use locals of the text around them, such as `global`,
 * `allocation_ids` and `subset`, so those names must change together.
 */
#include "frontend/emit/render/module_templates.h"

namespace frontend::emit::templates {

// Fills the import slot near the top of the module and has no newline at its end, since the
// placeholder's own line brings one. The `v2` import lets the map aliases say `v2::Global` without
// the crate path, and no other template here spells `talvex_engine`. Both markers must stay whole
// lines, so each literal before the last ends in a newline. Like the views below, this one has
// external linkage only because the included header declares it `extern`; a plain `const` at
// namespace scope would be internal and other units could not link to it.
const std::string_view kEngineImports =
    "// talvex-engine-imports:begin\n"
    "use talvex_engine::artifact_support::*;\n"
    "use talvex_engine::abi::v2;\n"
    "// talvex-engine-imports:end";

// The `RUST` delimiter is needed because the text contains `)"` in its range messages, which would
// end an undelimited raw string. A placeholder's closing underscores may touch more text: with
// three kernels, `__TALVEX_KERNEL_COUNT___usize` becomes `3_usize`. `run` passes no selected
// phase, while `_advance_phase` passes one and asks for allocation state. The analysis matches end
// in `unreachable!`, so they need an arm for every index below the count. Marker pairs nest, and
// the exports may name only functions left in the text. `env!` makes both artifact variables
// necessary when the module is compiled.
const std::string_view kModule = R"RUST(#![allow(warnings)]
#![feature(optimize_attribute)]

__TALVEX_ENGINE_ABI_IMPORTS__
use pyo3::exceptions::{PyRuntimeError, PyValueError};
use pyo3::prelude::*;
use pyo3::types::{PyDict, PyModule};
use std::sync::Arc;

// Each module that awaits its own split helpers declares its own wrapper,
// so that every helper future is a distinct, non-inlined type.
macro_rules! talvex_local_future {
    ($vis:vis) => {
        $vis struct TalVexModuleFuture<F>($vis F);

        impl<F: std::future::Future> std::future::Future for TalVexModuleFuture<F> {
            type Output = F::Output;

            fn poll(
                self: std::pin::Pin<&mut Self>,
                cx: &mut std::task::Context<'_>,
            ) -> std::task::Poll<Self::Output> {
                // The wrapper never moves its field once pinned.
                unsafe { self.map_unchecked_mut(|future| &mut future.0) }.poll(cx)
            }
        }
    };
}

talvex_local_future!(pub(crate));

__TALVEX_MEMORY_HELPERS__

const CACHE_KEY: &str = "__TALVEX_CACHE_KEY__";
const TALVEX_ABI_VERSION: u32 = __TALVEX_ABI_VERSION__;
const ENGINE_HASH: &str = env!("TALVEX_ARTIFACT_ENGINE_HASH");
const BUILD_IDENTITY_JSON: &str = env!("TALVEX_ARTIFACT_BUILD_IDENTITY_JSON");

type TalVexFnMap<S> = FrontendFnMap<S>;
type TalVexGlobalMap = FrontendTableMap<v2::Global>;
type TalVexSharedMap = FrontendTableMap<v2::Shared>;
type TalVexLocalMap = FrontendTableMap<v2::Local>;
type TalVexRegisterMap = FrontendTableMap<v2::Register>;
type TalVexTmemMap = FrontendTableMap<v2::Tmem>;
const TalVexGlobalMap: TalVexGlobalMap = FrontendTableMap::new();
const TalVexSharedMap: TalVexSharedMap = FrontendTableMap::new();
const TalVexLocalMap: TalVexLocalMap = FrontendTableMap::new();
const TalVexRegisterMap: TalVexRegisterMap = FrontendTableMap::new();
const TalVexTmemMap: TalVexTmemMap = FrontendTableMap::new();

__TALVEX_KERNEL_STRUCTS__



__TALVEX_KERNEL_FUNCTIONS__

#[pyfunction]
fn metadata(py: Python<'_>) -> PyResult<PyObject> {
    build_artifact_metadata_with_build_identity(
        py,
        CACHE_KEY,
        TALVEX_ABI_VERSION,
        ENGINE_HASH,
        BUILD_IDENTITY_JSON,
        &[__TALVEX_KERNEL_NAMES__],
        &[__TALVEX_TOPOLOGY_DIMENSIONS__],
    )
}

// talvex-numeric-entrypoints:begin
#[allow(clippy::too_many_arguments)]
fn run_impl(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    subset: Option<&Bound<'_, PyAny>>,
    max_workers: usize,
    native_loop_iteration_budget: Option<usize>,
    native_loop_reschedule_quantum: Option<usize>,
    selected_phase: Option<usize>,
    include_allocation_state: bool,
) -> PyResult<PyObject> {
    if max_workers == 0 {
        return Err(PyValueError::new_err("TalVex max_workers must be positive"));
    }
    let execution_policy = ExecutionPolicy::new(
        native_loop_iteration_budget.unwrap_or(DEFAULT_NATIVE_LOOP_ITERATION_BUDGET),
        native_loop_reschedule_quantum.unwrap_or(DEFAULT_NATIVE_LOOP_RESCHEDULE_QUANTUM),
    );
    if let Some(phase_index) = selected_phase {
        if phase_index >= __TALVEX_KERNEL_COUNT___usize {
            return Err(PyValueError::new_err(format!(
                "TalVex selected phase {phase_index} is outside [0, __TALVEX_KERNEL_COUNT__)"
            )));
        }
    }
    let global = GlobalMemory::new_reviewing_uninitialized_reads();
    let allocation_ids = extract_allocations(inputs, &global, TALVEX_ABI_VERSION)?;
    let output_allocations = extract_output_allocations(inputs, allocation_ids.len())?;
    let mut run_result = RunResultBuilder::new();
__TALVEX_RUN_PHASES__
    build_run_result(
        py,
        inputs,
        run_result,
        &global,
        &allocation_ids,
        &output_allocations,
        include_allocation_state,
    )
}

#[pyfunction]
#[pyo3(signature = (
    inputs,
    subset=None,
    max_workers=1,
    native_loop_iteration_budget=None,
    native_loop_reschedule_quantum=None
))]
fn run(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    subset: Option<&Bound<'_, PyAny>>,
    max_workers: usize,
    native_loop_iteration_budget: Option<usize>,
    native_loop_reschedule_quantum: Option<usize>,
) -> PyResult<PyObject> {
    run_impl(
        py,
        inputs,
        subset,
        max_workers,
        native_loop_iteration_budget,
        native_loop_reschedule_quantum,
        None,
        false,
    )
}

#[pyfunction]
#[pyo3(name = "_advance_phase", signature = (
    inputs,
    phase_index,
    subset=None,
    max_workers=1,
    native_loop_iteration_budget=None,
    native_loop_reschedule_quantum=None
))]
fn advance_phase(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    phase_index: usize,
    subset: Option<&Bound<'_, PyAny>>,
    max_workers: usize,
    native_loop_iteration_budget: Option<usize>,
    native_loop_reschedule_quantum: Option<usize>,
) -> PyResult<PyObject> {
    run_impl(
        py,
        inputs,
        subset,
        max_workers,
        native_loop_iteration_budget,
        native_loop_reschedule_quantum,
        Some(phase_index),
        true,
    )
}
// talvex-numeric-entrypoints:end

// talvex-analysis-entrypoints:begin
// talvex-synccheck-entrypoint:begin
#[pyfunction]
#[pyo3(name = "_native_synccheck_phase", signature = (
    inputs,
    phase_index,
    max_warp_preemptions,
    max_completion_schedule_deviations,
    max_schedules,
    max_backtrack_nodes,
    max_events_per_run,
    max_total_events,
    max_loop_steps,
    max_wall_time_ms,
    max_diagnostic_bytes,
    subset=None,
    max_workers=1,
    max_polls=None,
    max_transitions=None,
    native_loop_iteration_budget=None,
    native_loop_reschedule_quantum=None
))]
#[allow(clippy::too_many_arguments)]
fn native_synccheck_phase(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    phase_index: usize,
    max_warp_preemptions: u64,
    max_completion_schedule_deviations: u64,
    max_schedules: u64,
    max_backtrack_nodes: u64,
    max_events_per_run: u64,
    max_total_events: u64,
    max_loop_steps: u64,
    max_wall_time_ms: u64,
    max_diagnostic_bytes: u64,
    subset: Option<&Bound<'_, PyAny>>,
    max_workers: usize,
    max_polls: Option<usize>,
    max_transitions: Option<usize>,
    native_loop_iteration_budget: Option<usize>,
    native_loop_reschedule_quantum: Option<usize>,
) -> PyResult<PyObject> {
    if phase_index >= __TALVEX_KERNEL_COUNT___usize {
        return Err(PyValueError::new_err(format!(
            "native synccheck phase {phase_index} is outside [0, __TALVEX_KERNEL_COUNT__)"
        )));
    }
    if max_workers == 0 {
        return Err(PyValueError::new_err("native synccheck max_workers must be positive"));
    }
    let execution_policy = ExecutionPolicy::new(
        native_loop_iteration_budget.unwrap_or(DEFAULT_NATIVE_LOOP_ITERATION_BUDGET),
        native_loop_reschedule_quantum.unwrap_or(DEFAULT_NATIVE_LOOP_RESCHEDULE_QUANTUM),
    );
    let global = GlobalMemory::new_reviewing_uninitialized_reads();
    let allocation_ids = extract_allocations(inputs, &global, TALVEX_ABI_VERSION)?;
    match phase_index {
__TALVEX_NATIVE_SYNC_CHECK_PHASES__
        _ => unreachable!("phase index was validated"),
    }
}
// talvex-synccheck-entrypoint:end

// talvex-racecheck-entrypoint:begin
#[pyfunction]
#[pyo3(name = "_native_racecheck_phase", signature = (
    inputs,
    phase_index,
    subset=None,
    inspect_accesses=false,
    max_workers=1,
    max_polls=None,
    max_transitions=None,
    native_loop_iteration_budget=None,
    native_loop_reschedule_quantum=None
))]
#[allow(clippy::too_many_arguments)]
fn native_racecheck_phase(
    py: Python<'_>,
    inputs: &Bound<'_, PyDict>,
    phase_index: usize,
    subset: Option<&Bound<'_, PyAny>>,
    inspect_accesses: bool,
    max_workers: usize,
    max_polls: Option<usize>,
    max_transitions: Option<usize>,
    native_loop_iteration_budget: Option<usize>,
    native_loop_reschedule_quantum: Option<usize>,
) -> PyResult<PyObject> {
    if phase_index >= __TALVEX_KERNEL_COUNT___usize {
        return Err(PyValueError::new_err(format!(
            "native racecheck phase {phase_index} is outside [0, __TALVEX_KERNEL_COUNT__)"
        )));
    }
    if max_workers == 0 {
        return Err(PyValueError::new_err("native racecheck max_workers must be positive"));
    }
    if max_polls == Some(0) {
        return Err(PyValueError::new_err("native racecheck max_polls must be positive"));
    }
    if max_transitions == Some(0) {
        return Err(PyValueError::new_err("native racecheck max_transitions must be positive"));
    }
    let execution_policy = ExecutionPolicy::new(
        native_loop_iteration_budget.unwrap_or(DEFAULT_NATIVE_LOOP_ITERATION_BUDGET),
        native_loop_reschedule_quantum.unwrap_or(DEFAULT_NATIVE_LOOP_RESCHEDULE_QUANTUM),
    );
    let global = GlobalMemory::new_reviewing_uninitialized_reads();
    let allocation_ids = extract_allocations(inputs, &global, TALVEX_ABI_VERSION)?;
    with_complete_global_write_seed(py, |full_global_write_seed| {
        match phase_index {
__TALVEX_NATIVE_RACE_CHECK_PHASES__
            _ => unreachable!("phase index was validated"),
        }
    })
}
// talvex-racecheck-entrypoint:end
// talvex-analysis-entrypoints:end

#[pymodule]
fn __TALVEX_MODULE__(module: &Bound<'_, PyModule>) -> PyResult<()> {
    prime_host_load_sample();
__TALVEX_EXPORTS__
    Ok(())
}
)RUST";

// One block per kernel, placed in sequence in `run_impl`. Selecting a phase also runs all before
// it: with three kernels and `Some(1)`, blocks 0 and 1 run and block 2 is skipped. `None` needs
// its own test because Rust orders it below every `Some`, so the comparison alone would run
// nothing. The launch closure clones `physical`, since the original is still needed to take the
// read reviews afterwards; a failed launch returns through `?` before they are recorded. The tmem
// capacity is set on a shadowing policy, so it ends with the block. `__TALVEX_NAME__` stands
// unquoted, so its fill must be a complete expression.
const std::string_view kRunPhase = R"RUST(    if selected_phase.is_none() || selected_phase >= Some(__TALVEX_INDEX___usize) {
        let topology = LaunchTopology::new(
            __TALVEX_CLUSTERS__,
            __TALVEX_CTAS_PER_CLUSTER__,
            __TALVEX_WARPS_PER_CTA__,
        )
        .map_err(|error| PyValueError::new_err(error.to_string()))?;
        let physical = PhysicalMemory::with_global(topology, global.clone());
        let selection = extract_phase_selection(
            subset,
            __TALVEX_INDEX___usize,
            __TALVEX_KERNEL_COUNT___usize,
            topology,
        )?;
        let buffers = __TALVEX_PREPARE_FUNCTION__(
            inputs,
            &physical,
            &allocation_ids,
            topology,
        )?;
        let execution_policy = execution_policy.with_tmem_column_capacity(
            __TALVEX_TMEM_COLUMNS__,
        );
        run_result.run_phase(
            py,
            __TALVEX_INDEX___usize,
            __TALVEX_NAME__,
            topology,
            || {
                __TALVEX_EXECUTE_FUNCTION__(
                    physical.clone(),
                    buffers.clone(),
                    selection.clone(),
                    max_workers,
                    execution_policy.clone(),
                )
            },
        )?;
        run_result.record_uninitialized_read_reviews(
            __TALVEX_INDEX___usize,
            __TALVEX_NAME__,
            physical.take_uninitialized_read_reviews(),
        );
    })RUST";

// A match arm for one kernel, whose value is the result of the entry point. Only the chosen phase
// runs, starting from `inputs`, so anything an earlier phase would have written must already be in
// them. Execute is bypassed here, so the arm sets the setmaxnreg count itself, along with the tmem
// capacity. Buffers must be prepared and the cluster setup done before the call, because
// `physical` is moved into it; the closure's `physical` is a separate one handed in by the
// analysis. The select fragment comes before the warp call, while `warp` is still available and
// before `buffers` is cloned.
const std::string_view kSynccheckPhase = R"RUST(        __TALVEX_INDEX___usize => {
            let topology = LaunchTopology::new(
                __TALVEX_CLUSTERS__,
                __TALVEX_CTAS_PER_CLUSTER__,
                __TALVEX_WARPS_PER_CTA__,
            )
            .map_err(|error| PyValueError::new_err(error.to_string()))?;
            let physical = PhysicalMemory::with_global(topology, global.clone());
            let selection = extract_selection(subset, topology)?;
            let fixed_trace_eligible = __TALVEX_FIXED_TRACE__;
            let buffers = __TALVEX_PREPARE_FUNCTION__(
                inputs,
                &physical,
                &allocation_ids,
                topology,
            )?;
            let execution_policy = execution_policy
                .with_setmaxnreg_calling_initial_count(__TALVEX_SETMAXNREG_POLICY__)
                .with_tmem_column_capacity(__TALVEX_TMEM_COLUMNS__);
            __TALVEX_CLUSTER_BUFFERS_SETUP__
            run_synccheck_analysis_phase(
                py,
                __TALVEX_INDEX___usize,
                __TALVEX_NAME__,
                physical,
                inputs,
                &allocation_ids,
                selection,
                max_workers,
                execution_policy,
                fixed_trace_eligible,
                max_warp_preemptions,
                max_completion_schedule_deviations,
                max_schedules,
                max_backtrack_nodes,
                max_events_per_run,
                max_total_events,
                max_loop_steps,
                max_wall_time_ms,
                max_diagnostic_bytes,
                max_polls,
                max_transitions,
                |warp, physical, services| {
                    __TALVEX_CLUSTER_BUFFERS_SELECT__
                    TalVexModuleFuture(__TALVEX_ANALYSIS_WARP_FUNCTION__(
                        warp,
                        physical,
                        Arc::clone(&buffers),
                        services,
                    ))
                },
            )
        })RUST";

// Indented one level deeper than the synccheck arm because its match sits inside the
// `with_complete_global_write_seed` closure; a `?` here therefore leaves that closure first. The
// kernel's own write seed is evaluated even when `full_global_write_seed` is set, and is then
// replaced by every allocation id. With ids for three allocations and a kernel seed naming one,
// the flag decides whether three or one are passed on. Both branches must have the same type, so
// the seed's fill has to yield a vector of allocation ids, as `to_vec()` does. Policy, cluster
// setup and warp launch follow the order of the synccheck arm.
const std::string_view kRacecheckPhase = R"RUST(            __TALVEX_INDEX___usize => {
                let topology = LaunchTopology::new(
                    __TALVEX_CLUSTERS__,
                    __TALVEX_CTAS_PER_CLUSTER__,
                    __TALVEX_WARPS_PER_CTA__,
                )
                .map_err(|error| PyValueError::new_err(error.to_string()))?;
                let physical = PhysicalMemory::with_global(topology, global.clone());
                let selection = extract_selection(subset, topology)?;
                let buffers = __TALVEX_PREPARE_FUNCTION__(
                    inputs,
                    &physical,
                    &allocation_ids,
                    topology,
                )?;
                let execution_policy = execution_policy
                    .with_setmaxnreg_calling_initial_count(__TALVEX_SETMAXNREG_POLICY__)
                    .with_tmem_column_capacity(__TALVEX_TMEM_COLUMNS__);
                __TALVEX_CLUSTER_BUFFERS_SETUP__
                let global_write_allocations = __TALVEX_RACECHECK_WRITE_SEED__;
                let global_write_allocations = if full_global_write_seed {
                    allocation_ids.to_vec()
                } else {
                    global_write_allocations
                };
                run_racecheck_analysis_phase(
                    py,
                    __TALVEX_INDEX___usize,
                    __TALVEX_NAME__,
                    physical,
                    global_write_allocations,
                    selection,
                    max_workers,
                    execution_policy,
                    inspect_accesses,
                    __TALVEX_GLOBAL_MEMORY_MODEL__,
                    max_polls,
                    max_transitions,
                    |warp, physical, services| {
                        __TALVEX_CLUSTER_BUFFERS_SELECT__
                        TalVexModuleFuture(__TALVEX_ANALYSIS_WARP_FUNCTION__(
                            warp,
                            physical,
                            Arc::clone(&buffers),
                            services,
                        ))
                    },
                )
            })RUST";

// The first two placeholders touch, four underscores in a row, and nothing separates them from the
// attribute, so the separator's fill must bring any line break needed after the helpers; with both
// empty the text starts at `#[inline(never)]`. Read-only proxy tracking is turned off before the
// setup lines and gets the kernel's own value only after them, so setup runs untracked. A setup
// line that fails with `?` returns before the second call. Setup must define whatever the
// initializers name. For index 0 the struct is `Kernel0Buffers`, which has to match the name in
// the kernel structs; the `Arc` lets many warps share it.
const std::string_view kPrepareFunction = R"RUST(__TALVEX_SPLIT_HELPERS____TALVEX_SPLIT_SEPARATOR__#[inline(never)]
fn __TALVEX_PREPARE_FUNCTION__(
    inputs: &Bound<'_, PyDict>,
    physical: &PhysicalMemory,
    allocation_ids: &[AllocationId],
    topology: LaunchTopology,
) -> PyResult<Arc<Kernel__TALVEX_INDEX__Buffers>> {
    physical.global().set_readonly_proxy_tracking(false)
        .map_err(|error| PyRuntimeError::new_err(error.to_string()))?;
__TALVEX_SETUP__
    physical.global().set_readonly_proxy_tracking(__TALVEX_READONLY_PROXY__)
        .map_err(|error| PyRuntimeError::new_err(error.to_string()))?;
    Ok(Arc::new(Kernel__TALVEX_INDEX__Buffers { __TALVEX_INITIALIZERS__ }))
})RUST";

// The future takes ownership of the warp, then shadows `warp` with a mutable borrow of it, so the
// engine lives as long as the future and body lines can use `warp` as a reference across awaits.
// `ctx` is made from that reference, so these three lines must keep their order ahead of the body.
// The body may also use `physical`, `buffers` and `services`, and can leave early with `?` or
// `return`; reaching its end gives `Ok(())`. The optimization placeholder has a line to itself
// between the attribute and `async fn`, so an empty fill still compiles.
const std::string_view kWarpFunction = R"RUST(#[inline(never)]
__TALVEX_WARP_OPTIMIZATION__
async fn __TALVEX_WARP_FUNCTION__(
    warp: __TALVEX_WARP_ENGINE_TYPE__,
    physical: PhysicalMemory,
    buffers: Arc<Kernel__TALVEX_INDEX__Buffers>,
    services: KernelRuntimeServices,
) -> Result<(), EngineError> {
    let mut warp_engine = warp;
    let warp = &mut warp_engine;
    let mut ctx = artifact_warp_context(warp);
__TALVEX_BODY__
    Ok(())
})RUST";

// Called from the run block, which has already set the tmem capacity; the setmaxnreg count is
// added here. `topology` is read back from `physical` so that the cluster setup fragment finds the
// same local names as in the analysis arms. Setup stands outside the closure and runs once per
// launch, whereas the select fragment runs each time the closure makes a warp future. Each future
// owns its arguments, hence the clones of `physical` and `buffers`; the captured originals stay
// for the next warp. Engine errors become strings to fit the declared return type.
const std::string_view kExecuteFunction = R"RUST(fn __TALVEX_EXECUTE_FUNCTION__(
    physical: PhysicalMemory,
    buffers: Arc<Kernel__TALVEX_INDEX__Buffers>,
    selection: LaunchSelection,
    max_workers: usize,
    execution_policy: ExecutionPolicy,
) -> Result<ExecutionStats, String> {
    let topology = physical.topology();
    let execution_policy =
        execution_policy.with_setmaxnreg_calling_initial_count(__TALVEX_SETMAXNREG_POLICY__);
    __TALVEX_CLUSTER_BUFFERS_SETUP__
    run_kernel_launch_ordered(
        &physical,
        __TALVEX_INDEX___usize,
        selection,
        max_workers,
        execution_policy,
        |warp, services| {
            __TALVEX_CLUSTER_BUFFERS_SELECT__
            TalVexModuleFuture(__TALVEX_WARP_FUNCTION__(
                warp,
                physical.clone(),
                buffers.clone(),
                services,
            ))
        },
    )
    .map_err(|error| error.to_string())
})RUST";

}  // namespace frontend::emit::templates
