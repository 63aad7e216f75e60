#!/bin/bash
# check_exports.sh LIBRARY MAP: compares the defined dynamic symbols of
# LIBRARY (nm -D --defined-only) with the global names of the version script
# MAP, and checks the SONAME.  Prints every difference; exits 1 on any.
set -euo pipefail
lib=$1 map=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# the names between "global:" and "local:", one per line
sed -n '/global:/,/local:/p' "$map" | grep -oE '^\s+[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort >"$tmp/allowed"
[ -s "$tmp/allowed" ] || { echo "no names in $map"; exit 1; }

# defined dynamic symbols; the version node itself shows as an absolute symbol
nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' >"$tmp/raw"
sed -E 's/@.*//' "$tmp/raw" | sort >"$tmp/exported"

status=0
if ! diff -u "$tmp/allowed" "$tmp/exported" >"$tmp/diff"; then
    echo "exported symbols differ from $map (- only in the map, + only in the library):"
    grep -E '^[-+][^-+]' "$tmp/diff" || true
    status=1
fi
unversioned=$(grep -v '@@QAREL_0$' "$tmp/raw" || true)
if [ -n "$unversioned" ]; then
    echo "symbols outside the version node QAREL_0:"
    echo "$unversioned"
    status=1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != libqarel.so.0 ]; then
    echo "SONAME is '$soname', not libqarel.so.0"
    status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <"$tmp/exported") symbols exported, all in $map, SONAME $soname"
exit $status
