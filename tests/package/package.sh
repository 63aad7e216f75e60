#!/bin/bash
# Installation and packages: cmake --install into a fresh prefix; a tiny
# C host built out of tree against it, once with find_package(qarel) and
# once with pkg-config, forwards a frame through the installed library; the
# installed programs find the library; cpack builds a Debian package that
# holds the same files and declares its library dependencies.
#   package.sh BUILD_DIR [EXTRA_C_FLAGS [nodeb]]
set -euo pipefail
BIN=$(cd "${1:?usage: package.sh BUILD_DIR [C_FLAGS]}" && pwd)
FLAGS=${2:-}
DEB=${3:-deb}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/qarel-package.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$WORK/prefix
cmake --install "$BIN" --prefix "$prefix" >"$WORK/install.log" || fail "install: $(cat "$WORK/install.log")"
for f in lib/libqarel.so include/qarel.h lib/pkgconfig/qarel.pc lib/cmake/qarel/qarelConfig.cmake \
    lib/cmake/qarel/qarelConfigVersion.cmake bin/qarel-raw bin/qarel-pcap bin/qarelctl; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$BIN/qarel-dpdk" ] || [ -x "$prefix/bin/qarel-dpdk" ] || fail "qarel-dpdk built but not installed"

# The installed programs start; the hosts load the installed library.
for program in "$prefix"/bin/qarel-* "$prefix"/bin/qarelctl; do
    "$program" --help >"$WORK/help.out" 2>&1 || fail "$program --help: $(cat "$WORK/help.out")"
done
for host in qarel-raw qarel-pcap qarel-dpdk; do
    [ -e "$prefix/bin/$host" ] || continue
    # grep -q may stop reading early; with pipefail that would fail ldd.
    libs=$(ldd "$prefix/bin/$host")
    grep -q "libqarel.so => $prefix/bin/../lib/libqarel.so" <<<"$libs" ||
        fail "$host does not load $prefix/lib: $libs"
done

# find_package(qarel).
cmake -S "$HERE/host" -B "$WORK/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" >"$WORK/configure.log" 2>&1 || fail "configure: $(cat "$WORK/configure.log")"
cmake --build "$WORK/cmake-host" >"$WORK/build.log" 2>&1 || fail "build: $(cat "$WORK/build.log")"
out=$("$WORK/cmake-host/tinyhost" 2>&1) || fail "tiny host (CMake): $out"
echo "$out" | grep -q '^punted 46 bytes to port 1$' || fail "tiny host (CMake) said: $out"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion qarel)" = 0.1.0 ] || fail "pkg-config version: $(pkg-config --modversion qarel)"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $FLAGS "$HERE/host/host.c" $(pkg-config --cflags --libs qarel) \
    -Wl,-rpath,"$prefix/lib" -o "$WORK/pc-host" || fail "build with pkg-config"
out=$("$WORK/pc-host" 2>&1) || fail "tiny host (pkg-config): $out"
echo "$out" | grep -q '^punted 46 bytes to port 1$' || fail "tiny host (pkg-config) said: $out"

# The Debian package.
if [ "$DEB" = nodeb ]; then
    echo "PASS (Debian package not built in this build)"
    exit 0
fi
cpack -G DEB --config "$BIN/CPackConfig.cmake" -B "$WORK/deb" >"$WORK/cpack.log" 2>&1 || fail "cpack: $(cat "$WORK/cpack.log")"
deb=$(ls "$WORK"/deb/qarel_*.deb) || fail "no package in: $(ls "$WORK/deb")"
dpkg-deb -c "$deb" >"$WORK/contents"
for f in usr/lib/libqarel.so usr/include/qarel.h usr/lib/pkgconfig/qarel.pc usr/lib/cmake/qarel/qarelConfig.cmake \
    usr/bin/qarel-raw usr/bin/qarelctl; do
    grep -q " \./$f\$" "$WORK/contents" || fail "$f missing from the package: $(cat "$WORK/contents")"
done
[ "$(dpkg-deb -f "$deb" Package)" = qarel ] || fail "package name $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -q "libssl3" || fail "no libssl3 dependency: $depends"
[ ! -e "$BIN/qarel-dpdk" ] || echo "$depends" | grep -Eq "(^|, )dpdk(,|$)" || fail "no dpdk dependency: $depends"
echo PASS
