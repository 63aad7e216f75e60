#!/bin/sh
# Builds the benchmarks in their own build directory, runs them all and
# prints one table (figure, ours, reference, ratio); writes bench/RESULTS.md and
# the scaling curves beside it (bench/scaling.png).
#
#   bench/run.sh            full run (about 10 minutes)
#   bench/run.sh --quick    shorter measurements, for a smoke test
#   bench/run.sh --ordered  full run, each benchmark's repetitions one after
#                           another (for a machine nothing else runs on)
#
# QAREL_BENCH_BUILD overrides the build directory (default build-bench).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QAREL_BENCH_BUILD:-$root/build-bench}
mintime=0.5
reps=5
results=$root/bench/RESULTS.md
interleave=1
if [ "${1:-}" = "--quick" ]; then
    mintime=0.05
    reps=1
    results=$build/bench/results/RESULTS-quick.md
fi
[ "${1:-}" = "--ordered" ] && interleave=0

# The commit measured; changes other than to the results file are noted.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || true)
if [ -n "$commit" ] &&
    [ -n "$(git -C "$root" status --porcelain --untracked-files=no -- . ':!bench/RESULTS.md' 2>/dev/null)" ]; then
    commit="$commit with local changes"
fi

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQAREL_BENCH=ON -DQAREL_TESTS=OFF >"$build/cmake.log" 2>&1 ||
    { cat "$build/cmake.log"; exit 1; }
cmake --build "$build" -j8 --target qarel_bench_forward qarel_bench_filter qarel_bench_lookup qarel_bench_program \
    qarel_bench_crypt \
    qarel_bench_records qarel-routegen >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }

out=$build/bench/results
mkdir -p "$out"
rm -f "$out"/*.json
bin=$build/bench
common="--benchmark_min_time=$mintime --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true"
# Repetitions run interleaved in random order, so that load from other jobs
# spreads over all figures instead of landing on a few.  On a quiet machine
# --ordered runs them in order: interleaved, some per-frame rows with 4 and
# 8 threads fell to one thread's rate in a run where the same rows alone
# scaled (cause not established).
[ "$reps" -gt 1 ] && [ "$interleave" = 1 ] && common="$common --benchmark_enable_random_interleaving=true"
export qarelNOCMDS=1

echo "== lookups" >&2
"$bin/qarel_bench_lookup" $common --benchmark_out="$out/lookup.json" --benchmark_out_format=json >&2 || true
echo "== encryption" >&2
"$bin/qarel_bench_crypt" $common --benchmark_out="$out/crypt.json" --benchmark_out_format=json >&2 || true
echo "== forwarding" >&2
"$bin/qarel_bench_forward" $common --benchmark_out="$out/forward.json" --benchmark_out_format=json >&2 || true
echo "== filters" >&2
"$bin/qarel_bench_filter" $common --benchmark_out="$out/filter.json" --benchmark_out_format=json >&2 || true
# Programming and memory: each family in a fresh process, so the resident
# set of one does not carry freed memory into the next.
for filter in 'prog/channel' 'prog/route4' 'prog/route6' 'prog/neigh4' 'prog/bridgemac'; do
    echo "== $filter" >&2
    name=$(echo "$filter" | tr '/' '_')
    "$bin/qarel_bench_program" --benchmark_filter="$filter" \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json >&2 || true
done
"$bin/qarel_bench_records" >"$out/records.txt"

# The scaling chart needs Debian's matplotlib.
if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q python3-matplotlib >/dev/null || true
fi
/usr/bin/python3 "$root/bench/report.py" --out "$results" --command "bench/run.sh" \
    --chart "$(dirname "$results")/scaling.png" \
    --records "$out/records.txt" --commit "$commit" --notes "$root/bench/NOTES.md" "$out"/*.json
