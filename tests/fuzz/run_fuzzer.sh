#!/bin/sh
# Runs one fuzz target briefly: every regression input once, then
# `seconds` of fuzzing from the committed corpus (QAREL_FUZZ_SECONDS in the
# environment overrides it).  New inputs go to `work`.
# usage: run_fuzzer.sh binary corpus-dir regress-dir work-dir seconds [libFuzzer options]
set -e
bin=$1 corpus=$2 regress=$3 work=$4 seconds=${QAREL_FUZZ_SECONDS:-$5}
shift 5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
  "$bin" "$@" -timeout=10 "$regress"/*
fi
mkdir -p new
"$bin" "$@" -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 new "$corpus"
