#!/bin/sh
# The README's first command: builds veskan in build/ and runs it on examples/hello.com, which
# writes build/VESKAN.ROM. What building needs (cmake, make, g++) is installed with apt-get when
# it is missing; everything but the run's own transcript goes to build/*.log.
set -e
cd "$(dirname "$0")"
mkdir -p build
missing=
for tool in cmake make g++; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Building veskan needs$missing. Install them as root, or with sudo in front of each"
        echo "command, then run this again:"
        echo "  apt-get update"
        echo "  apt-get install --no-install-recommends$missing"
        exit 1
    fi
    echo "Installing$missing with apt-get (its output: build/apt.log)"
    # shellcheck disable=SC2086 # one word per package
    { apt-get update &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; } \
        >build/apt.log 2>&1 || { cat build/apt.log; exit 1; }
fi
{ cmake -S . -B build -DVESKAN_TESTS=OFF && cmake --build build; } >build/build.log 2>&1 ||
    { cat build/build.log; exit 1; }
cd build
exec ./veskan ../examples/hello.com
