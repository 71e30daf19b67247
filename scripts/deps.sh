# Installs the Debian packages the build needs, when any is missing,
# configures and builds, and runs a test executable in shards. Sourced by
# the other scripts.
TALVEX_PACKAGES=(cmake ninja-build g++ git ccache libgtest-dev libgmock-dev libbenchmark-dev
                 nlohmann-json3-dev libicu-dev libcli11-dev pkg-config python3
                 clang libclang-rt-dev)

talvex_ensure_packages() {
  local missing=()
  local p
  for p in "${TALVEX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures the build directory $1 (then any further CMake arguments) the
# way every build here is configured: a unity build unless TALVEX_UNITY_BUILD
# says otherwise (also in a build directory configured before it became the
# default). With ccache, a second build directory of the same sources
# compiles nothing twice.
talvex_configure() {
  local dir=$1
  shift
  local werror=OFF ci_flags=()
  # CI builds keep line tables only (full debug information is 40% of the
  # compile time, and CI reads nothing but backtraces), compile the tests'
  # and benchmarks' own code without optimisation (half the time to build;
  # the libraries under test keep the build type's flags) and batch 32
  # sources per unit (a fifth less processor time than 16, which took a
  # fifth less than 8; 64 saves only 3% more).
  if [ "${CI:-}" = "true" ]; then
    werror=ON
    ci_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
              -DTALVEX_TEST_CODE_FLAGS=-O0 -DTALVEX_UNITY_BATCH_SIZE=32)
  fi
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  fi
  cmake -S . -B "$dir" -G Ninja -DTALVEX_WERROR="${TALVEX_WERROR:-$werror}" \
    -DTALVEX_UNITY_BUILD="${TALVEX_UNITY_BUILD:-ON}" "${ci_flags[@]}" "${launcher[@]}" "$@" >/dev/null
}

# Configures and builds $TALVEX_BUILD_DIR (default: build); further
# arguments go to the build (e.g. --target talvexc).
talvex_build() {
  TALVEX_BUILD_DIR=${TALVEX_BUILD_DIR:-build}
  talvex_configure "$TALVEX_BUILD_DIR"
  cmake --build "$TALVEX_BUILD_DIR" -j "$(nproc)" "$@"
}

# Runs the GoogleTest executable $1 (further arguments go to each run, e.g.
# --gtest_filter=...) as one shard per core, all at once, and prints the
# output of every shard that fails. A shard still running after
# TALVEX_SHARD_TIMEOUT seconds (default 900: its cases each hold to two
# minutes, and a shard runs a few of them at most on one core) is ended and
# fails so.
run_sharded() {
  local exe=$1 n i rc status=0 out pids=() limit=${TALVEX_SHARD_TIMEOUT:-900}
  shift
  n=$(nproc)
  out=$(mktemp -d)
  for ((i = 0; i < n; i++)); do
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i timeout -k 30 "$limit" "$exe" --gtest_brief=1 "$@" > "$out/$i" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    rc=0
    wait "${pids[$i]}" || rc=$?
    if [ "$rc" -ne 0 ]; then
      status=1
      cat "$out/$i"
      [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && echo "shard $i of $(basename "$exe") ended after $limit s"
    fi
  done
  rm -rf "$out"
  return $status
}

# Runs the pass test executables of the build $1 (one shard per core) with
# every pass-export call they make recorded into $2/calls (see
# tests/e2e/pass_call_recorder.cc), their logs in $2/shards; fails when a
# test fails.
record_pass_calls() {
  local build=$1 out=$2 exe i n status=0 pids
  mkdir -p "$out/calls" "$out/shards"
  n=$(nproc)
  for exe in pass_ssa_tests pass_tile_tests pass_host_device_tests pass_storage_tests pass_legalize_tests; do
    pids=()
    for ((i = 0; i < n; i++)); do
      TALVEX_RECORD_PASS_CALLS="$out/calls" GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i \
        "$build/tests/$exe" --gtest_brief=1 > "$out/shards/$exe.$i.log" 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do
      wait "$pid" || { status=1; echo "some tests of $exe failed: see $out/shards/$exe.*.log"; }
    done
  done
  return $status
}
