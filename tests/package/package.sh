#!/bin/bash
# Installation and packages:
#  1. cmake --install into a fresh prefix; a tiny C host built out of tree
#     against it, once with find_package(qarel) and once with pkg-config,
#     forwards a frame through the installed library; the installed programs
#     find the library;
#  2. the Debian packages (packaging/make-debs.sh): their split, SONAME,
#     dependencies, and lintian with no error;
#  3. a clean root (an overlay of this machine's root in a mount namespace,
#     with /usr/local, /tmp, /root, /home and the source and build trees
#     hidden, so only Debian's packages are there): dpkg -i of the packages,
#     then examples/host built there with pkg-config against the installed
#     packages and run against the installed qarelctl: it connects, is
#     programmed over the channel, answers xcvrs and stats (its export
#     thread runs) and routes a frame.
#   package.sh BUILD_DIR [EXTRA_C_FLAGS [nodeb]]
set -euo pipefail
BIN=$(cd "${1:?usage: package.sh BUILD_DIR [C_FLAGS]}" && pwd)
FLAGS=${2:-}
DEB=${3:-deb}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
WORK=$(mktemp -d "$BIN/package-test.XXXXXX")
cleanup() {
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skipped=()

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BIN/CMakeCache.txt")
prefix=$WORK/prefix
cmake --install "$BIN" --prefix "$prefix" >"$WORK/install.log" || fail "install: $(cat "$WORK/install.log")"
for f in "$libdir/libqarel.so" "$libdir/libqarel.so.0" include/qarel.h "$libdir/pkgconfig/qarel.pc" \
    "$libdir/cmake/qarel/qarelConfig.cmake" "$libdir/cmake/qarel/qarelConfigVersion.cmake" bin/qarel-raw \
    bin/qarel-pcap bin/qarelctl share/man/man1/qarel-raw.1; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$BIN/qarel-dpdk" ] || [ -x "$prefix/bin/qarel-dpdk" ] || fail "qarel-dpdk built but not installed"

# The installed programs start; the hosts load the installed library.
for program in "$prefix"/bin/qarel-* "$prefix"/bin/qarelctl "$prefix"/bin/qarelgen; do
    "$program" --help >"$WORK/help.out" 2>&1 || fail "$program --help: $(cat "$WORK/help.out")"
done
for host in qarel-raw qarel-pcap qarel-dpdk; do
    [ -e "$prefix/bin/$host" ] || continue
    # grep -q may stop reading early; with pipefail that would fail ldd.
    libs=$(ldd "$prefix/bin/$host")
    grep -q "libqarel.so.0 => $prefix/bin/../$libdir/libqarel.so.0" <<<"$libs" ||
        fail "$host does not load $prefix/$libdir: $libs"
done

# find_package(qarel).
cmake -S "$HERE/host" -B "$WORK/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" >"$WORK/configure.log" 2>&1 || fail "configure: $(cat "$WORK/configure.log")"
cmake --build "$WORK/cmake-host" >"$WORK/build.log" 2>&1 || fail "build: $(cat "$WORK/build.log")"
out=$("$WORK/cmake-host/tinyhost" 2>&1) || fail "tiny host (CMake): $out"
echo "$out" | grep -q '^punted 46 bytes to port 1$' || fail "tiny host (CMake) said: $out"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion qarel)" = 0.1.0 ] || fail "pkg-config version: $(pkg-config --modversion qarel)"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $FLAGS "$HERE/host/host.c" $(pkg-config --cflags --libs qarel) \
    -Wl,-rpath,"$prefix/$libdir" -o "$WORK/pc-host" || fail "build with pkg-config"
out=$("$WORK/pc-host" 2>&1) || fail "tiny host (pkg-config): $out"
echo "$out" | grep -q '^punted 46 bytes to port 1$' || fail "tiny host (pkg-config) said: $out"
unset PKG_CONFIG_PATH

if [ "$DEB" = nodeb ]; then
    echo "PASS (Debian packages not built in this build)"
    exit 0
fi

# The Debian packages.
debs=$WORK/debs
bash "$SRC/packaging/make-debs.sh" "$BIN" "$debs" >"$WORK/debs.log" 2>&1 || fail "make-debs: $(cat "$WORK/debs.log")"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libqarel0 libqarel-dev qarel)
[ -x "$BIN/qarel-dpdk" ] && packages+=(qarel-dpdk)
for p in "${packages[@]}"; do
    [ -f "$debs/${p}_0.1.0_${arch}.deb" ] || fail "no package $p in: $(ls "$debs")"
    dpkg-deb -c "$debs/${p}_0.1.0_${arch}.deb" | awk '{print $6}' >"$WORK/$p.files"
done
contains() {  # PACKAGE PATH
    grep -qx "\./$2" "$WORK/$1.files" || fail "$2 is not in $1: $(cat "$WORK/$1.files")"
}
contains libqarel0 "usr/lib/$multiarch/libqarel.so.0.1.0"
contains libqarel0 "usr/lib/$multiarch/libqarel.so.0"
contains libqarel-dev "usr/lib/$multiarch/libqarel.so"
contains libqarel-dev usr/include/qarel.h
contains libqarel-dev "usr/lib/$multiarch/pkgconfig/qarel.pc"
contains libqarel-dev "usr/lib/$multiarch/cmake/qarel/qarelConfig.cmake"
for program in qarel-raw qarel-pcap qarelctl qarel-linuxcp qarelgen qarel-exporter; do
    contains qarel "usr/bin/$program"
    contains qarel "usr/share/man/man1/$program.1.gz"
done
contains qarel lib/systemd/system/qarel-raw@.service
for p in "${packages[@]}"; do
    contains "$p" "usr/share/doc/$p/copyright"
    # Only qarel-dpdk brings DPDK in.
    deps=$(dpkg-deb -f "$debs/${p}_0.1.0_${arch}.deb" Depends)
    if [ "$p" = qarel-dpdk ]; then
        grep -q librte-eal <<<"$deps" || fail "qarel-dpdk does not depend on DPDK: $deps"
        contains qarel-dpdk usr/bin/qarel-dpdk
    else
        ! grep -q librte <<<"$deps" || fail "$p depends on DPDK: $deps"
    fi
done
dpkg-deb -f "$debs/libqarel-dev_0.1.0_${arch}.deb" Depends | grep -q libssl-dev || fail "libqarel-dev lacks libssl-dev"
dpkg-deb -f "$debs/qarel_0.1.0_${arch}.deb" Depends | grep -q 'libqarel0 (>= 0.1.0)' || fail "qarel lacks libqarel0"
dpkg-deb -x "$debs/libqarel0_0.1.0_${arch}.deb" "$WORK/lib0"
soname=$(objdump -p "$WORK/lib0/usr/lib/$multiarch/libqarel.so.0.1.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libqarel.so.0 ] || fail "SONAME $soname"
if file "$WORK/lib0/usr/lib/$multiarch/libqarel.so.0.1.0" | grep -q 'not stripped'; then fail "library not stripped"; fi

if command -v lintian >/dev/null; then
    # Errors fail; warnings are shown.
    lintian --tag-display-limit 0 "$debs"/*.deb >"$WORK/lintian.out" 2>&1 || true
    grep '^E: ' "$WORK/lintian.out" && fail "lintian errors (above)"
    grep '^W: ' "$WORK/lintian.out" || true
    echo "lintian: $(grep -c '^E: ' "$WORK/lintian.out" || true) errors, $(grep -c '^W: ' "$WORK/lintian.out" || true) warnings"
else
    skipped+=("lintian (not installed)")
fi

# The clean root.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "SKIP: the clean-root install needs root and unshare"
    exit 0
fi
root=$WORK/root
mkdir -p "$root" "$WORK/upper" "$WORK/overlay-work" "$WORK/in"
cp "$debs"/*.deb "$WORK/in/"
cp -r "$SRC/examples/host" "$WORK/in/example"
cat >"$WORK/in/commands.txt" <<'EOF'
portvrf_add_0_1
portvrf_add_1_1
neigh4_add_4096_10.2.0.2_02:00:00:00:02:02_1_02:00:00:00:02:01_1
route4_add_10.2.0.0_16_4096_0_1
xcvrs_0
EOF
# A UDP frame 10.1.0.5 > 10.2.0.9, TTL 64, received on port 0.
frame=02000000010102000000010508004500002000010000401166bc0a0100050a0200090fa00fa0000c000061626364
cat >"$WORK/in/run.sh" <<EOF
set -eu
cd /qarel-test
dpkg -i $(for p in "${packages[@]}"; do printf '%s ' "${p}_0.1.0_${arch}.deb"; done) >dpkg.log 2>&1 || { cat dpkg.log; exit 1; }
for p in ${packages[*]}; do dpkg -s \$p | grep -q '^Status: install ok installed' || { echo "\$p not installed"; exit 1; }; done
cc -std=c11 -Wall -Wextra -Werror -o example-host example/host.c \$(pkg-config --cflags --libs qarel) -lpthread
ldd example-host | grep -Eq 'libqarel.so.0 => (/usr)?/lib/$multiarch/libqarel.so.0' || { ldd example-host; exit 1; }
# The service units of the installed packages (templates as an instance).
if command -v systemd-analyze >/dev/null; then
    mkdir -p units
    cp /lib/systemd/system/qarel-linuxcp.service /lib/systemd/system/qarel-exporter.service units/
    cp /lib/systemd/system/qarel-raw@.service units/qarel-raw@example.service
    [ ! -e /lib/systemd/system/qarel-dpdk@.service ] || cp /lib/systemd/system/qarel-dpdk@.service units/qarel-dpdk@example.service
    systemd-analyze verify units/*.service >verify.out 2>&1 || { echo "systemd-analyze verify:"; cat verify.out; exit 1; }
    [ ! -s verify.out ] || { echo "systemd-analyze verify:"; cat verify.out; exit 1; }
    echo "systemd-analyze verify: \$(ls units | tr '\n' ' ')clean"
else
    echo "SKIP: systemd-analyze verify (systemd-analyze missing)"
fi
mkfifo frames
qarelctl -p 0 -c commands.txt >ctl.out 2>ctl.err </dev/null &
ctl=\$!
for i in \$(seq 100); do grep -q 'listening' ctl.err 2>/dev/null && break; sleep 0.1; done
port=\$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' ctl.err | head -1)
[ -n "\$port" ] || { echo "qarelctl: no port: \$(cat ctl.err)"; exit 1; }
qarelNOCONS=1 ./example-host 127.0.0.1 \$port <frames >host.out 2>host.err &
host=\$!
exec 3>frames
# The route is in place once the xcvrs reply came: the channel is in order.
for i in \$(seq 100); do grep -q '^xcvrs_end 0' ctl.out && break; sleep 0.1; done
grep -q '^xcvrs_txt 0 stdin-stdout port 0' ctl.out || { echo "no xcvrs reply: \$(cat ctl.out) \$(cat host.err)"; exit 1; }
echo "0 $frame" >&3
for i in \$(seq 100); do grep -q '^tx ' host.out && break; sleep 0.1; done
exec 3>&-
wait \$host || { echo "example host failed: \$(cat host.err)"; exit 1; }
kill \$ctl 2>/dev/null || true
cat host.out host.err
EOF
set +e
unshare -m bash -c "
    set -e
    mount -t overlay overlay -o lowerdir=/,upperdir='$WORK/upper',workdir='$WORK/overlay-work' '$root'
    for d in usr/local tmp root home; do mount -t tmpfs tmpfs '$root'/\$d; done
    for d in '$SRC' '$BIN'; do [ -d '$root'\$d ] && mount -t tmpfs tmpfs '$root'\$d; done
    mkdir -p '$root/qarel-test'
    mount --bind '$WORK/in' '$root/qarel-test'
    mount -t proc proc '$root/proc'
    mount --rbind /dev '$root/dev'
    dpkg-query -W qarel libqarel0 2>/dev/null | grep -q . && { echo 'qarel is installed on this machine: not a clean root'; exit 3; }
    chroot '$root' bash /qarel-test/run.sh
" >"$WORK/root.log" 2>&1
rc=$?
set -e
if [ $rc -eq 3 ]; then
    echo "SKIP: $(tail -1 "$WORK/root.log")"
    exit 0
fi
[ $rc -eq 0 ] || fail "clean root: $(cat "$WORK/root.log")"
# The frame left port 1 to the neighbour's MAC from ours, TTL 63.
sent=$(sed -n 's/^tx 1 //p' "$WORK/root.log")
[ "${sent:0:24}" = 020000000202020000000201 ] || fail "routed frame MACs: $(cat "$WORK/root.log")"
[ "${sent:44:2}" = 3f ] || fail "routed frame TTL: $sent"
[ ${#sent} -eq ${#frame} ] || fail "routed frame length: $sent"
grep -q '^port 0: rx 1 ' "$WORK/root.log" || fail "port counters: $(cat "$WORK/root.log")"
grep -E '^(tx |port [0-9]: |systemd-analyze|SKIP)' "$WORK/root.log"
for s in "${skipped[@]+"${skipped[@]}"}"; do echo "SKIP: $s"; done
echo PASS
