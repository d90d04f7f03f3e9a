#!/usr/bin/env bash
# Fuzzes veskan-check's core with libFuzzer for SECONDS (default 60): the fuzz build of the tree
# (VESKAN_FUZZ, clang with -fsanitize=fuzzer,address,undefined) in build/fuzz, seeded from
# tests/fuzz/corpus, with the inputs it finds kept in build/fuzz/corpus for the next run. It is
# not part of tests/all.sh, which replays tests/fuzz/corpus in every suite instead. An input
# that fails is left in build/fuzz/ and the script fails: once fixed, add it to tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out"
cmake -S . -B "$out" -DVESKAN_FUZZ=ON -DVESKAN_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g' >"$out.log" 2>&1 ||
    { cat "$out.log"; exit 1; }
cmake --build "$out" --target check_fuzz -j"$(nproc)" >>"$out.log" 2>&1 ||
    { cat "$out.log"; exit 1; }
mkdir -p "$out/corpus"
# Inputs up to an x86 image of 255 blocks and past the core's window of 192 KiB.
exec "$out/tests/fuzz/check_fuzz" -max_total_time="$seconds" -max_len=300000 \
    -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" tests/fuzz/corpus
