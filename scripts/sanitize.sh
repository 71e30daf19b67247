#!/usr/bin/env bash
# The sanitizer configurations, built with clang:
#  - address,undefined: the library, the stand-ins, the tests and the fuzz
#    targets; runs the test suite (without the tests named in
#    TALVEX_ASAN_EXCLUDE) and a short fuzz run over the committed corpora;
#  - thread: the concurrency test only.
# Usage: scripts/sanitize.sh [asan|tsan]... (default: both).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
talvex_ensure_packages

# Left out of the address-sanitizer run:
#  - the packaging tests: they build an outside project without sanitizers
#    against the installed library, which needs the sanitizer runtime from
#    its host;
#  - the type check of generated modules (label rust_check): cargo's work,
#    the same under the sanitizer;
#  - the deep-IR cases that walk 100,000 levels (or release a million
#    nodes) again and again, each minutes long under the sanitizer (the
#    analysis and compilation of a kernel 100,000 levels deep alone takes
#    three minutes, a seventh of the phase on two cores, and of a nest of
#    100,000 loops more): every deep table keeps its cheapest deep case and
#    its depth-limit cases, so the stack guard's segment switching still
#    runs under the sanitizer;
#  - three of the analyzer property dtypes (int32 and uint8 stay): the same
#    code over other value ranges;
#  - the run-to-run comparison, 1,200 talvexc processes (eleven processor
#    minutes under the sanitizer): it checks that answers do not change
#    between runs, and the exports it drives run under the sanitizer in
#    their own tests;
#  - the kernel-budget cases through the exports: each does close to a
#    kernel's whole budget of work before the refusal it checks (about ten
#    seconds a test on a release build, one to two minutes under the
#    sanitizer); the budget's arithmetic and every place that spends it run
#    under the sanitizer in their own tests, on kernels just past the budget
#    at one place; so do the arrays of ordinary kernels past a million work
#    units in all that the budget, grown with the call's input, admits;
#  - the loop nest compiled whole near the line net (16 s under the
#    sanitizer): its moves and their count run there in the emitter's tests;
#  - the inlining of modules of 60,000 stores beside a small helper (half a
#    minute under the sanitizer): the same count and inlining run there on
#    the small inlining cases;
#  - the ordinary inputs over shared indices and long expressions compiled
#    whole and compared with their modules' digests (12 s here, nearly
#    two minutes under the sanitizer): what they share is counted and
#    lowered under the sanitizer in the shared-node cases through the
#    exports, on smaller kernels;
#  - the unrolled calls copying five million nodes each (25 s a call here,
#    5 s on a release build; the cheap case stays);
#  - the heaviest rows of tables whose lighter rows run here (each 10 to 50
#    processor seconds under the sanitizer on a cold two-core run, a quarter
#    of the phase's test time together): the host-work shapes at the sizes
#    that show the net's refusal of large shared extents and indices (the
#    other shapes stay), the kept-capture cases but the nests past the
#    normal cap (the check runs them all in its own phase), the deepest
#    helper nests (the nesting-bound renders stay), the dot product at its
#    largest admitted size, the loop nest whose ranges rule loops out, the
#    sharing past the budget, vectorization of the forty-level shared
#    branch (its loop and statement rows stay) and the unrolling
#    allowance's nests near their node bound; and the simplification of a
#    long chain of conditional values and of nested atoms on a small stack
#    (the cheap small-stack cases of both stay).
TALVEX_ASAN_EXCLUDE=${TALVEX_ASAN_EXCLUDE:-'^Packaging\.|^CallBudget\.|^(ArraysOfKernelsOfSizeDrivenWork|SharedIndicesAndLongExpressions)/OrdinaryInputs\.|^LineNet\.|^InlineAllowance\.ALargeModuleInlinesASmallHelper$|^FiveMillionCopiedNodes/UnrollAllowanceAdmits\.|^RunToRun\.|^DeepHostIr\.(JsonGraphEqualityAndHashing|Printing|Analyzer)OnASmallStack$|^DeepIr\.(WalksAndNumbersEveryLevelOnASmallStack|RewritingTheInnermostLeafRebuildsEveryLevel|AMillionNestedNodesAreReleasedOnASmallStack)$|^DeepDefaults\.AStatementNestIsRewrittenAndVisitedOnASmallStack$|^DeepIrExports\.(PostOrderNumbersEveryLevel|(Analysis|Compilation)OfADeep(Kernel|LoopNest))$|^Types/AnalyzerProperty\..*/(int8|int64|uint32)( .*)?$|^Shapes/HostWork\.AnswersOrTheNetRefusesWithinTheCap/flatten_buffer_thread_extents_6000 |^Shapes/HostWork\.AnswersOrTheNetRefusesWithinTheCap/remove_no_op_extent_of_every_loop_2000 |^Shapes/HostWork\.AnswersOrTheNetRefusesWithinTheCap/remove_assume_extent_of_every_loop_2000 |^Shapes/HostWork\.AnswersOrTheNetRefusesWithinTheCap/stmt_simplify_extent_of_every_loop_2000 |^Shapes/HostWork\.AnswersOrTheNetRefusesWithinTheCap/flatten_buffer_shared_index_loops_16 |^KeptCaptures\.RandomNestsRenderWithThresholdsForcedLowAndDrawn$|^NestedSplits\.DeepNestsRenderAndAdoptEveryInnerHelperKind$|^NodeTexts\.ADotProductIsAdmittedUpTo2062Terms$|^AnalyzerFacts\.DeepLoopNestsLoseTheLoopsTheirRangesRuleOut$|^SharedNodes\.WhatSharingAddsIsRefusedBeforeTheLowering$|^EveryPassExport/PassOnSharedInput\.AnswersFortyLevelsDeep/vectorize_loop_branch |^EveryPassExport/PassOnSharedInput\.AnswersFortyLevelsDeep/vectorize_loop_pass_branch |^KeptCaptures\.(NestedSplitKernels|NestsAroundTheLowCaps)RenderWithThresholdsForcedLow$|^DeepIr\.SimplificationPassesTakeAChainOfConditionalValuesOnASmallStack$|^DeepHostIr\.AnalyzerSimplifiesNestedAtomsOnASmallStack$|^SsaExports\.UnrollLoopKeepsLoopsWhoseCopiesPassTheNodeBound$|^UnrollAllowance\.SiblingNestsSpendOneAllowanceForTheCall$'}
jobs=$(nproc)

# Warnings are the GCC build's gate; clang's own are not errors here.
sanitizer_configure() {
  # -O1 and line tables: a third of the -O2 -g compile time, with stack
  # traces that still name every line.
  talvex_configure "$1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DTALVEX_BUILD_BENCH=OFF -DTALVEX_WERROR=OFF "${@:2}"
}

run_asan() {
  local dir=${TALVEX_ASAN_BUILD_DIR:-build-asan}
  sanitizer_configure "$dir" -DTALVEX_SANITIZE=address,undefined -DTALVEX_FUZZ=ON
  cmake --build "$dir" -j "$jobs"
  # The cases of each test executable run forty to a process: under the
  # sanitizer a process takes a tenth of a second to start, longer than
  # most cases, and one process a case spent a quarter of the phase's test
  # time starting.
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    python3 scripts/run_batched.py "$dir" -E "$TALVEX_ASAN_EXCLUDE" -LE rust_check
}

run_tsan() {
  local dir=${TALVEX_TSAN_BUILD_DIR:-build-tsan}
  sanitizer_configure "$dir" -DTALVEX_SANITIZE=thread
  cmake --build "$dir" -j "$jobs" --target concurrency_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$dir/tests/concurrency_tests" --gtest_brief=1
}

for config in "${@:-asan tsan}"; do
  for c in $config; do
    start=$(date +%s)
    "run_$c"
    echo "$c: $(( $(date +%s) - start )) s"
  done
done
