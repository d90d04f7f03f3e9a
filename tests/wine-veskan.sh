#!/bin/sh
# Runs the Windows build under Wine as if it were veskan itself, so that the test suite can
# be pointed at it: VESKAN_UNDER_TEST=tests/wine-veskan.sh VESKAN_WINE_EXE=.../veskan.exe
# Wine's own chatter goes to standard error, which veskan never writes.
: "${VESKAN_WINE_EXE:?names the veskan.exe to run}"
WINEDEBUG=${WINEDEBUG:--all}
export WINEDEBUG
exec wine "$VESKAN_WINE_EXE" "$@"
