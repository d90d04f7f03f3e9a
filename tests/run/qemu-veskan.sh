#!/bin/sh
# Runs a cross-built veskan under qemu-user as if it were veskan itself, so that the test suite
# can be pointed at it: VESKAN_UNDER_TEST=tests/run/qemu-veskan.sh VESKAN_QEMU=qemu-aarch64
# VESKAN_QEMU_EXE=.../veskan. The emulator is named, not found through binfmt_misc, which a
# fresh machine may not have set up.
: "${VESKAN_QEMU:?names the qemu-user emulator, such as qemu-aarch64}"
: "${VESKAN_QEMU_EXE:?names the veskan to run}"
exec "$VESKAN_QEMU" "$VESKAN_QEMU_EXE" "$@"
