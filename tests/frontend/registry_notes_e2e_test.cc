// The notes of the operation registry whose wording is fixed (empty notes
// included), read from the registry report as a host reads it: a note that
// changes, or a row that loses its note or gains one, fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontend_host.h"
#include "talvex_testhost/build.h"
#include "talvex_testhost/testhost.h"

namespace registry_notes_e2e_test {
namespace {

using ffi_host::Any;
namespace build = testhost::build;

// A row listed with this constant is still checked: its note must be exactly the empty string.
// That differs from leaving the operation out of the table, where its wording is not compared. 87
// rows use it, so text placed here would change the expectation of all of them.
constexpr std::string_view kEmpty = "";
// The fixed mask has 32 bits set, one for each lane of a warp, so the first lane is the elected
// one. kWarpElect words the PTX form differently, with a mask known at run time and the first
// participating lane, so the two texts cannot be merged.
constexpr std::string_view kCudaElect = "validates the fixed 0xffffffff membermask participation contract, then selects the first lane as the deterministic representative";
constexpr std::string_view kMovSreg = "logical launch registers are modeled; physical SM ID, hardware clock, and grid-launch tokens use zero";
// Shared by 11 rows in three places of the table: the clock and profiling calls, the approximate
// division fdividef, and nano_sleep with printf. The text names these uses together, so each row
// also carries the parts that concern the others.
constexpr std::string_view kRepresentative = "TalVex preserves logical values/readiness but uses deterministic representatives for hardware timing, approximate division, profiling annotations, and output";
// Covers the plain atom, its bit-bucket form and red. The more specific atomic families below have
// constants of their own, so an edit here does not reach them.
constexpr std::string_view kAtomGeneric = "generic addresses select global/shared memory per issuing lane; same-space masks reuse the original atomic updates, scopes and release/acquire witnesses without introducing cross-lane ordering";
// Four rows share this text: compare-and-swap and exchange, each with its bit-bucket form. Here a
// b128 operand is one 16-byte update, unlike the vector adds of kCudaAtomicAdd, which update one
// component at a time.
constexpr std::string_view kAtomWhole = "CAS b16/b32/b64/b128 and exchange b32/b64/b128 use whole-value atomic updates; b128 reuses the existing 16-byte carrier, alignment checks and CAS executor; compatible signed/unsigned and floating-point bit-register destinations retain the exact returned bits, including raw b16 half/bfloat16 results; instruction predicates gate both memory effects and destination writes; preserve_dst follows TVM's read-write carrier restrictions; generic addresses select global/shared memory per issuing lane while preserving the shared atomic lifecycle and scoped ordering";
// Used by atom_half and its bit-bucket form. The row red_half is not part of this group: it is
// listed with an empty note, although red_vec_half does carry the vector text below.
constexpr std::string_view kAtomHalf = "noftz add on scalar f16/bf16 and packed f16x2/bf16x2; raw register bits are preserved on the returned old value; instruction predicates gate both memory effects and destination writes; scalar half min/max are outside the current TVM table";
constexpr std::string_view kAtomVecHalf = "noftz add/min/max: f16/bf16 v2/v4/v8 and f16x2/bf16x2 v2/v4 reuse per-half atomic updates and global ordering; old-value bits are preserved; instruction predicates are sampled once before destination writes; scalar half min/max and bf16 atom bit buckets remain outside the current TVM table";
// Six rows, scalar and vector, with atom, bit-bucket and red forms of both. The suffix matters
// when choosing a constant: atom_vec_f32, its bit-bucket form and red_vec_f32, without noftz in
// their names, are expected to have empty notes.
constexpr std::string_view kAtomF32Noftz = "round-to-nearest-even add.f32 preserving subnormal inputs/results; scalar global/shared and global v2/v4 forms reuse existing atomic ordering and per-element footprints; instruction predicates gate memory effects and result writes";
// One read-modify-write per component means that a float4 add is four separate atomic updates.
// Another thread may therefore see or change one component between two of them, though each
// component by itself stays atomic.
constexpr std::string_view kCudaAtomicAdd = "CUDA scalar, half2, bfloat162, float2, and float4 overloads are modeled; vector adds perform one atomic RMW per component, and float2/float4 require global memory";
// Both conditions in the text have to hold. Four 32-bit elements meet them (4 x 32 = 128 bits,
// each element a whole number of bytes). Thirty-two 4-bit elements also add up to 128 bits but
// fail, because a 4-bit element has no byte address.
constexpr std::string_view kCudaAtomicCas = "CUDA scalar overloads and the 128-bit template are modeled with whole-value bitwise compare/replace. The ordinary packed vector ABI requires byte-addressable elements and 128 total bits; bool vectors have widened/non-vector CUDA types with no matching CAS, and float4/float6 element vectors are outside that ABI (VURa CUDA codegen rejects these families rather than producing a valid 16-byte CAS type)";
// Shared by the CTA and the cluster form. The two predicates differ in how much they look at: for
// a 64-byte copy, per_element::ff checks 64 bytes, while per_16bytes samples one element in each
// of four 16-byte chunks. A match that lies elsewhere in a chunk is therefore reported by the
// first and not by the second.
constexpr std::string_view kBulkReport = "validity inspection ORs the primary-phase report predicate on each completion target and requires layout::v1; per_element::ff checks every copied byte, while per_16bytes samples the lowest-addressed copied element in each source chunk; tile and gather4 inspect source bytes before conversion; OOB fill and padding do not report; non-tensor copies retain weak or relaxed.scope.b128 qualifiers through the ordinary copy and report completion path, including each selected multicast target";
// Five rows use this one text, for the classic and the bulk groups alike. The clause on wait_all
// thus also appears in the notes of the commit and wait rows, and the clause on bulk reads in
// those of the classic rows.
constexpr std::string_view kAsyncGroup = "instruction predicates select per-thread commit/wait boundaries; wait_all's implicit commit uses the same mask; bulk read waits complete source reads without publishing destination writes";
constexpr std::string_view kStAsync = "mapped shared::cluster complete_tx::bytes stores of 4/8/16 bytes; payload footprints and barrier completion use the actual byte count; instruction predicates gate address/data reads, issue and completion together";
// Shared by st_async_release and red_async_release. The two rows without release in their names,
// st_async and st_async_vec, have kStAsync, and red_async has kRedAsync, so the suffix decides
// which wording is expected.
constexpr std::string_view kAsyncRelease = "global scalar release.gpu/sys stores (8/16/32/64-bit) and add reductions (32/64-bit); per-lane deferred completion publishes only pre-issue work and is independent of cp.async/bulk waits; MMIO.sys retains memory semantics but does not simulate external device behavior";
constexpr std::string_view kRedAsync = "shared reductions reuse scalar atomic arithmetic and mbarrier byte completion; bulk issues retain each thread's source/destination, byte count and barrier; Racecheck observes per-element completion-time atomic RMWs";
// Covers the ca and cg families in three forms each. As an example, a 16-byte copy with a source
// size of 4 reads 4 bytes and writes those 4 followed by 12 zero bytes. The ignore-source form
// reads nothing and writes 16 zero bytes. The destination width is the same in both.
constexpr std::string_view kCpAsync = "classic asynchronous global-to-shared byte copies use the existing per-lane group lifecycle; source-size forms read exactly the requested prefix and zero-fill the full destination width; ignore-source forms retain a full asynchronous zero write with no source read; instruction predicates gate all operands and effects; cache modifiers are hints only";
constexpr std::string_view kStmatrix = "shared m8n8.b16 and m16n8.trans.b8 stores with table-defined b32 carriers; generic and shared address spellings resolve to the same physical shared storage; instruction predicates gate address/data reads and writes while retaining memory-space and full-warp participation checks";
// Shared across two name spaces, by vura.cuda.thread_fence and vura.ptx.fence. The clause on
// instruction predicates speaks of PTX but is expected on the CUDA row as well. The proxy and
// mbarrier-init fences have separate texts, which begin or read much alike but are compared on
// their own.
constexpr std::string_view kFence = "operation has no numerical payload; native Racecheck consumes its typed order and scope for scoped-global happens-before analysis; PTX instruction predicates restrict publication/acquisition to issuing lanes, and acquire/release fence halves are not strengthened to acq_rel";
// The eight rows are the product of bar or barrier, popc or pred, and with or without a count (2 x
// 2 x 2). The pred rows stand for both the and and the or reduction named in the text. The barrier
// rows that do not reduce, such as bar_sync and barrier_arrive, have empty notes.
constexpr std::string_view kBarrierReduce = "popc/and/or reductions over the named barrier's actual participants, including counted non-contiguous warp sets; ID/generation owns rendezvous and memory ordering; converged full-warps and uint32 destinations only; warp-converged instruction predicates gate operand evaluation, arrival and destination writeback using one snapshot mask";
constexpr std::string_view kFenceProxy = "operation has no numerical payload; native Racecheck consumes its typed proxy boundary for supported async-memory handoffs, restricted to instruction-predicated lanes";
constexpr std::string_view kFenceMbarrierInit = "instruction predicates gate the explicit init-release boundary; mbarrier uses are validated against the initialization happens-before relation, which may instead be established by CTA synchronization";
// Used with and without the hint in the operation name, so both spellings must report the same
// ordering rules. On completion with a report of zero, v1 advances just the conditional phase,
// whereas v0 advances both.
constexpr std::string_view kTryWaitParity = "primary/conditional phases retain acquire versus relaxed ordering; conditional phases advance on report-zero primary completion (v0 advances both); relaxed success transfers TCGEN execution frontiers, not ordinary memory; try_wait uses a permitted non-suspending representative";
// Put as numbers, 511 is the largest value of nine bits, and a 20-bit field reaches 1,048,575. An
// arrival count of 600 is thus over the v1 limit and within the v0 one. Init, inval and
// check_layout share the text.
constexpr std::string_view kMbarrierLayout = "v1 enforces the 511-arrival limit and v0 preserves the 20-bit limit";
constexpr std::string_view kSetMaxNReg = "no numerical payload; native runtime checks full-WG agreement, count/direction/sequence, intervening WG sync, and the CTA register pool. Non-calling WGs retain the exact topology-default budget charge";
constexpr std::string_view kGridDep = "no numerical payload or early-launch timing: artifact phases execute sequentially and external prerequisites are satisfied at the host boundary; repeated waits do not consume launch hints or synchronize threads within the current grid; instruction predicates gate issuing lanes";
// The multicast qualifier changes who is written to: with it, all CTAs of the cluster receive the
// response and the completion, and without it just the issuing one. Two lanes that issue the
// operation claim two different pending clusters, since claims go through one task counter.
constexpr std::string_view kTryCancel = "TalVex uses its deterministic logical launch scheduler, not hardware scheduling timing, while preserving the response and mbarrier protocol; instruction predicates gate operand reads, cancellation requests and completion effects; the multicast qualifier selects all cluster CTAs, otherwise only the issuing CTA is written and completed; each issuing lane claims one distinct pending logical cluster through the existing task counter and owns its response address and completion";
// Thirteen one-line bit and integer instructions use this text. Shifts, bit-field access,
// permutes, find-nth-set and selection need further rules on their operands and so have constants
// of their own below.
constexpr std::string_view kBitCarrier = "table register types and bit carriers share instruction-predicated reads/writeback; preserved predicate outputs retain Boolean truth; unspecified inactive outputs use a zero representative";
constexpr std::string_view kBitField = "PTX low-eight-bit position/length semantics and instruction predicates; B200 GPU controls agree in the stated 0..255 operand domain, but 64-bit forms disagree above that domain with both ptxas 13.2 and 13.4; wide-control GPU parity remains unresolved";
// A worked case of the clamp: a 32-bit shift by 40 behaves as a shift by 32. SHL and an unsigned
// SHR then give 0, while a signed SHR of a negative value gives all ones, because it alone fills
// with the sign.
constexpr std::string_view kShift = "SHL b16/b32/b64 and all table signed/unsigned/bit-size SHR use the shared carrier and predicate paths; shift counts clamp to the instruction width; only signed SHR sign-fills; preserved half/BF16 destinations have the existing TVM compilation boundary, with raw-storage GPU controls";
// A specialized mode looks at the two lowest bits of the selector, so a selector of 6 (binary 110)
// acts as 2. The generic mode does not reduce the selector in this way.
constexpr std::string_view kPermute = "all seven table modes and bit carriers use the shared predicate path; specialized selectors use c[1:0]; only the generic form replicates signs";
constexpr std::string_view kFindNthSet = "bit carriers use the shared predicate path and bases are checked on issuing lanes only; the ISA-defined FNS INT32_MIN offset result disagrees with current B200/NVRTC execution and remains a failing GPU diagnostic";
// Two predicates are involved and must not be confused: one picks which input is copied, the other
// decides whether the lane issues at all. A lane that does issue evaluates both inputs, including
// the one that is not picked.
constexpr std::string_view kSelect = "selection preserves payload bits or opaque pointer identity without observing an address; literal uint64 zero may select the existing null pointer without an address binding; both inputs are evaluated on issuing lanes; instruction predication is independent of the selection predicate; TVM cannot compile preserved half/BF16 destination carriers, so GPU controls bind their raw 16-bit storage";
// The general wording for predicated register instructions, used by 29 rows: logic, comparison,
// integer arithmetic, testp, slct and spdecompress. The mask is taken once, so a destination that
// is also a source cannot alter which lanes write. kSpcompress repeats this text word for word at
// its start, and a change here has to be made there too.
constexpr std::string_view kPredicated = "instruction predicates gate source evaluation and all destinations with one snapshotted mask; preserve_dst retains inactive data and Boolean truth for predicate outputs, otherwise inactive results use a zero representative";
constexpr std::string_view kMinMax = "table min/max variants: integer and packed-16 selection/relu, FP32 two/three-source selection, scalar/packed half and FP64; legal abs, FTZ, NaN and xorsign.abs modifiers; unspecified NaN payloads use deterministic representatives; instruction predication supported";
// With 38 rows this is the most shared text of the table. The pack conversions do not use it: they
// have kCvtPack, which adds the exact b32 carrier of the C operand and leaves out rounding modes
// and scaling.
constexpr std::string_view kCvt = "scalar/packed conversions with table-valid carriers, rounding, saturation, FTZ, PZO, stochastic rounding and F6 scaling; FP64-to-half rounds directly from FP64; instruction predicates and preserve_dst are supported; unmodeled numerical variants remain rejected";
constexpr std::string_view kCvtPack = "saturating signed/unsigned 2/4/8/16-bit packing with exact b32 C carrier bits; instruction predicates gate operand reads and destination writes; preserve_dst retains inactive values using the same snapshotted predicate";
// Eleven PTX warp collectives carry this text. The CUDA-named shuffles, votes and active-mask
// calls at the top of the table have empty notes, so a similar name does not imply the same
// expectation. kWarpElect and kWarpReduxF32 both begin with a full copy of this string, so a
// rewording has to be applied in three places.
constexpr std::string_view kWarp = "instruction predicates gate operand reads, participation and all outputs with one snapshotted mask; preserve_dst retains inactive data and Boolean truth for predicate outputs, otherwise inactive results use a zero representative; membermask contracts and movmatrix full-warp participation remain enforced";
// The kWarp text followed by the rule for electing a lane. With a member mask of 0xC, for
// instance, lanes 2 and 3 take part, and lane 2 is the representative if both issue.
constexpr std::string_view kWarpElect = "instruction predicates gate operand reads, participation and all outputs with one snapshotted mask; preserve_dst retains inactive data and Boolean truth for predicate outputs, otherwise inactive results use a zero representative; membermask contracts and movmatrix full-warp participation remain enforced; validates the runtime membermask participation contract, then selects the first participating lane as the deterministic representative";
// The kWarp text followed by the floating-point rules. It belongs to redux_sync_f32 alone;
// redux_sync and redux_sync_bitwise stay with plain kWarp. The order of the steps counts: abs is
// applied to the inputs first, so the minimum of -3 and 2 becomes 2 with abs, and is -3 without.
constexpr std::string_view kWarpReduxF32 = "instruction predicates gate operand reads, participation and all outputs with one snapshotted mask; preserve_dst retains inactive data and Boolean truth for predicate outputs, otherwise inactive results use a zero representative; membermask contracts and movmatrix full-warp participation remain enforced; min/max apply optional abs to each participating input before reduction; NaN propagation, signed-zero ordering and subnormals reuse scalar F32 semantics; all-NaN results are canonical even with one participant";
// The kPredicated text followed by the selection rules. In 2:4 selection two of four candidates
// are kept. When the candidates at index 1 and index 2 tie for the last place, index 1 is taken,
// which keeps the result repeatable. The reverse operation, spdecompress, carries plain
// kPredicated.
constexpr std::string_view kSpcompress = "instruction predicates gate source evaluation and all destinations with one snapshotted mask; preserve_dst retains inactive data and Boolean truth for predicate outputs, otherwise inactive results use a zero representative; 2:4 selection preserves NaN payloads and source-order metadata; tied candidates use a deterministic lower-index choice; fused TMEM forms retain the load's footprint, validity, and wait lifecycle";
constexpr std::string_view kCudaHelper = "only reviewed CUDA helper bodies are modeled; opaque CUDA helper bodies are rejected";
// Written for three queries at once, so the clause on the fourth component of the v4 form is
// expected on the other two rows as well. With y and z fixed at 0, the x coordinate alone tells
// one launched cluster from another.
constexpr std::string_view kClc = "reuses the linear logical CLC launch domain (x=first CTA, y=z=0); instruction predicates gate response reads and all outputs with one snapshot; coordinate outputs retain inactive bits through the table's read-write contract, and preserved predicate outputs retain Boolean truth; table-defined b32/b128 carriers reuse existing bit conversions; the v4 unspecified fourth component must be sunk";
// The rule about a snapshot of the operands matters when D names the same register as an input:
// all reads must see the values from before the write. kMatrixF64 and kMatrixSparse both end with
// a full copy of this string and have to be changed along with it.
constexpr std::string_view kMatrix = "register operands are snapshotted before D writes; full-warp predicates execute or skip all reads, partial-warp issue is invalid; preserve_dst keeps inactive bits, otherwise unspecified inactive outputs use zero";
// The rule for directed rounding first, then the kMatrix text. For a positive exact value and rz,
// a nearest result that lies above the exact one moves down by one ULP, and a result at or below
// it stays. One step is enough because the nearest result is already one of the two neighbours of
// the exact value.
constexpr std::string_view kMatrixF64 = "m8n8k4 and m16n8k4/k8/k16 retain the existing increasing-K FMA chain; rn/default uses the original numerical path; rz/rm/rp compare each nearest binary64 FMA against an exact fixed-word dyadic result and adjust by at most one ULP, including subnormals, finite overflow and signed-zero cancellation; rounding is a static variant and does not change thread-local floating-point state; register operands are snapshotted before D writes; full-warp predicates execute or skip all reads, partial-warp issue is invalid; preserve_dst keeps inactive bits, otherwise unspecified inactive outputs use zero";
// The metadata rules first, then the kMatrix text. For one pair of kept positions, (1, 3) is
// accepted in both modes, (3, 1) just without ordered_metadata, and (2, 2) in neither, since it
// repeats an index. Seven rows share the text, among them the F16 and integer accumulator forms.
constexpr std::string_view kMatrixSparse = "separate D/C groups support overlapping fragments and F32/packed-F16/S32 accumulators; metadata reads use the selected lanes only; ordered_metadata requires increasing indices, ordinary mma.sp permits descending pairs but not repeated indices; register operands are snapshotted before D writes; full-warp predicates execute or skip all reads, partial-warp issue is invalid; preserve_dst keeps inactive bits, otherwise unspecified inactive outputs use zero";
// Used by 21 rows: the PTX wgmma operations and two CUDA-named helpers, the matrix descriptor and
// the no-op barrier. The helpers are listed here and not with the other vura.cuda rows.
constexpr std::string_view kWgmma = "WGMMA is not supported by the SM100 TalVex target";
// Used by 24 rows: the fabric and multimem operations and fence_proxy_fabric. That last one is
// easy to place wrongly, as plain fence_proxy has a note of its own, kFenceProxy.
constexpr std::string_view kUnreviewed = "target-table PTX operation has no reviewed TalVex semantics";

// Holds two views that own nothing. The entries below are built from string literals, which live
// as long as the program, so the views stay valid in the table and in the set of names the test
// collects.
struct NoteCase {
  // Must equal the ir_name of a report row exactly, prefix included: vura.cuda.elect_sync and
  // vura.ptx.elect_sync are different rows with different notes.
  std::string_view op;
  // Compared in full with the row's reason, so a changed space, semicolon or letter case is enough
  // to fail.
  std::string_view note;
};

// The order of the entries has no effect, as each one is looked up by name; the groups are for the
// reader. An operation may be listed once. Adding or removing an entry also means changing the
// expected 328 at the end of the test, and the 612 there changes when the registry itself gains or
// loses an operation.
constexpr NoteCase kNotes[] = {
    // Pure intrinsics: shuffles, votes, special registers, timers, markers, reductions,
    // addresses, bit counts, math and float conversions.
    {"vura.cuda.__shfl_sync", kEmpty},
    {"vura.cuda.__shfl_down_sync", kEmpty},
    {"vura.cuda.__shfl_up_sync", kEmpty},
    {"vura.cuda.__shfl_xor_sync", kEmpty},
    {"vura.tvm_warp_shuffle", kEmpty},
    {"vura.tvm_warp_shuffle_down", kEmpty},
    {"vura.tvm_warp_shuffle_up", kEmpty},
    {"vura.tvm_warp_shuffle_xor", kEmpty},
    {"vura.cuda.__activemask", kEmpty},
    {"vura.tvm_warp_activemask", kEmpty},
    {"vura.cuda.any_sync", kEmpty},
    {"vura.cuda.ballot_sync", kEmpty},
    {"vura.cuda.syncthreads_and", kEmpty},
    {"vura.cuda.syncthreads_or", kEmpty},
    {"vura.cuda.elect_sync", kCudaElect},
    {"vura.cuda.mov_sreg", kMovSreg},
    {"vura.cuda.clock64", kRepresentative},
    {"vura.cuda.quov_mark", kRepresentative},
    {"vura.cuda.quov_official_event", kRepresentative},
    {"vura.cuda.quov_range_end", kRepresentative},
    {"vura.cuda.quov_range_pop", kRepresentative},
    {"vura.cuda.quov_range_push", kRepresentative},
    {"vura.cuda.quov_range_start", kRepresentative},
    {"vura.cuda.quov_sentinel_token", kRepresentative},
    {"vura.cuda.thread_rank", kEmpty},
    {"vura.timer_init_cuda", kEmpty},
    {"vura.timer_start_cuda", kEmpty},
    {"vura.timer_end_cuda", kEmpty},
    {"vura.timer_finalize_cuda", kEmpty},
    {"vura.cuda.reduce_add_sync_u32", kEmpty},
    {"vura.cuda.reduce_min_sync_u32", kEmpty},
    {"vura.cuda.warp_reduce", kEmpty},
    {"vura.cuda.cta_reduce", kEmpty},
    {"vura.address_of", kEmpty},
    {"vura.cuda.smem_addr_from_uint64", kEmpty},
    {"vura.cuda.sm100_2sm_leader_smem_addr", kEmpty},
    {"vura.cuda.get_tmem_addr", kEmpty},
    {"vura.isnullptr", kEmpty},
    {"vura.popcount", kEmpty},
    {"vura.cuda.ffs_u32", kEmpty},
    {"prim.if_then_else", kEmpty},
    {"vura.exp", kEmpty},
    {"vura.log", kEmpty},
    {"vura.log1p", kEmpty},
    {"prim.log2", kEmpty},
    {"vura.fabs", kEmpty},
    {"vura.rsqrt", kEmpty},
    {"vura.sigmoid", kEmpty},
    {"vura.fma", kEmpty},
    {"vura.cuda.fadd2_rn", kEmpty},
    {"vura.cuda.fmul2_rn", kEmpty},
    {"vura.cuda.hmax2", kEmpty},
    {"vura.cuda.hmin2", kEmpty},
    {"vura.cuda.fdividef", kRepresentative},
    {"vura.cuda.bfloat1622float2", kEmpty},
    {"vura.cuda.bfloat162float", kEmpty},
    {"vura.cuda.float22bfloat162_rn", kEmpty},
    {"vura.cuda.float22bfloat162_rn_from_float2", kEmpty},
    {"vura.cuda.float2_x", kEmpty},
    {"vura.cuda.float2_y", kEmpty},
    {"vura.cuda.float_as_uint", kEmpty},
    {"vura.cuda.uint_as_float", kEmpty},
    {"vura.cuda.half2float", kEmpty},
    {"vura.cuda.make_float2", kEmpty},
    {"vura.cuda.fp8x4_e4m3_from_float4", kEmpty},
    // Memory: atomics, bulk and asynchronous copies, stmatrix, access pointers, cached loads,
    // legacy memory calls; synchronisation: barriers, fences, mbarriers, register-count and
    // launch control.
    {"vura.ptx.atom", kAtomGeneric},
    {"vura.ptx.atom_bitbucket", kAtomGeneric},
    {"vura.ptx.red", kAtomGeneric},
    {"vura.ptx.atom_cas", kAtomWhole},
    {"vura.ptx.atom_cas_bitbucket", kAtomWhole},
    {"vura.ptx.atom_exch", kAtomWhole},
    {"vura.ptx.atom_exch_bitbucket", kAtomWhole},
    {"vura.ptx.atom_half", kAtomHalf},
    {"vura.ptx.atom_half_bitbucket", kAtomHalf},
    {"vura.ptx.atom_vec_half", kAtomVecHalf},
    {"vura.ptx.atom_vec_half_bitbucket", kAtomVecHalf},
    {"vura.ptx.red_vec_half", kAtomVecHalf},
    {"vura.ptx.atom_f32_noftz", kAtomF32Noftz},
    {"vura.ptx.atom_f32_noftz_bitbucket", kAtomF32Noftz},
    {"vura.ptx.atom_vec_f32_noftz", kAtomF32Noftz},
    {"vura.ptx.atom_vec_f32_noftz_bitbucket", kAtomF32Noftz},
    {"vura.ptx.red_f32_noftz", kAtomF32Noftz},
    {"vura.ptx.red_vec_f32_noftz", kAtomF32Noftz},
    {"vura.ptx.atom_vec_f32", kEmpty},
    {"vura.ptx.atom_vec_f32_bitbucket", kEmpty},
    {"vura.ptx.red_half", kEmpty},
    {"vura.ptx.red_vec_f32", kEmpty},
    {"vura.cuda.atomic_add", kCudaAtomicAdd},
    {"vura.cuda.atomic_cas", kCudaAtomicCas},
    {"vura.ptx.cp_async_bulk_g2s_cta_report", kBulkReport},
    {"vura.ptx.cp_async_bulk_g2s_cluster_report", kBulkReport},
    {"vura.ptx.cp_async_commit_group", kAsyncGroup},
    {"vura.ptx.cp_async_wait_group", kAsyncGroup},
    {"vura.ptx.cp_async_wait_all", kAsyncGroup},
    {"vura.ptx.cp_async_bulk_commit_group", kAsyncGroup},
    {"vura.ptx.cp_async_bulk_wait_group", kAsyncGroup},
    {"vura.ptx.st_async", kStAsync},
    {"vura.ptx.st_async_vec", kStAsync},
    {"vura.ptx.st_async_release", kAsyncRelease},
    {"vura.ptx.red_async_release", kAsyncRelease},
    {"vura.ptx.red_async", kRedAsync},
    {"vura.ptx.cp_async_ca", kCpAsync},
    {"vura.ptx.cp_async_ca_ignore_src", kCpAsync},
    {"vura.ptx.cp_async_ca_src_size", kCpAsync},
    {"vura.ptx.cp_async_cg", kCpAsync},
    {"vura.ptx.cp_async_cg_ignore_src", kCpAsync},
    {"vura.ptx.cp_async_cg_src_size", kCpAsync},
    {"vura.ptx.stmatrix", kStmatrix},
    {"vura.ptx.stmatrix_m16n8_b8", kStmatrix},
    {"vura.tvm_access_ptr", kEmpty},
    {"vura.cuda.ldg", kEmpty},
    {"vura.type_annotation", kEmpty},
    {"vura.ptr_byte_offset", kEmpty},
    {"vura.cuda.cvta_generic_to_shared", kEmpty},
    {"vura.ptx_legacy.ldmatrix", kEmpty},
    {"vura.s_tir.ldg32", kEmpty},
    {"vura.cuda.cluster_sync", kEmpty},
    {"vura.cuda.cta_sync", kEmpty},
    {"vura.cuda.grid_sync", kEmpty},
    {"vura.cuda.mbarrier_wait", kEmpty},
    {"vura.cuda.mbarrier_wait_acquire_cluster", kEmpty},
    {"vura.cuda.warp_sync", kEmpty},
    {"vura.cuda.warpgroup_sync", kEmpty},
    {"vura.tvm_storage_sync", kEmpty},
    {"vura.cuda.nano_sleep", kRepresentative},
    {"vura.cuda.printf", kRepresentative},
    {"vura.cuda.thread_fence", kFence},
    {"vura.ptx.bar_sync", kEmpty},
    {"vura.ptx.bar_sync_count", kEmpty},
    {"vura.ptx.bar_arrive", kEmpty},
    {"vura.ptx.bar_warp_sync", kEmpty},
    {"vura.ptx.barrier_sync", kEmpty},
    {"vura.ptx.barrier_sync_count", kEmpty},
    {"vura.ptx.barrier_arrive", kEmpty},
    {"vura.ptx.barrier_cluster_arrive", kEmpty},
    {"vura.ptx.barrier_cluster_wait", kEmpty},
    {"vura.ptx.bar_red_popc", kBarrierReduce},
    {"vura.ptx.bar_red_popc_count", kBarrierReduce},
    {"vura.ptx.bar_red_pred", kBarrierReduce},
    {"vura.ptx.bar_red_pred_count", kBarrierReduce},
    {"vura.ptx.barrier_red_popc", kBarrierReduce},
    {"vura.ptx.barrier_red_popc_count", kBarrierReduce},
    {"vura.ptx.barrier_red_pred", kBarrierReduce},
    {"vura.ptx.barrier_red_pred_count", kBarrierReduce},
    {"vura.ptx.fence", kFence},
    {"vura.ptx.fence_proxy", kFenceProxy},
    {"vura.ptx.fence_mbarrier_init", kFenceMbarrierInit},
    {"vura.ptx.mbarrier_try_wait_parity", kTryWaitParity},
    {"vura.ptx.mbarrier_try_wait_parity_no_hint", kTryWaitParity},
    {"vura.ptx.mbarrier_init", kMbarrierLayout},
    {"vura.ptx.mbarrier_inval", kMbarrierLayout},
    {"vura.ptx.mbarrier_check_layout", kMbarrierLayout},
    {"vura.ptx.setmaxnreg", kSetMaxNReg},
    {"vura.ptx.griddepcontrol", kGridDep},
    {"vura.ptx.clusterlaunchcontrol_try_cancel", kTryCancel},
    // PTX register instructions and warp collectives.
    {"vura.ptx.abs", kBitCarrier},
    {"vura.ptx.and", kBitCarrier},
    {"vura.ptx.bfind", kBitCarrier},
    {"vura.ptx.bmsk", kBitCarrier},
    {"vura.ptx.brev", kBitCarrier},
    {"vura.ptx.clz", kBitCarrier},
    {"vura.ptx.cnot", kBitCarrier},
    {"vura.ptx.not", kBitCarrier},
    {"vura.ptx.or", kBitCarrier},
    {"vura.ptx.popc", kBitCarrier},
    {"vura.ptx.shf", kBitCarrier},
    {"vura.ptx.szext", kBitCarrier},
    {"vura.ptx.xor", kBitCarrier},
    {"vura.ptx.bfe", kBitField},
    {"vura.ptx.bfi", kBitField},
    {"vura.ptx.shl", kShift},
    {"vura.ptx.shr", kShift},
    {"vura.ptx.prmt", kPermute},
    {"vura.ptx.fns", kFindNthSet},
    {"vura.ptx.selp", kSelect},
    {"vura.ptx.lop3", kPredicated},
    {"vura.ptx.lop3_bool", kPredicated},
    {"vura.ptx.lop3_bool_sink", kPredicated},
    {"vura.ptx.max", kMinMax},
    {"vura.ptx.max3", kMinMax},
    {"vura.ptx.min", kMinMax},
    {"vura.ptx.min3", kMinMax},
    {"vura.ptx.clmad", kPredicated},
    {"vura.ptx.set", kPredicated},
    {"vura.ptx.set_bool", kPredicated},
    {"vura.ptx.set_half", kPredicated},
    {"vura.ptx.set_half_bool", kPredicated},
    {"vura.ptx.setp", kPredicated},
    {"vura.ptx.setp_bool", kPredicated},
    {"vura.ptx.setp_bool_pq", kPredicated},
    {"vura.ptx.setp_half", kPredicated},
    {"vura.ptx.setp_half_bool", kPredicated},
    {"vura.ptx.setp_half_bool_pq", kPredicated},
    {"vura.ptx.setp_half_pq", kPredicated},
    {"vura.ptx.setp_pq", kPredicated},
    {"vura.ptx.slct", kPredicated},
    {"vura.ptx.testp", kPredicated},
    {"vura.ptx.cvt", kCvt},
    {"vura.ptx.cvt_94_narrow_f32", kCvt},
    {"vura.ptx.cvt_94_narrow_fp16x2", kCvt},
    {"vura.ptx.cvt_bf16x2_f32", kCvt},
    {"vura.ptx.cvt_bf16x2_f4x2", kCvt},
    {"vura.ptx.cvt_bf16x2_f6x2", kCvt},
    {"vura.ptx.cvt_bf16x2_f8x2", kCvt},
    {"vura.ptx.cvt_bf16x2_s2f6x2", kCvt},
    {"vura.ptx.cvt_bf16x2_ue5m3x2", kCvt},
    {"vura.ptx.cvt_bf16x2_ue8m0x2", kCvt},
    {"vura.ptx.cvt_f16x2_f32", kCvt},
    {"vura.ptx.cvt_f16x2_f4x2", kCvt},
    {"vura.ptx.cvt_f16x2_f6x2", kCvt},
    {"vura.ptx.cvt_f16x2_f8x2", kCvt},
    {"vura.ptx.cvt_f16x2_ue5m3x2", kCvt},
    {"vura.ptx.cvt_f4x2_f32", kCvt},
    {"vura.ptx.cvt_f4x2_fp16x2", kCvt},
    {"vura.ptx.cvt_f6x2_f32", kCvt},
    {"vura.ptx.cvt_f6x2_fp16x2", kCvt},
    {"vura.ptx.cvt_f8x2_f32", kCvt},
    {"vura.ptx.cvt_f8x2_fp16x2", kCvt},
    {"vura.ptx.cvt_pzo_fp16x2_f32", kCvt},
    {"vura.ptx.cvt_pzo_scalar_f32", kCvt},
    {"vura.ptx.cvt_pzo_tf32_f32", kCvt},
    {"vura.ptx.cvt_rs_bf16x2_f32", kCvt},
    {"vura.ptx.cvt_rs_f16x2_f32", kCvt},
    {"vura.ptx.cvt_rs_f4x4_f32", kCvt},
    {"vura.ptx.cvt_rs_f6x4_f32", kCvt},
    {"vura.ptx.cvt_rs_f8x4_f32", kCvt},
    {"vura.ptx.cvt_s2f6x2_bf16x2", kCvt},
    {"vura.ptx.cvt_s2f6x2_f32", kCvt},
    {"vura.ptx.cvt_tf32_f32", kCvt},
    {"vura.ptx.cvt_ue5m3x2_f32", kCvt},
    {"vura.ptx.cvt_ue5m3x2_f32_scaled", kCvt},
    {"vura.ptx.cvt_ue5m3x2_fp16x2", kCvt},
    {"vura.ptx.cvt_ue5m3x2_fp16x2_scaled", kCvt},
    {"vura.ptx.cvt_ue8m0x2_bf16x2", kCvt},
    {"vura.ptx.cvt_ue8m0x2_f32", kCvt},
    {"vura.ptx.cvt_pack", kCvtPack},
    {"vura.ptx.cvt_pack_c", kCvtPack},
    {"vura.ptx.div", kPredicated},
    {"vura.ptx.dp2a", kPredicated},
    {"vura.ptx.dp4a", kPredicated},
    {"vura.ptx.mad24", kPredicated},
    {"vura.ptx.mad_wide", kPredicated},
    {"vura.ptx.mul24", kPredicated},
    {"vura.ptx.mul_wide", kPredicated},
    {"vura.ptx.neg_int", kPredicated},
    {"vura.ptx.rem", kPredicated},
    {"vura.ptx.sad", kPredicated},
    {"vura.ptx.activemask", kWarp},
    {"vura.ptx.match_all_sync", kWarp},
    {"vura.ptx.match_all_sync_p", kWarp},
    {"vura.ptx.match_any_sync", kWarp},
    {"vura.ptx.movmatrix", kWarp},
    {"vura.ptx.redux_sync", kWarp},
    {"vura.ptx.redux_sync_bitwise", kWarp},
    {"vura.ptx.shfl_sync", kWarp},
    {"vura.ptx.shfl_sync_p", kWarp},
    {"vura.ptx.vote_sync", kWarp},
    {"vura.ptx.vote_sync_ballot", kWarp},
    {"vura.ptx.elect_sync", kWarpElect},
    {"vura.ptx.redux_sync_f32", kWarpReduxF32},
    {"vura.ptx.spdecompress", kPredicated},
    {"vura.ptx.spcompress", kSpcompress},
    // Reviewed CUDA helpers and cluster-launch-control queries.
    {"vura.cuda.func_call", kCudaHelper},
    {"vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid", kClc},
    {"vura.ptx.clusterlaunchcontrol_query_cancel_get_first_ctaid_v4", kClc},
    {"vura.ptx.clusterlaunchcontrol_query_cancel_is_canceled", kClc},
    // Warp mma.sync, mma.sp and the legacy matrix calls.
    {"vura.ptx.mma", kMatrix},
    {"vura.ptx.mma_f16acc", kMatrix},
    {"vura.ptx.mma_f16c_f32d", kMatrix},
    {"vura.ptx.mma_int", kMatrix},
    {"vura.ptx.mma_f64", kMatrixF64},
    {"vura.ptx.mma_sp", kMatrixSparse},
    {"vura.ptx.mma_sp_all", kMatrixSparse},
    {"vura.ptx.mma_sp_pair", kMatrixSparse},
    {"vura.ptx.mma_sp_f16acc", kMatrixSparse},
    {"vura.ptx.mma_sp_f16acc_pair", kMatrixSparse},
    {"vura.ptx.mma_sp_int_all", kMatrixSparse},
    {"vura.ptx.mma_sp_int_pair", kMatrixSparse},
    {"vura.mma_fill", kEmpty},
    {"vura.mma_fill_legacy", kEmpty},
    {"vura.mma_store", kEmpty},
    {"vura.mma_store_legacy", kEmpty},
    {"vura.ptx_legacy.mma", kEmpty},
    // Rejected operations: their note ends the failure message.
    {"vura.cuda.wgmma_encode_matrix_descriptor", kWgmma},
    {"vura.cuda.wgmma_noop_barrier", kWgmma},
    {"vura.ptx.wgmma_b1_rs", kWgmma},
    {"vura.ptx.wgmma_b1_ss", kWgmma},
    {"vura.ptx.wgmma_bf16_rs", kWgmma},
    {"vura.ptx.wgmma_bf16_ss", kWgmma},
    {"vura.ptx.wgmma_commit_group", kWgmma},
    {"vura.ptx.wgmma_f16_f16acc_rs", kWgmma},
    {"vura.ptx.wgmma_f16_f16acc_ss", kWgmma},
    {"vura.ptx.wgmma_f16_rs", kWgmma},
    {"vura.ptx.wgmma_f16_ss", kWgmma},
    {"vura.ptx.wgmma_fence", kWgmma},
    {"vura.ptx.wgmma_fp8_f16acc_rs", kWgmma},
    {"vura.ptx.wgmma_fp8_f16acc_ss", kWgmma},
    {"vura.ptx.wgmma_fp8_rs", kWgmma},
    {"vura.ptx.wgmma_fp8_ss", kWgmma},
    {"vura.ptx.wgmma_int_rs", kWgmma},
    {"vura.ptx.wgmma_int_ss", kWgmma},
    {"vura.ptx.wgmma_tf32_rs", kWgmma},
    {"vura.ptx.wgmma_tf32_ss", kWgmma},
    {"vura.ptx.wgmma_wait_group", kWgmma},
    {"vura.ptx.fabric_submit", kUnreviewed},
    {"vura.ptx.fabric_try_get", kUnreviewed},
    {"vura.ptx.fabric_try_pullred", kUnreviewed},
    {"vura.ptx.fabric_try_put", kUnreviewed},
    {"vura.ptx.fabric_try_put_counted", kUnreviewed},
    {"vura.ptx.fabric_try_put_cp_mask", kUnreviewed},
    {"vura.ptx.fabric_try_red", kUnreviewed},
    {"vura.ptx.fabric_try_red_counted", kUnreviewed},
    {"vura.ptx.fabric_wait", kUnreviewed},
    {"vura.ptx.fence_proxy_fabric", kUnreviewed},
    {"vura.ptx.multimem_cp_async_bulk", kUnreviewed},
    {"vura.ptx.multimem_cp_reduce_async_bulk", kUnreviewed},
    {"vura.ptx.multimem_cp_reduce_async_bulk_f32_noftz", kUnreviewed},
    {"vura.ptx.multimem_ld_reduce", kUnreviewed},
    {"vura.ptx.multimem_ld_reduce_f", kUnreviewed},
    {"vura.ptx.multimem_ld_reduce_f_vec", kUnreviewed},
    {"vura.ptx.multimem_red", kUnreviewed},
    {"vura.ptx.multimem_red_async", kUnreviewed},
    {"vura.ptx.multimem_red_f", kUnreviewed},
    {"vura.ptx.multimem_red_f_vec", kUnreviewed},
    {"vura.ptx.multimem_st", kUnreviewed},
    {"vura.ptx.multimem_st_async", kUnreviewed},
    {"vura.ptx.multimem_st_f", kUnreviewed},
    {"vura.ptx.multimem_st_f_vec", kUnreviewed},
};

// The note of every row of the registry report, by operation name.
std::map<std::string, std::string> ReportedNotes() {
  // Both entries are present but empty, so the host contributes no PTX table names and no vector
  // type rules, and the rows that are counted do not depend on any given here.
  Any schema = build::Map({{Any::Str("ptx_table_names"), build::Array({})},
                           {Any::Str("vector_dtype_abis"), build::Map({})}});
  e2e::Outcome out = e2e::FrontendWithTestHost().Call("talvex_registry", {schema});
  // A non-fatal check is used because the fatal ASSERT macros return without a value, which does
  // not compile in a function that returns a map. The kind and message of the outcome are added so
  // that the log shows why the call was turned down.
  EXPECT_EQ(out.rc, 0) << (out.rc == 0 ? "" : out.kind() + ": " + out.message());
  // Stops before the result is read. The empty map then fails the caller's row count, which ends
  // the test there instead of printing 328 lookups that cannot succeed.
  if (out.rc != 0) return {};
  Any value = *ffi_host::MapGet(out.result.as_obj(), Any::Str("value"));
  // The report travels as JSON text inside the value entry. Text that does not parse throws here,
  // which GoogleTest by default reports as a failure of the running test.
  nlohmann::json report = nlohmann::json::parse(value.as_str());
  std::map<std::string, std::string> notes;
  // Access with at() throws when a key is absent, so a renamed ops, ir_name or reason field ends
  // the test and cannot pass as an empty note.
  for (const nlohmann::json& row : report.at("ops")) {
    // An operation without a note has to report reason as an empty string, because
    // get<std::string>() throws on a JSON null. If two rows had the same name, the later one would
    // replace the earlier, and the map would hold one entry fewer than the report has rows.
    notes[row.at("ir_name").get<std::string>()] = row.at("reason").get<std::string>();
  }
  return notes;
}

// Checks in two directions: each listed name must exist in the report with its exact text, and the
// two totals catch entries that appear or vanish on either side.
TEST(RegistryNotes, EveryWordedRowCarriesItsNote) {
  const std::map<std::string, std::string> notes = ReportedNotes();
  // Fatal on purpose, since comparing notes is pointless without a full report. The map is keyed
  // by name, so this counts distinct operations. Of the 612 rows, 328 are listed and 284 are not.
  // For those 284 this total is what the test holds on to; their wording is not compared.
  ASSERT_EQ(notes.size(), 612u);
  std::set<std::string_view> listed;
  for (const NoteCase& c : kNotes) {
    SCOPED_TRACE(std::string(c.op));
    // The second member of the insert result is false when the name is already in the set. Without
    // this check, two entries with the same note would both match the report and the repetition
    // would show up just as a wrong total at the end.
    EXPECT_TRUE(listed.insert(c.op).second) << "listed twice";
    // The map compares keys as std::string and does not accept a view for the lookup, hence the
    // temporary string.
    auto row = notes.find(std::string(c.op));
    if (row == notes.end()) {
      // Reported without stopping, so one run names all the listed operations that the report
      // lacks. The continue that follows is required, as the iterator has no row to compare.
      ADD_FAILURE() << "no such row";
      continue;
    }
    // Empty notes go through the same comparison, so a row listed with kEmpty fails as soon as it
    // gains any text.
    EXPECT_EQ(row->second, c.note);
  }
  // Counts distinct names, so a repeated entry does not raise it. It guards the table against an
  // entry dropped by accident, which the loop above could not notice because it visits just what
  // is listed.
  EXPECT_EQ(listed.size(), 328u);
}

}  // namespace
}  // namespace registry_notes_e2e_test
