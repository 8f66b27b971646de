#!/usr/bin/env bash
# Cross-builds the agent and its tests for 64-bit ARM into build-arm64/build, against
# a sysroot of Debian's arm64 libraries unpacked (never installed) into
# build-arm64/sysroot. A second run re-uses the sysroot (remove it to take newer
# Debian packages); it is made again when the list below changes. Extra arguments
# go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dev/setup-arm64.sh

top=$PWD/build-arm64
sysroot=$top/sysroot
# The arm64 twins of the libraries in dev/setup.sh, plus the C and C++ runtimes to
# link against.
packages=(
  libgrpc++-dev libprotobuf-dev liblmdb-dev libluajit-5.1-dev libicu-dev libfmt-dev
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libc6-dev libstdc++-12-dev
)

# Every package the list needs, as apt would name it for download: arm64 packages
# as name:arm64, architecture-independent ones by their plain name. Host-only
# tools that the closure reaches (pkgconf, compilers' helpers) drop out.
closure() {
  local names
  names=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
      --no-replaces --no-enhances "${packages[@]/%/:arm64}" |
    sed -n 's/^<\{0,1\}\([^ >:][^ >:]*\).*$/\1/p' | sort -u)
  # shellcheck disable=SC2046,SC2086
  apt-cache show --no-all-versions $(printf '%s:arm64 ' $names) $names 2>/dev/null |
    awk '/^Package:/ { name = $2 }
         /^Architecture: arm64$/ { print name ":arm64" }
         /^Architecture: all$/ { print name }' | sort -u
}

# Absolute symlinks in the packages (libz.so -> /lib/...) would resolve on the
# host; point them inside the sysroot instead.
relative_links() {
  local root=$1 link target
  find "$root" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' link; do
      target=$(readlink "$link")
      ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
    done
}

# The cross compiler searches the headers of its own C library
# (libc6-dev-arm64-cross) as well as the sysroot. A glibc update can reach
# libc6-dev:arm64 before the cross package, and two releases of those headers
# mixed in one build disagree (pthread_cond_t's initializer once did), so only the
# cross compiler's are kept; the C library linked and run is still the sysroot's,
# which is never older than the headers.
drop_c_library_headers() {
  local debs=$1 root=$2 deb
  for deb in "$debs"/libc6-dev_*_arm64.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t | grep '^\./usr/include/.*[^/]$' | (cd "$root" && xargs -r rm -f)
  done
}

# What a sysroot was made from: a change to the list or to how it is made makes it
# again.
sysroot_recipe() {
  printf '%s\n' "${packages[@]}" "without libc6-dev's headers"
}

make_sysroot() {
  local debs=$top/debs fresh=$top/sysroot.new deb list
  list=$(closure)
  rm -rf "$debs" "$fresh"
  mkdir -p "$debs" "$fresh"
  # shellcheck disable=SC2086
  (cd "$debs" && apt-get download $list)
  for deb in "$debs"/*.deb; do
    dpkg -x "$deb" "$fresh"
  done
  drop_c_library_headers "$debs" "$fresh"
  rm -rf "$debs"
  relative_links "$fresh"
  # Only headers, libraries and build metadata are wanted: the arm64 programs and
  # documentation would only shadow host files for emulated programs.
  rm -rf "${fresh:?}"/usr/bin "${fresh:?}"/usr/sbin "${fresh:?}"/usr/share/{doc,doc-base,man,lintian}
  sysroot_recipe > "$fresh/.packages"
  rm -rf "$sysroot"
  mv "$fresh" "$sysroot"
}

if ! [ -f "$sysroot/.packages" ] || [ "$(cat "$sysroot/.packages")" != "$(sysroot_recipe)" ]; then
  make_sysroot
fi

BUILD_DIR=build-arm64/build dev/build.sh -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DBRENVO_SYSROOT="$sysroot" "$@"
