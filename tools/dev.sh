#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, runs.
#   tools/dev.sh example [NAME [OPTIONS]]  build and replay examples/NAME
#                          (default: router) through qarel-pcap into
#                          out/NAME; OPTIONS go to qarel-pcap (--trace 20)
#   tools/dev.sh test      build and run the whole suite, then again with
#                          address and undefined-behaviour sanitizers, then
#                          the concurrency tests with the thread sanitizer,
#                          then the fuzzers (root for the system tests)
#   tools/dev.sh tsan      only the concurrency tests, built with clang and
#                          the thread sanitizer in build-tsan
#   tools/dev.sh fuzz [S]  build the libFuzzer targets with clang in
#                          build-fuzz and run each for S seconds (default 20)
#   tools/dev.sh deps      only install the packages the project needs
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake g++ make pkg-config libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libpcap-dev
          tshark python3-scapy iproute2 iputils-ping tcpdump socat libnl-3-dev libnl-route-3-dev bird2 frr
          ethtool libdpdk-dev dpdk dpdk-dev dpkg-dev python3-cryptography openvpn wireguard-go
          clang libclang-rt-14-dev lintian chrpath file man-db systemd prometheus)

deps() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q >/dev/null
    $sudo apt-get install -y -q "${missing[@]}" >/dev/null
}

build() {  # build DIR [cmake args...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

# Tests where packet threads, the export loop or the console read while the
# command thread writes.
tsan_tests='Concurrency|CountsStayExact|TablesChangeWhilePacketsAreRouted|MembersChangeWhilePacketsFlow|ReadersAlwaysSeeRecordsThatStay|ReadersSeeOnlyInstalledLiveRecords|ReadersKeepTheNextHopOfTheirEntry|Retire\.|Counters\.|RemovedRecord|LookupsDuringUpdates|ReclaimStall|EightThreadsGetDistinctSequenceNumbers|RekeyUnderTraffic'

tsan() {
    CC=clang CXX=clang++ build build-tsan -DQAREL_TSAN=ON -DQAREL_TESTS=ON >/dev/null
    # A report fails the test that produced it.
    (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
        ctest -j"$jobs" --output-on-failure --timeout 600 -R "$tsan_tests")
}

fuzz() {
    local seconds=${1:-20}
    if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || [ "$seconds" -gt 86400 ]; then
        echo "tools/dev.sh fuzz: SECONDS must be a whole number from 1 to 86400, not '$seconds'" >&2
        exit 2
    fi
    CC=clang CXX=clang++ build build-fuzz -DQAREL_FUZZ=ON >/dev/null
    (cd build-fuzz && QAREL_FUZZ_SECONDS=$seconds ctest --output-on-failure --timeout 600 -L fuzz)
}

case "${1:-}" in
deps)
    deps
    ;;
example)
    name=${2:-router}
    if [ ! -f "examples/$name/args" ]; then
        echo "tools/dev.sh: no example named '$name' (see examples/)" >&2
        exit 2
    fi
    deps
    # Only the library and the pcap host, quietly: the log is shown only
    # when the build fails.
    mkdir -p out
    if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build build -j"$jobs" --target qarel-pcap; } >out/build.log 2>&1; then
        cat out/build.log >&2
        echo "tools/dev.sh: the build failed (log above, also in out/build.log)" >&2
        exit 1
    fi
    exec build/qarel-pcap --no-echo $(cat "examples/$name/args") --out "out/$name" "${@:3}"
    ;;
test)
    cat <<EOF_TEST
tools/dev.sh test runs, each in its own build directory:
  1. build/: the whole ctest suite (unit, scenario, oracle, pcap host, packages, docs and,
     as root, the system tests in network namespaces)
  2. build-sanitize/: the same suite built with ASan and UBSan
  3. build-tsan/: the concurrency tests built with clang and TSan
  4. build-fuzz/: every libFuzzer target for 20 seconds
It takes about 15 to 20 minutes on 8 cores (each build 2 to 6 minutes, each suite about 2), an hour or more on 2.
EOF_TEST
    if [ "$(id -u)" -ne 0 ]; then
        echo "Not root: the system tests (network namespaces, raw sockets, DPDK) need root and are skipped;" \
            "run it as root (sudo tools/dev.sh test) for the whole suite."
    fi
    deps
    build build
    (cd build && ctest -j"$jobs" --output-on-failure --timeout 300)
    build build-sanitize -DQAREL_SANITIZE=ON
    (cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j"$jobs" --output-on-failure --timeout 600)
    tsan
    fuzz 20
    ;;
tsan)
    deps
    tsan
    ;;
fuzz)
    deps
    fuzz "${2:-20}"
    ;;
*)
    echo "usage: tools/dev.sh example [NAME]|test|tsan|fuzz [SECONDS]|deps" >&2
    exit 2
    ;;
esac
