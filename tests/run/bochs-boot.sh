#!/usr/bin/env bash
# Boots Debian's Bochs, with its own BIOS and VGA BIOS, with option ROMs and a floppy whose boot
# sector ends the run, and says what came of it:
#   tests/run/bochs-boot.sh LOGDIR plain|card BOOT ROM...
#
# plain loads each ROM as an option ROM (optromimage1 on, from D0000h, each at the next 2 KiB
# after the one before); card loads the one ROM as the ROM of an e1000 card on a PCI bus. BOOT
# is Bochs' boot order, such as "floppy" or "network,floppy": its BIOS calls a BEV only for
# "network". The floppy's boot sector writes "BOOT-SECTOR" and CR LF to port E9h, then
# "Shutdown" to port 8900h, which ends Bochs.
#
# Bochs ends by itself at each outcome but a hang, so a boot takes a fraction of a second:
#   booted              the boot sector ran: Bochs says "Shutdown port: shutdown requested"
#   no-bootable-device  its BIOS found nothing more to boot ("No bootable device.")
#   stopped             Bochs ended for another reason, such as a ROM it refuses before it
#                       starts ("ROM image too large"); its message is on standard error
#   hung                none of them before the bound
# One line on standard output: the outcome and the seconds the boot took, such as "booted 0.3".
# Exit status: 0 booted, 1 no-bootable-device, 2 stopped, 124 hung, 126 the boot cannot run
# here (what is missing is named on standard error).
#
# LOGDIR receives e9.log (the bytes that reached port E9h), bochs.log (Bochs' log, with its
# BIOS's lines), bochs.err (its standard error), bochsrc, and bochs.status: Bochs' exit status,
# 1 when it ended by itself, 137 when it had to be killed (it ignores SIGTERM, which it is sent
# first at the bound, and SIGKILL ends it 2 s on).
#
# Optional:
#   VESKAN_BOCHS_TIMEOUT  whole seconds before a boot is given up as hung (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/run/session.sh
. "$here/session.sh"

if [ $# -lt 4 ] || { [ "$2" != plain ] && [ "$2" != card ]; } ||
    { [ "$2" = card ] && [ $# -ne 4 ]; }; then
    echo "usage: bochs-boot.sh LOGDIR plain|card BOOT ROM..." >&2
    exit 126
fi
logs=$1 how=$2 order=$3
shift 3
limit=${VESKAN_BOCHS_TIMEOUT:-60}
case $limit in
'' | *[!0-9]*)
    echo "bochs-boot.sh: VESKAN_BOCHS_TIMEOUT must be whole seconds, not '$limit'" >&2
    exit 126
    ;;
esac
bios=/usr/share/bochs/BIOS-bochs-latest
vga=/usr/share/vgabios/vgabios.bin
missing=()
for rom in "$@"; do
    [ -r "$rom" ] || missing+=("the ROM $rom")
done
command -v bochs >/dev/null || missing+=("bochs (Debian's bochs)")
[ -r "$bios" ] || missing+=("its BIOS $bios (Debian's bochsbios)")
[ -r "$vga" ] || missing+=("the VGA BIOS $vga (Debian's vgabios)")
compgen -G "/usr/lib/*/bochs/plugins/libbx_term_gui.so" >/dev/null ||
    missing+=("its term display (Debian's bochs-term)")
for tool in nasm script; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    list=$(printf ', %s' "${missing[@]}")
    echo "bochs-boot.sh: no boot can run here without ${list:2}" >&2
    exit 126
fi

qemu_scratch
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cat >"$scratch/boot.asm" <<'EOF'
        bits 16
        org 0x7c00
        xor ax, ax
        mov ds, ax
        mov si, line
        mov dx, 0xE9
        call say
        mov si, shutdown
        mov dx, 0x8900
        call say
        cli
        hlt
say:    lodsb
        test al, al
        jz .end
        out dx, al
        jmp say
.end:   ret
line:   db "BOOT-SECTOR", 13, 10, 0
shutdown: db "Shutdown", 0
        times 510-($-$$) db 0
        db 0x55, 0xAA
EOF
nasm -f bin -o "$scratch/floppy.img" "$scratch/boot.asm"
truncate -s 1440K "$scratch/floppy.img"

{
    echo "romimage: file=$bios"
    echo "vgaromimage: file=$vga"
    echo "megs: 32"
    echo "port_e9_hack: enabled=1"
    # Its only display without a window; it draws on the terminal that script(1) gives it.
    echo "display_library: term"
    echo "floppya: 1_44=$scratch/floppy.img, status=inserted"
    echo "boot: ${order//,/, }"
    echo "log: $logs/bochs.log"
    # A panic ends Bochs instead of asking on the terminal what to do.
    echo "panic: action=fatal"
    if [ "$how" = card ]; then
        echo "pci: enabled=1, chipset=i440fx"
        echo "e1000: enabled=1, mac=52:54:00:12:34:56, ethmod=null, bootrom=$(realpath "$1")"
    else
        at=$((0xD0000)) n=1
        for rom in "$@"; do
            printf 'optromimage%d: file=%s, address=0x%x\n' "$n" "$(realpath "$rom")" "$at"
            at=$((at + ($(stat -c %s "$rom") + 2047) / 2048 * 2048)) n=$((n + 1))
        done
    fi
} >"$logs/bochsrc"
# Its debugger, which Debian's Bochs is built with, stops before the first instruction.
echo c >"$scratch/commands"

start=${EPOCHREALTIME/[.,]/}
# script(1) gives the term display a terminal of its own, else it draws on the caller's or fails
# without one. timeout bounds a hang, and ends Bochs even if this script is killed outright.
TERM=xterm script -qefc "timeout -k 2 $limit bochs -q -f '$logs/bochsrc' \
    -rc '$scratch/commands' >'$scratch/bochs.out' 2>'$logs/bochs.err'" /dev/null \
    </dev/null >/dev/null 2>&1 &
qemu_pid=$!
wait "$qemu_pid" && status=0 || status=$?
qemu_pid=""
echo "$status" >"$logs/bochs.status"
us=$((${EPOCHREALTIME/[.,]/} - start))
took=$(printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10)))

# Bochs' standard output holds its banner and the debugger's lines about the first and the last
# instruction around the bytes of port E9h.
sed -z -e 's/^.*\nNext at t=0\n([0-9]) \[[^\n]*\n//' \
    -e 's/([0-9])\.\[[0-9]*\] \[0x[0-9a-f]*\] [^\n]*\n$//' "$scratch/bochs.out" >"$logs/e9.log"

err=$logs/bochs.err
if grep -q 'Shutdown port: shutdown requested' "$err"; then
    echo "booted $took"
    exit 0
elif grep -q 'No bootable device\.' "$err"; then
    echo "no-bootable-device $took"
    exit 1
elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
    session_failed bochs-boot.sh "the boot had no outcome in $limit s, as if hung" "$logs/e9.log"
    echo "hung $took"
    exit 124
fi
session_failed bochs-boot.sh "Bochs ended with status $status before the boot sector" "$err"
echo "stopped $took"
exit 2
