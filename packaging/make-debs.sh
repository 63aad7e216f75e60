#!/bin/bash
# Builds the Debian packages from a configured and built tree:
#   libqarel0     the library (libqarel.so.0)
#   libqarel-dev  header, pkg-config file, CMake package config, example host
#   qarel         qarel-pcap, qarel-raw, qarelctl, qarel-linuxcp, qarelgen,
#                 qarel-exporter,
#                 their manual pages, service units and settings
#   qarel-dpdk    qarel-dpdk (the only package that depends on DPDK), when built
# Each is installed from its CMake component into a staging root, stripped,
# given its copyright, changelog and control files and packed with dpkg-deb.
#   make-debs.sh BUILD_DIR OUT_DIR
set -euo pipefail
BIN=$(cd "${1:?usage: make-debs.sh BUILD_DIR OUT_DIR}" && pwd)
OUT=${2:?usage: make-debs.sh BUILD_DIR OUT_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/.." && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture strip chrpath gzip; do
    command -v "$tool" >/dev/null || { echo "make-debs.sh: $tool is missing" >&2; exit 3; }
done

version=$(sed -n 's/^project(qarel VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
maintainer="qarel developers <qarel@example.org>"
libdir=usr/lib/$multiarch
stage=$OUT/stage
rm -rf "$stage" "$OUT"/*.deb
mkdir -p "$stage"

# shlibs for dpkg-shlibdeps: libqarel.so.0 comes from libqarel0.
mkdir -p "$stage/shlibdeps/debian"
printf 'Source: qarel\n\nPackage: qarel\nArchitecture: any\n' >"$stage/shlibdeps/debian/control"
echo "libqarel 0 libqarel0 (>= $version)" >"$stage/shlibdeps/debian/shlibs.local"

stage_component() {  # PACKAGE COMPONENT
    local root=$stage/$1
    mkdir -p "$root"
    DESTDIR=$root cmake --install "$BIN" --prefix /usr --component "$2" >/dev/null
}

finish() {  # PACKAGE SECTION SUMMARY DESCRIPTION [DEPENDS] [EXTRA_CONTROL]
    local pkg=$1 section=$2 summary=$3 description=$4 depends=${5:-} extra=${6:-}
    local root=$stage/$pkg doc=$stage/$pkg/usr/share/doc/$pkg
    mkdir -p "$doc" "$root/DEBIAN"
    cp "$HERE/debian/copyright" "$doc/copyright"
    gzip -9n -c "$HERE/debian/changelog" >"$doc/changelog.gz"
    # Binaries and the library: no symbols, no run path (Debian's paths find
    # the library).
    local f
    while IFS= read -r -d '' f; do
        if file -b "$f" | grep -q '^ELF'; then
            chrpath -d "$f" >/dev/null 2>&1 || true
            strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
        fi
    done < <(find "$root" -type f \( -path '*/bin/*' -o -name '*.so*' \) -print0)
    # Manual pages are compressed.
    find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
    find "$root" -type d -exec chmod 755 {} +
    find "$root" -type f ! -path '*/DEBIAN/*' -exec chmod go-w {} +
    # Library dependencies of the ELF files.
    local elves=() shlibs=""
    while IFS= read -r -d '' f; do
        file -b "$f" | grep -q '^ELF' && elves+=("$f")
    done < <(find "$root" -type f ! -path '*/DEBIAN/*' -print0)
    if [ ${#elves[@]} -gt 0 ]; then
        shlibs=$(cd "$stage/shlibdeps" && dpkg-shlibdeps -O -l"$stage/libqarel0/$libdir" "${elves[@]}" \
            2>"$stage/$pkg.shlibdeps.log" | sed -n 's/^shlibs:Depends=//p')
    fi
    [ -n "$depends" ] && shlibs="${shlibs:+$shlibs, }$depends"
    local size
    size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
    {
        echo "Package: $pkg"
        echo "Version: $version"
        echo "Architecture: $arch"
        echo "Maintainer: $maintainer"
        echo "Installed-Size: $size"
        [ -n "$shlibs" ] && echo "Depends: $shlibs"
        [ -n "$extra" ] && printf '%s\n' "$extra"
        echo "Section: $section"
        echo "Priority: optional"
        echo "Description: $summary"
        printf '%s\n' "$description" | sed 's/^$/./; s/^/ /'
    } >"$root/DEBIAN/control"
    (cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0r md5sum) \
        >"$root/DEBIAN/md5sums"
    if [ -d "$root/etc" ]; then
        (cd "$root" && find etc -type f -printf '/%p\n' | sort) >"$root/DEBIAN/conffiles"
    fi
    dpkg-deb --root-owner-group -Zxz --build "$root" "$OUT/${pkg}_${version}_${arch}.deb" >/dev/null
    echo "$OUT/${pkg}_${version}_${arch}.deb"
}

# libqarel0
stage_component libqarel0 lib
[ -d "$stage/libqarel0/$libdir" ] || {
    echo "make-debs.sh: the build installs the library elsewhere than /$libdir:" \
        "configure it with -DCMAKE_INSTALL_LIBDIR=lib/$multiarch" >&2
    exit 1
}
soname=$(cd "$stage/libqarel0/$libdir" && ls libqarel.so.* | sort | head -1)
[ "$soname" = libqarel.so.0 ] || { echo "make-debs.sh: the library has no SONAME libqarel.so.0 ($soname)" >&2; exit 1; }
echo "libqarel 0 libqarel0 (>= $version)" >"$stage/libqarel0.shlibs"
mkdir -p "$stage/libqarel0/DEBIAN"
cp "$stage/libqarel0.shlibs" "$stage/libqarel0/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$stage/libqarel0/DEBIAN/triggers"
finish libqarel0 libs "qarel router forwarding plane library" \
"qarel is a software forwarding plane for a router: a shared library that a
host program loads. The host hands it every received frame; the library
routes, label-switches, bridges, tunnels, encrypts, replicates, punts or drops
it and hands frames back. A control plane in another process programs its
tables over a stream socket with short text lines.

This package contains the shared library." "" "Multi-Arch: same"

# libqarel-dev
stage_component libqarel-dev dev
finish libqarel-dev libdevel "qarel router forwarding plane library (development files)" \
"qarel is a software forwarding plane for a router, built as a shared library
that a host program loads.

This package contains the C header qarel.h, the pkg-config file, the CMake
package configuration and an example host in C." "libqarel0 (= $version), libssl-dev" "Multi-Arch: same"

# qarel
stage_component qarel tools
mkdir -p "$stage/qarel/etc/qarel" "$stage/qarel/lib/systemd/system"
cp "$HERE"/etc/*.conf "$stage/qarel/etc/qarel/"
rm -f "$stage/qarel/etc/qarel/dpdk-"*.conf
cp "$HERE/systemd/qarel-raw@.service" "$HERE/systemd/qarel-linuxcp.service" "$stage/qarel/lib/systemd/system/"
[ ! -e "$HERE/systemd/qarel-exporter.service" ] ||
    cp "$HERE/systemd/qarel-exporter.service" "$stage/qarel/lib/systemd/system/"
finish qarel net "router forwarding plane qarel: hosts and tools" \
"qarel is a software forwarding plane for a router, built as a shared library
that a host program loads.

This package contains the hosts and tools:
 qarel-raw: the data plane on Linux interfaces through packet sockets;
 qarel-pcap: the data plane replaying pcap captures offline;
 qarel-linuxcp: makes Linux (and FRR or BIRD on it) the control plane;
 qarelctl: a control-plane stand-in for tests and experiments;
 qarelgen: a UDP frame generator;
 qarel-exporter: the counters in the OpenMetrics format for Prometheus;
with their manual pages, systemd units and settings in /etc/qarel."

# qarel-dpdk
if [ -x "$BIN/qarel-dpdk" ]; then
    stage_component qarel-dpdk dpdk
    mkdir -p "$stage/qarel-dpdk/etc/qarel" "$stage/qarel-dpdk/lib/systemd/system"
    cp "$HERE"/etc/dpdk-*.conf "$stage/qarel-dpdk/etc/qarel/"
    cp "$HERE/systemd/qarel-dpdk@.service" "$stage/qarel-dpdk/lib/systemd/system/"
    finish qarel-dpdk net "qarel router forwarding plane on DPDK ports" \
"qarel is a software forwarding plane for a router, built as a shared library
that a host program loads.

This package contains qarel-dpdk, the data plane on DPDK ports (NICs bound
to a DPDK driver, AF_XDP and AF_PACKET sockets, memif links), its manual page,
its systemd unit and settings. The poll mode drivers come with Debian's DPDK
packages (dpdk, or the librte-net-* package of the NIC)." "" "Recommends: dpdk"
fi
