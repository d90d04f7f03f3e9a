#!/usr/bin/env bash
# Figures for veskan on the largest input it accepts (16,776,703 bytes): whole-process wall time
# against cat copying the same file, measured in the same run, and peak memory for an empty and
# for that input, on the file system that holds build/. Run by hand, not by the tests:
#   bash bench/run.sh
# Needs hyperfine and GNU time (Debian packages hyperfine and time).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
    echo "bench/run.sh needs ${missing[*]}. Install as root (or with sudo in front of each command):" >&2
    echo "  apt-get update" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVESKAN_TESTS=OFF >/dev/null
cmake --build build/bench >/dev/null
exe=$PWD/build/bench/veskan

# The files live on the build's own file system, which is what a Makefile run sees; /tmp may be
# a tmpfs, where cat's in-kernel copy gains more than veskan's streaming does.
work=$PWD/build/bench/work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"
fs=$(df --output=fstype . | tail -1)
head -c 16776703 /dev/urandom >largest.bin
: >empty.bin

# The load of a shared machine drifts, so the two commands are timed in alternating rounds and
# each round gives its own ratio; the figure is the median of those ratios.
rounds=5
for round in $(seq "$rounds"); do
    if ((round % 2)); then
        order=(-n cat 'cat largest.bin > copy.bin' -n veskan "$exe largest.bin")
    else
        order=(-n veskan "$exe largest.bin" -n cat 'cat largest.bin > copy.bin')
    fi
    hyperfine --style none --warmup 5 --runs 30 --export-csv "round$round.csv" "${order[@]}"
done

median_of() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_ms() { awk -F, -v name="$1" '$1 == name { print $4 * 1000 }' round*.csv | median_of; }
ratios=$(for f in round*.csv; do
    awk -F, '$1 == "cat" { c = $4 } $1 == "veskan" { v = $4 } END { printf "%.2f\n", v / c }' "$f"
done)
ratio=$(median_of <<<"$ratios")
# The peak resident size varies from run to run with the address layout, so each figure is the
# largest of several runs, and the growth is the difference of those two peaks.
peak_kib() {
    for _ in 1 2 3 4 5 6 7; do
        /usr/bin/time -f %M -o rss.txt "$exe" "$1" >/dev/null && cat rss.txt
    done | sort -n | tail -1
}

cat_ms=$(median_ms cat)
veskan_ms=$(median_ms veskan)
empty_kib=$(peak_kib empty.bin)
largest_kib=$(peak_kib largest.bin)

awk -v c="$cat_ms" -v v="$veskan_ms" -v ratio="$ratio" -v rounds="${ratios//$'\n'/ }" -v e="$empty_kib" \
    -v l="$largest_kib" -v fs="$fs" 'BEGIN {
    growth = l - e
    printf "file system of build/bench/work: %s\n", fs
    printf "median wall time: veskan %.1f ms, cat %.1f ms\n", v, c
    printf "veskan / cat by round: %s; median %.2f (target at most 1.20: %s)\n",
        rounds, ratio, ratio <= 1.2 ? "met" : "MISSED"
    printf "peak memory: empty input %d KiB, largest input %d KiB, growth %d KiB (target at most 512: %s)\n",
        e, l, growth, growth <= 512 ? "met" : "MISSED"
    exit (ratio <= 1.2 && growth <= 512) ? 0 : 1
}'
