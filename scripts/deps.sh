# Installs the Debian packages the build needs, when any is missing.
# Sourced by the other scripts.
TALVEX_PACKAGES=(cmake ninja-build g++ git libgtest-dev libgmock-dev libbenchmark-dev
                 nlohmann-json3-dev libicu-dev pkg-config)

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

# Configures and builds into $TALVEX_BUILD_DIR (default: build).
talvex_build() {
  TALVEX_BUILD_DIR=${TALVEX_BUILD_DIR:-build}
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S . -B "$TALVEX_BUILD_DIR" -G Ninja -DTALVEX_WERROR="${TALVEX_WERROR:-$werror}" >/dev/null
  cmake --build "$TALVEX_BUILD_DIR" -j "$(nproc)"
}
