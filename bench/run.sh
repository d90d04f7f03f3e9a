#!/usr/bin/env bash
# Figures for veskan on the largest input it accepts (16,776,703 bytes): whole-process wall time
# against cat copying the same file, measured in the same run, and peak memory for an empty and
# for that input. Run by hand, not by the tests: bash bench/run.sh
# Needs hyperfine and GNU time (Debian packages hyperfine and time).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
    echo "bench/run.sh: install ${missing[*]} first (apt-get install ${missing[*]})" >&2
    exit 1
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVESKAN_TESTS=OFF >/dev/null
cmake --build build/bench >/dev/null
exe=$PWD/build/bench/veskan

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 16776703 /dev/urandom >largest.bin
: >empty.bin

hyperfine --style basic --warmup 10 --runs 100 --export-csv times.csv \
    -n cat 'cat largest.bin > copy.bin' -n veskan "$exe largest.bin"

median() { awk -F, -v name="$1" '$1 == name { print $4 * 1000 }' times.csv; }
peak_kib() { /usr/bin/time -f %M -o rss.txt "$exe" "$1" >/dev/null && cat rss.txt; }

cat_ms=$(median cat)
veskan_ms=$(median veskan)
empty_kib=$(peak_kib empty.bin)
largest_kib=$(peak_kib largest.bin)

awk -v c="$cat_ms" -v v="$veskan_ms" -v e="$empty_kib" -v l="$largest_kib" 'BEGIN {
    ratio = v / c
    growth = l - e
    printf "\nmedian wall time: veskan %.1f ms, cat %.1f ms, ratio %.2f (target at most 1.20: %s)\n",
        v, c, ratio, ratio <= 1.2 ? "met" : "MISSED"
    printf "peak memory: empty input %d KiB, largest input %d KiB, growth %d KiB (target at most 512: %s)\n",
        e, l, growth, growth <= 512 ? "met" : "MISSED"
    exit (ratio <= 1.2 && growth <= 512) ? 0 : 1
}'
