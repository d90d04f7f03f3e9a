#!/usr/bin/env bash
# Boots a Linux kernel under QEMU with the Linux leg's initramfs (tests/run/linux-initramfs.sh)
# and one PCI card for each TYPE=ROM, whose ROM is the file ROM (QEMU's romfile=), for the Linux
# leg of the tests (tests/linux_test.cpp):
#
#   linux-boot.sh KERNEL INITRAMFS REPORT TYPE=ROM...
#
# KERNEL is a bzImage, such as Debian's vmlinuz; TYPE a QEMU device type, such as e1000 or
# virtio-net-pci. Card N (from 0) sits in slot 4+N, 0000:00:0X.0 in the guest (X in hex). The
# guest's report (tests/run/linux-init.sh) goes to REPORT, and the status is 0 once it is whole.
# A boot that fails, hangs or ends before its report does says so in one line with the end of
# the kernel's console, and the status is 1. Optional:
#   VESKAN_LINUX_TIMEOUT  seconds before the boot counts as hung (default 300; a boot takes
#                         seconds under QEMU without KVM, and many times that on busy cores)
#   VESKAN_LINUX_CONSOLE  a file that takes the kernel's console, for debugging
set -euo pipefail
if [ $# -lt 4 ]; then
    echo "usage: linux-boot.sh KERNEL INITRAMFS REPORT TYPE=ROM..." >&2
    exit 2
fi
kernel=$1
initramfs=$2
report=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/run/session.sh
. "$here/session.sh"

qemu_scratch
# A signal ends the script through its EXIT trap, and QEMU with it.
trap 'exit 1' HUP INT TERM

cards=()
declare -A netdev  # by device type: whether it takes a netdev
n=0
for card in "$@"; do
    type=${card%%=*}
    rom=${card#*=}
    if [ "$type" = "$card" ] || [ ! -f "$rom" ]; then
        echo "linux-boot.sh: '$card' is not TYPE=ROM with ROM a file" >&2
        exit 2
    fi
    # QEMU reads a comma as the end of the option's value.
    if [[ $rom == *,* ]]; then
        echo "linux-boot.sh: QEMU cannot be given a ROM whose name holds a comma: $rom" >&2
        exit 2
    fi
    device="$type,addr=$(printf '0x%x' $((4 + n))),romfile=$rom"
    # A network card without a peer has QEMU warn of it.
    if [ -z "${netdev[$type]:-}" ]; then
        properties=$(qemu-system-x86_64 -device "$type,help" 2>/dev/null || true)
        netdev[$type]=no
        if grep -q '^ *netdev=' <<<"$properties"; then
            netdev[$type]=yes
        fi
    fi
    if [ "${netdev[$type]}" = yes ]; then
        cards+=(-netdev "user,id=net$n")
        device+=",netdev=net$n"
    fi
    cards+=(-device "$device")
    n=$((n + 1))
done

# Without KVM, which the test cannot count on, QEMU emulates the processor (TCG).
: >"$report"
: >"$scratch/console.log"
status=0
timeout -k 5 "${VESKAN_LINUX_TIMEOUT:-300}" qemu-system-x86_64 -machine pc -accel tcg -m 256 \
    -display none -nodefaults -no-reboot \
    -serial "file:$scratch/console.log" -serial "file:$report" \
    -kernel "$kernel" -initrd "$initramfs" -append 'console=ttyS0 quiet panic=-1' \
    "${cards[@]}" </dev/null >"$scratch/qemu.log" 2>&1 &
qemu_pid=$!
wait "$qemu_pid" || status=$?
qemu_pid=""
[ -z "${VESKAN_LINUX_CONSOLE:-}" ] || cp "$scratch/console.log" "$VESKAN_LINUX_CONSOLE"

# The kernel's console, then QEMU's messages.
log=$scratch/session.log
{
    sed 's/\r$//; s/^/console: /' "$scratch/console.log"
    sed 's/^/QEMU: /' "$scratch/qemu.log"
} >"$log"
if [ "$status" -eq 124 ]; then
    session_failed linux-boot.sh "the boot hung" "$log"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    session_failed linux-boot.sh "QEMU failed with status $status" "$log"
    exit 1
fi
if [ "$(tail -n 1 "$report")" != end ]; then
    session_failed linux-boot.sh "the guest ended before its report did" "$log"
    exit 1
fi
