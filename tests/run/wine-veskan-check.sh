#!/bin/sh
# Runs the Windows build of the checker under Wine as if it were veskan-check itself, beside a
# veskan.exe that tests/run/wine-veskan.sh runs: VESKAN_CHECK_UNDER_TEST=tests/run/wine-veskan-check.sh
# VESKAN_CHECK_WINE_EXE=.../veskan-check.exe
: "${VESKAN_CHECK_WINE_EXE:?names the veskan-check.exe to run}"
VESKAN_WINE_EXE=$VESKAN_CHECK_WINE_EXE
export VESKAN_WINE_EXE
exec "$(dirname "$0")/wine-veskan.sh" "$@"
