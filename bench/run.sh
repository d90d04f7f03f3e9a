#!/usr/bin/env bash
# Figures for veskan on the largest input it accepts (16,776,703 bytes): whole-process wall time
# against cat copying the same file, measured in the same run, and peak memory for an empty and
# for that input, on the file system that holds build/. Then veskan-check: its wall time against
# cksum's on a 16 MiB chain of 128 images, its wall time and peak memory on a 16 MiB ROM that it
# reads whole and on Debian's own option ROMs, against its peak on a one-block ROM. Run by hand,
# not by the tests:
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
check=$PWD/build/bench/veskan-check
hello=$PWD/examples/hello.com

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
# peak_kib COMMAND...: the largest peak of seven runs of the command, each of which must succeed.
peak_kib() {
    for _ in 1 2 3 4 5 6 7; do
        /usr/bin/time -f %M -o rss.txt "$@" >/dev/null && cat rss.txt
    done | sort -n | tail -1
}

cat_ms=$(median_ms cat)
veskan_ms=$(median_ms veskan)
empty_kib=$(peak_kib "$exe" empty.bin)
largest_kib=$(peak_kib "$exe" largest.bin)

# veskan-check. Its 16 MiB ROM is an EFI image that veskan makes of the largest input with an
# EFI header, a PCI data structure and a PE driver's headers in front: its 16-bit
# initialisation size and its image length are 32767 blocks, the whole file, which the checker
# sums as a BIOS would and finds clean. The one-block ROM is the example's.
{
    printf '\x55\xaa\x00\x7f\xf1\x0e\x00\x00'          # 55 AA, size 7F(FF), EFI signature
    printf '\x0b\x00\x64\x86\x00\x00'                  # boot-service driver, x64, uncompressed
    printf '\0%.0s' {1..8}                             # reserved
    printf '\x40\x00\x1c\x00\x00\x00'                  # PE image at 40h, PCIR at 1Ch, no PnP
    printf 'PCIR\x86\x80\x0e\x10\x00\x00\x18\x00\x00'   # 8086:100E, 24 bytes, revision 0
    printf '\x00\x00\x02\xff\x7f\x01\x00\x03\x80\x00\x00' # Ethernet, 32767 blocks, EFI, last
    printf '\0%.0s' {1..12}
    printf 'MZ'; printf '\0%.0s' {1..58}; printf '\x40\0\0\0'     # MZ, the PE header at 40h
    printf 'PE\0\0\x64\x86\0\0'; printf '\0%.0s' {1..12}         # x64, no sections
    printf '\xf0\x00\x22\x20'                                  # optional header of F0h bytes
    printf '\x0b\x02'; printf '\0%.0s' {1..66}                   # PE32+
    printf '\x0b\x00'; printf '\0%.0s' {1..170}                  # boot-service driver
} >efi.bin
tail -c +$(($(stat -c %s efi.bin) + 1)) largest.bin >>efi.bin
"$exe" efi.bin >/dev/null && mv VESKAN.ROM largest.rom
"$exe" "$hello" >/dev/null && mv VESKAN.ROM small.rom
"$check" -q largest.rom >/dev/null || { echo "veskan-check finds an error in largest.rom" >&2; exit 1; }
# Debian's ROMs that the checker's tests read, as far as they are installed.
debian=()
for rom in /usr/lib/ipxe/qemu/*.rom /usr/share/seabios/vgabios-*.bin \
    /usr/share/qemu/{linuxboot,linuxboot_dma,multiboot,multiboot_dma,pvh,kvmvapic,sgabios}.bin; do
    [ -f "$rom" ] && debian+=("$rom")
done
# A chain of 128 x86 images of 255 blocks, 16,711,680 bytes, each made by veskan from a header
# with a PCI data structure whose image length is the image's and random bytes after it; only
# the last carries the last-image indicator. The checker reads and sums all of it, as cksum does.
for n in $(seq 128); do
    {
        printf '\x55\xaa\x00\xcb'                             # 55 AA, size, retf
        printf '\0%.0s' {1..20}                                 # reserved
        printf '\x1c\x00\x00\x00'                             # PCIR at 1Ch, no PnP
        printf 'PCIR\x86\x80\x0e\x10\x00\x00\x18\x00\x00'   # 8086:100E, 24 bytes, revision 0
        printf '\x00\x00\x02\xff\x00\x01\x00\x00'             # Ethernet, 255 blocks, x86
        ((n == 128)) && printf '\x80\x00\x00' || printf '\x00\x00\x00'  # indicator
        head -c $((255 * 512 - 1 - 0x34)) /dev/urandom
    } >image.bin
    "$exe" image.bin >/dev/null && cat VESKAN.ROM
done >chain.rom
rm -f image.bin VESKAN.ROM
"$check" -q chain.rom >/dev/null || { echo "veskan-check finds an error in chain.rom" >&2; exit 1; }
for round in $(seq "$rounds"); do
    if ((round % 2)); then
        order=(-n cksum "cksum chain.rom" -n check "$check -q chain.rom")
    else
        order=(-n check "$check -q chain.rom" -n cksum "cksum chain.rom")
    fi
    hyperfine --style none -N --warmup 5 --runs 30 --export-csv "chain$round.csv" "${order[@]}"
done
chain_ratios=$(for f in chain*.csv; do
    awk -F, '$1 == "cksum" { c = $4 } $1 == "check" { v = $4 } END { printf "%.2f\n", v / c }' "$f"
done)
chain_ratio=$(median_of <<<"$chain_ratios")
chain_ms() { awk -F, -v name="$1" '$1 == name { print $4 * 1000 }' chain*.csv | median_of; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)

check_runs=(-n largest "$check -q largest.rom")
((${#debian[@]} == 0)) || check_runs+=(-n debian "$check -q ${debian[*]}")
# Without a shell: a run takes a few milliseconds, too few to take a shell's start-up out of.
hyperfine --style none -N --warmup 5 --runs 30 --export-csv check.csv "${check_runs[@]}"
check_ms() { awk -F, -v name="$1" '$1 == name { printf "%.1f", $4 * 1000 }' check.csv; }
small_check_kib=$(peak_kib "$check" -q small.rom)
largest_check_kib=$(peak_kib "$check" -q largest.rom)
debian_figures="none installed (Debian packages ipxe-qemu, seabios, qemu-system-data)"
if ((${#debian[@]})); then
    debian_figures="${#debian[@]} files of $(cat "${debian[@]}" | wc -c) bytes in one run,"
    debian_figures+=" median $(check_ms debian) ms, peak $(peak_kib "$check" -q "${debian[@]}") KiB"
fi

awk -v c="$cat_ms" -v v="$veskan_ms" -v ratio="$ratio" -v rounds="${ratios//$'\n'/ }" -v e="$empty_kib" \
    -v l="$largest_kib" -v fs="$fs" -v cl="$(check_ms largest)" -v cs="$small_check_kib" \
    -v cb="$largest_check_kib" -v debian="$debian_figures" -v cpu="${cpu:-not named}" \
    -v chain="$chain_ratio" -v chain_rounds="${chain_ratios//$'\n'/ }" -v chk="$(chain_ms check)" \
    -v cks="$(chain_ms cksum)" 'BEGIN {
    growth = l - e
    check_growth = cb - cs
    printf "file system of build/bench/work: %s\n", fs
    printf "median wall time: veskan %.1f ms, cat %.1f ms\n", v, c
    printf "veskan / cat by round: %s; median %.2f (target at most 1.20: %s)\n",
        rounds, ratio, ratio <= 1.2 ? "met" : "MISSED"
    printf "peak memory: empty input %d KiB, largest input %d KiB, growth %d KiB (target at most 512: %s)\n",
        e, l, growth, growth <= 512 ? "met" : "MISSED"
    printf "processor: %s\n", cpu
    printf "veskan-check -q on a chain of 128 images, 16 MiB: median wall time %.1f ms, cksum %.1f ms\n", chk, cks
    printf "veskan-check / cksum by round: %s; median %.2f (target at most 1.20: %s)\n",
        chain_rounds, chain, chain <= 1.2 ? "met" : "MISSED"
    printf "veskan-check, 16 MiB ROM: median wall time %.1f ms\n", cl
    printf "veskan-check peak memory: one-block ROM %d KiB, 16 MiB ROM %d KiB, growth %d KiB (target at most 512: %s)\n",
        cs, cb, check_growth, check_growth <= 512 ? "met" : "MISSED"
    printf "veskan-check on Debian'"'"'s ROMs: %s\n", debian
    exit (ratio <= 1.2 && chain <= 1.2 && growth <= 512 && check_growth <= 512) ? 0 : 1
}'
