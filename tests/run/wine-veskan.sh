#!/bin/sh
# Runs the Windows build under Wine as if it were veskan itself, so that the test suite can
# be pointed at it: VESKAN_UNDER_TEST=tests/run/wine-veskan.sh VESKAN_WINE_EXE=.../veskan.exe
# Wine's own chatter goes to standard error, which veskan never writes. Wine decodes the
# arguments by the locale, and the tests' names are UTF-8.
: "${VESKAN_WINE_EXE:?names the veskan.exe to run}"
WINEDEBUG=${WINEDEBUG:--all}
LC_ALL=C.UTF-8
export WINEDEBUG LC_ALL
exec wine "$VESKAN_WINE_EXE" "$@"
