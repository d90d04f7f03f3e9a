#!/bin/sh
# /init of the Linux leg's initramfs (tests/run/linux-initramfs.sh), run by busybox's sh: for
# each PCI card with a ROM, veskan-check on the card's rom file in sysfs, run as the example of
# veskan-check.1 runs it, what reading the file delivers, and veskan-check on a copy of that.
# Then it powers the machine off.
#
# The report goes to the second serial port, raw, so that its bytes are what the programs wrote;
# the first one is the kernel's console. Per card:
#   card ADDRESS VVVV:DDDD          (the IDs as the example gives them to --device)
#   sysfs STATUS LENGTH             then LENGTH bytes: veskan-check's output on rom, both streams
#   read STATUS LENGTH SHA256       cat rom > /tmp/x: its status, the length and digest of what
#                                   it delivered
#   copy STATUS LENGTH              then LENGTH bytes: veskan-check's output on /tmp/x
# and "end" once every card is done. Nothing here stops at a failing command: each is a result.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
stty -F /dev/ttyS1 raw -echo
exec 3>/dev/ttyS1

# NAME STATUS FILE: the line, then the file's bytes.
put() {
    echo "$1 $2 $(wc -c <"$3")" >&3
    cat "$3" >&3
}

for d in /sys/bus/pci/devices/*; do
    [ -e "$d/rom" ] || continue
    cd "$d" || continue
    echo 1 > rom
    veskan-check --device "$(cut -c3- vendor):$(cut -c3- device)" rom >/tmp/sysfs 2>&1
    sysfs=$?
    cat rom >/tmp/x 2>/dev/null
    delivered=$?
    veskan-check --device "$(cut -c3- vendor):$(cut -c3- device)" /tmp/x >/tmp/copy 2>&1
    copy=$?
    echo 0 > rom
    echo "card ${d##*/} $(cut -c3- vendor):$(cut -c3- device)" >&3
    put sysfs $sysfs /tmp/sysfs
    echo "read $delivered $(wc -c </tmp/x) $(sha256sum </tmp/x | cut -d" " -f1)" >&3
    put copy $copy /tmp/copy
done
echo end >&3
# Closing the port waits until its last byte is sent.
exec 3>&-
poweroff -f
