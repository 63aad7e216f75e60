#!/bin/sh
# Line coverage of the frame and command fuzz targets, per file of the
# packet path: builds build-cov (clang, QAREL_FUZZ and QAREL_COVERAGE),
# runs each target over its committed corpus and regression inputs, then
# fuzzes for SECONDS more (default 0), and prints llvm-cov's report of
# ingress/ and egress/ (and, with the command target, runtime/, state/ and
# egress/, which has the injection the commands drive).
# usage: tests/fuzz/coverage.sh [SECONDS]
set -e
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-0}
cd "$top"
CC=clang CXX=clang++ cmake -S . -B build-cov -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQAREL_FUZZ=ON -DQAREL_COVERAGE=ON >/dev/null
cmake --build build-cov -j"$(nproc)" --target qarel_fuzz_frames qarel_fuzz_commands >/dev/null
work=$top/build-cov/coverage
rm -rf "$work"
mkdir -p "$work/new-frames" "$work/new-commands"
cd "$work"
run() {  # target corpus-dir [options]
    t=$1 c=$2
    shift 2
    LLVM_PROFILE_FILE="$work/$t-%p.profraw" "$top/build-cov/tests/qarel_fuzz_$t" "$@" -runs=0 -max_len=70000 \
        "$top/tests/fuzz/regress/$t" "$c" >/dev/null 2>&1
    if [ "$seconds" -gt 0 ]; then
        LLVM_PROFILE_FILE="$work/$t-fuzz-%p.profraw" "$top/build-cov/tests/qarel_fuzz_$t" "$@" \
            -max_total_time="$seconds" -max_len=4096 "$work/new-$t" "$c" >/dev/null 2>&1 || true
    fi
}
run frames "$top/tests/fuzz/corpus/frames"
run commands "$top/tests/fuzz/corpus/commands" -detect_leaks=0 -dict="$top/tests/fuzz/commands.dict"
# The targets link the library's objects; a build that links libqarel.so
# instead needs it named as an object of its own.
lib=
if ldd "$top/build-cov/tests/qarel_fuzz_frames" | grep -q libqarel.so; then lib="-object $top/build-cov/libqarel.so"; fi
llvm-profdata merge -sparse "$work"/frames-*.profraw -o frames.profdata
llvm-profdata merge -sparse "$work"/commands-*.profraw -o commands.profdata
# Headers are compiled through the layer directories of the build
# (build-cov/layers/LAYER/...): files are picked by their directory name.
echo "frames target:"
llvm-cov report "$top/build-cov/tests/qarel_fuzz_frames" $lib -instr-profile=frames.profdata \
    -ignore-filename-regex='(^|/)(tests|hosts|core|runtime|state|telemetry)/|qarel\.h$'
echo "commands target:"
llvm-cov report "$top/build-cov/tests/qarel_fuzz_commands" $lib -instr-profile=commands.profdata \
    -ignore-filename-regex='(^|/)(tests|hosts|core|ingress|telemetry)/|qarel\.h$'
