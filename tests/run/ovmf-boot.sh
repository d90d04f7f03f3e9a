#!/usr/bin/env bash
# Boots Debian's OVMF under QEMU with one e1000 card whose option ROM is ROM, and says whether
# OVMF ran the ROM's EFI driver: tests/run/ovmf-boot.sh ROM [LOGDIR]
#
# OVMF writes nothing about the option ROMs it loads or skips, so what its boot does next
# decides, as soon as it shows on the serial console:
#   loaded      iPXE's banner, "Open Source Network Boot Firmware": OVMF loaded the driver, the
#               driver bound the card, and the boot manager booted through the network option
#               that it made. Only iPXE prints it, so the ROM is one of Debian's iPXE ROMs
#               (ipxe-qemu) or made from one.
#   not-loaded  the boot manager loading OVMF's built-in shell ('BdsDxe: loading Boot0001 "EFI
#               Internal Shell"') with no banner before it: the ROM gave it no boot option.
#   crashed     a CPU exception dump ("!!!! X64 Exception") before either: OVMF started
#               something of the ROM that failed, such as a PE image that says it is an
#               application.
# QEMU is ended as soon as one of them shows, and on every way out of this script; the timeout
# bounds only a hang (OVMF hangs without a word on an image length of 0).
#
# One line on standard output: the outcome and the seconds the boot took, such as "loaded 4.4"
# (or "hung", "qemu-ended"). Exit status: 0 loaded, 1 not-loaded, 2 crashed, 124 hung (none of
# them before the timeout), 125 QEMU ended first, 126 the boot cannot run here (what is missing
# is named on standard error). A boot that hangs shows the end of the serial console on standard
# error, and one whose QEMU ends first the end of QEMU's messages.
#
# Optional:
#   VESKAN_OVMF_TIMEOUT  whole seconds before a boot is given up as hung (default 300: a boot
#                        takes seconds on an idle machine, and many times as long on two cores
#                        that every leg of tests/all.sh keeps busy)
#   VESKAN_OVMF_CODE     the firmware (default Debian's OVMF_CODE_4M.fd), read-only
#   VESKAN_OVMF_VARS     its variable store (default Debian's OVMF_VARS_4M.fd), of which each
#                        boot gets a fresh copy
#   VESKAN_OVMF_CARD     the QEMU card (default e1000, the card of efi-e1000.rom)
# LOGDIR, when given, keeps serial.log (the serial console) and qemu.log (QEMU's messages);
# otherwise they go with a scratch folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/run/session.sh
. "$here/session.sh"

rom=${1:-}
if [ -z "$rom" ] || [ $# -gt 2 ]; then
    echo "usage: ovmf-boot.sh ROM [LOGDIR]" >&2
    exit 126
fi
code=${VESKAN_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
vars=${VESKAN_OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
card=${VESKAN_OVMF_CARD:-e1000}
limit=${VESKAN_OVMF_TIMEOUT:-300}
case $limit in
'' | *[!0-9]*)
    echo "ovmf-boot.sh: VESKAN_OVMF_TIMEOUT must be whole seconds, not '$limit'" >&2
    exit 126
    ;;
esac
missing=()
[ -r "$rom" ] || missing+=("the ROM $rom")
[ -r "$code" ] || missing+=("the firmware $code (Debian's ovmf)")
[ -r "$vars" ] || missing+=("the variable store $vars (Debian's ovmf)")
command -v qemu-system-x86_64 >/dev/null ||
    missing+=("qemu-system-x86_64 (Debian's qemu-system-x86)")
if ((${#missing[@]})); then
    list=$(printf ', %s' "${missing[@]}")
    echo "ovmf-boot.sh: no boot can run here without ${list:2}" >&2
    exit 126
fi

qemu_scratch
logs=${2:-$scratch}
mkdir -p "$logs"
# A test that is ended, or a Ctrl+C, ends the boot too; the EXIT trap then ends QEMU.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A variable store that a boot before has written holds a boot order with the shell first: a
# driver that loads is then never booted through, and its banner never shows.
cp "$vars" "$scratch/vars.fd"
chmod u+w "$scratch/vars.fd"
serial=$logs/serial.log
: >"$serial"

# Microseconds, whatever the locale's decimal point.
start=${EPOCHREALTIME/[.,]/}
# TCG, not KVM: where /dev/kvm exists it may still fail at the first instruction (a nested guest
# without the processor's virtualisation), and many machines have none; OVMF's outcome is the
# same either way. timeout ends QEMU a little after the bound even if this script is killed
# outright and cannot end it itself.
timeout -k 5 "$((limit + 30))" qemu-system-x86_64 -machine q35 -accel tcg -m 256 \
    -nodefaults -display none -no-reboot \
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$code" \
    -drive "if=pflash,format=raw,unit=1,file=$scratch/vars.fd" \
    -serial "file:$serial" \
    -netdev user,id=net -device "$card,netdev=net,romfile=$rom" \
    >"$logs/qemu.log" 2>&1 </dev/null &
qemu_pid=$!

banner='Open Source Network Boot Firmware'
shell='BdsDxe: loading Boot[0-9A-F]{4} "EFI Internal Shell"'
crash='!!!! X64 Exception'
# The outcome that shows first in the log, or nothing yet.
shown() {
    local first
    first=$(grep -a -o -E -m1 "$banner|$shell|$crash" "$serial" || true)
    case ${first%%$'\n'*} in
    "$banner") echo loaded ;;
    BdsDxe:*) echo not-loaded ;;
    '!!!!'*) echo crashed ;;
    esac
}
# Since the start, in seconds with one decimal.
seconds() {
    local us=$((${EPOCHREALTIME/[.,]/} - start))
    printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10))
}

outcome=""
while :; do
    outcome=$(shown)
    [ -z "$outcome" ] || break
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
        # It may have shown just before QEMU ended.
        outcome=$(shown)
        [ -z "$outcome" ] || break
        wait "$qemu_pid" && status=0 || status=$?
        qemu_pid=""
        what="QEMU ended with status $status before the boot had an outcome"
        session_failed ovmf-boot.sh "$what" "$logs/qemu.log"
        echo "qemu-ended $(seconds)"
        exit 125
    fi
    if (((${EPOCHREALTIME/[.,]/} - start) / 1000000 >= limit)); then
        session_failed ovmf-boot.sh "the boot showed no outcome in $limit s, as if hung" "$serial"
        echo "hung $(seconds)"
        exit 124
    fi
    sleep 0.1
done
took=$(seconds)
# The rest of a crash's dump, for the log that is kept.
[ "$outcome" != crashed ] || sleep 0.5
echo "$outcome $took"
case $outcome in
loaded) exit 0 ;;
not-loaded) exit 1 ;;
*) exit 2 ;;
esac
