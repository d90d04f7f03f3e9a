#!/bin/sh
# Runs a cross-built veskan-check under qemu-user as if it were veskan-check itself, beside a
# veskan that tests/run/qemu-veskan.sh runs: VESKAN_CHECK_UNDER_TEST=tests/run/qemu-veskan-check.sh
# VESKAN_QEMU=qemu-aarch64 VESKAN_QEMU_CHECK_EXE=.../veskan-check
: "${VESKAN_QEMU_CHECK_EXE:?names the veskan-check to run}"
VESKAN_QEMU_EXE=$VESKAN_QEMU_CHECK_EXE
export VESKAN_QEMU_EXE
exec "$(dirname "$0")/qemu-veskan.sh" "$@"
