#!/bin/bash
# Mutation run of the feature table (state/features.h) and the express
# permission loop (state/direct.cpp): each mutant deletes one condition
# (an entry's predicate becomes false, or the routed-mode test goes) or one
# whole entry, is built, and the express-lane and feature-table tests run on
# it (each case in its own process, as ctest runs them).  Every mutant must
# fail the build or a test; the script prints one line
# per mutant and exits non-zero if any survived.
#
#   tools/mutate-features.sh [WORK_DIR]    (default /tmp/qarel-mutants)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/qarel-mutants}
jobs=${JOBS:-4}
rm -rf "$work"
mkdir -p "$work/src"
git -C "$src" ls-files -z | (cd "$src" && xargs -0 cp --parents -t "$work/src")
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j"$jobs" --target qarel_scenario >/dev/null
features="$work/src/state/features.h"
direct="$work/src/state/direct.cpp"
cp "$features" "$work/features.h.orig"
cp "$direct" "$work/direct.cpp.orig"

survivors=0
run() {  # name: builds and tests the mutant in place, restores the sources
    local name=$1 verdict
    if ! cmake --build "$work/build" -j"$jobs" --target qarel_scenario >"$work/last-build.log" 2>&1; then
        verdict="killed (build)"
    elif ! (cd "$work/build" && ctest -j"$jobs" --timeout 120 -R 'ExpressLane|FeatureTable') \
            >"$work/last-test.log" 2>&1; then
        verdict="killed ($(grep -cE '^\s+[0-9]+ - ' "$work/last-test.log" || true) cases failed)"
    else
        verdict="SURVIVED"
        survivors=$((survivors + 1))
    fi
    printf '%-40s %s\n' "$name" "$verdict"
    cp "$work/features.h.orig" "$features"
    cp "$work/direct.cpp.orig" "$direct"
}

# The entries: one line each that starts with '{Feature::NAME,'.
mapfile -t names < <(grep -oE '^    \{Feature::[A-Za-z0-9]+,' "$features" | sed -E 's/.*::([A-Za-z0-9]+),/\1/')
for n in "${names[@]}"; do
    # the predicate of entry n is never on
    python3 - "$features" "$n" <<'EOF'
import re, sys
path, name = sys.argv[1], sys.argv[2]
s = open(path).read()
start = s.index('    {Feature::%s,' % name)
end = s.index('},\n', start) + 3
entry = s[start:end]
mutated = re.sub(r'QAREL_(PORT|VRF)_ON\((?:[^()]|\([^()]*(?:\([^()]*\))?[^()]*\))*\)', 'QAREL_PORT_ON(false)', entry, count=1)
mutated = re.sub(r'&featurepred::\w+', 'QAREL_PORT_ON(false)', mutated, count=1)
assert mutated != entry, name
open(path, 'w').write(s[:start] + mutated + s[end:])
EOF
    run "condition $n"
    # the whole entry is gone
    python3 - "$features" "$n" <<'EOF'
import sys
path, name = sys.argv[1], sys.argv[2]
s = open(path).read()
start = s.index('    {Feature::%s,' % name)
end = s.index('},\n', start) + 3
open(path, 'w').write(s[:start] + s[end:])
EOF
    run "entry $n"
done

# the routed-mode condition of the In bits
sed -i 's/    if (live(p.command) == kPortRoute) bits |= kExpressIn4 | kExpressIn6;/    bits |= kExpressIn4 | kExpressIn6;/' "$direct"
cmp -s "$direct" "$work/direct.cpp.orig" && { echo "routed-mode condition not found"; exit 1; }
run "condition routed mode"

echo "survivors: $survivors"
[ "$survivors" -eq 0 ]
