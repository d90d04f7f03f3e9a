#!/usr/bin/env bash
# Makes the initramfs of the Linux leg (tests/linux_test.cpp): a static busybox with a link for
# each of its applets, the static veskan-check that the guest runs, and tests/run/linux-init.sh
# as /init, in a gzip-compressed cpio archive that tests/run/linux-boot.sh boots.
#
#   linux-initramfs.sh OUT VESKAN_CHECK
#
# The guest has no C library, so both programs must be linked statically: Debian's
# busybox-static, and veskan-check built with -DCMAKE_EXE_LINKER_FLAGS=-static (tests/all.sh
# makes build/static/veskan-check). Any user can make it: the one device node that the archive
# needs is written into it by hand.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: linux-initramfs.sh OUT VESKAN_CHECK" >&2
    exit 2
fi
out=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)
busybox=$(command -v busybox) || {
    echo "linux-initramfs.sh: no busybox here (Debian's busybox-static)" >&2
    exit 126
}

root=$(mktemp -d)
trap 'rm -rf "$root" "$out.part"' EXIT
chmod 755 "$root"
mkdir "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
cp "$check" "$root/bin/veskan-check"
cp "$here/linux-init.sh" "$root/init"
chmod 755 "$root/init"

# One entry of cpio's newc format without data: its 13 fields in hex, then its name and a 0
# byte, padded with zeros to a multiple of 4 bytes, header included.
newc_entry() {
    local name=$1 mode=$2 rdev_major=$3 rdev_minor=$4
    printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X' 1 "$mode" 0 0 1 0 0 0 0 \
        "$rdev_major" "$rdev_minor" $((${#name} + 1)) 0
    printf '%s\0' "$name"
    head -c $(((4 - (111 + ${#name}) % 4) % 4)) /dev/zero
}
# The kernel opens /dev/console as /init's standard streams before it runs it, and only root
# can make the node; a second archive after the first holds it, which the kernel unpacks too.
(
    cd "$root"
    find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet
    newc_entry dev/console $((0020600)) 5 1
    newc_entry TRAILER!!! 0 0 0
) | gzip -9n >"$out.part"
mv "$out.part" "$out"
