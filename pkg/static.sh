# Sourced by pkg/build-static and pkg/build-rpm: the static build against
# musl (cmake/musl-static.cmake), with an OpenSSL of its own
# (pkg/openssl-musl.sh), and the packages it needs.
. "$(dirname "${BASH_SOURCE[0]}")/openssl-musl.sh"

# The Debian packages of the static builds, arm64's through multiarch.
static_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "the arm64 build needs multiarch: dpkg --add-architecture arm64 (as root)" >&2
      exit 1
    fi
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  bash tests/ensure-packages cmake make g++ "musl-dev:$(dpkg --print-architecture)" musl-tools g++-aarch64-linux-gnu \
    musl-dev:arm64 "$@"
}

# static_build ARCH DIR [CMAKE ARGUMENTS...]: a stripped static-pie
# EmailAlert for ARCH (x86_64 or aarch64), built in DIR, with the site's
# EMAILALERT_SENDER when it is set.
static_build() {
  local arch=$1 dir=$2
  shift 2
  local sender=()
  [ -n "${EMAILALERT_SENDER:-}" ] && sender=("-DEMAILALERT_SENDER=$EMAILALERT_SENDER")
  local openssl
  openssl=$(openssl_musl "$arch") || exit 1
  rm -rf "$dir"
  # Stripped, and without the library's parts that the program never calls.
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/musl-static.cmake -DEMAILALERT_MUSL_ARCH="$arch" \
    -DEMAILALERT_TESTS=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_EXE_LINKER_FLAGS=-s -Wl,--gc-sections" \
    -DEMAILALERT_TLS=ON -DEMAILALERT_OPENSSL_PREFIX="$openssl" "${sender[@]}" "$@" \
    >"$dir.log" 2>&1 || { tail -n 30 "$dir.log"; echo "cmake for $arch failed; see $dir.log" >&2; exit 1; }
  # CMake's warning on a sender that providers refuse, when the build has one.
  grep -E "^CMake Warning at CMakeLists.txt" -A 4 "$dir.log" >&2 || true
  cmake --build "$dir" -j "$(nproc)" >>"$dir.log" 2>&1 ||
    { tail -n 30 "$dir.log"; echo "the $arch build failed; see $dir.log" >&2; exit 1; }
}

# The OpenSSL version that static_build links, as Debian's source package has it.
static_openssl_version() { openssl_musl_source; }

# The version's one home, the first line of debian/changelog.
static_version() { sed -n '1s/^emailalert (\([0-9.]*\)) .*/\1/p' debian/changelog; }
