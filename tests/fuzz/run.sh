#!/usr/bin/env bash
# Fuzzes veskan-check's core, romcheck.cpp, with libFuzzer for SECONDS (default 60): a clang
# build with -fsanitize=fuzzer,address,undefined in build/fuzz, seeded from tests/fuzz/corpus,
# with the inputs it finds kept in build/fuzz/corpus for the next run. It is not part of
# tests/all.sh, which replays tests/fuzz/corpus in every suite instead. An input that fails is
# left in build/fuzz/ and the script fails: once fixed, add it to tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build/fuzz
mkdir -p "$out/corpus"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I. \
    tests/fuzz/target.cpp romcheck.cpp -o "$out/check_fuzz"
# Inputs up to an x86 image of 255 blocks and past the core's window of 192 KiB.
exec "$out/check_fuzz" -max_total_time="$seconds" -max_len=300000 -artifact_prefix="$out/" \
    -print_final_stats=1 "$out/corpus" tests/fuzz/corpus
