#!/usr/bin/env bash
# Everything CI checks, from a fresh Debian machine: installs what is missing (as root, with
# apt-get), then builds and tests veskan three ways (g++ Release, clang++, g++ with
# AddressSanitizer and UndefinedBehaviorSanitizer), runs cppcheck and clang-tidy, installs into
# a scratch prefix and renders the installed man page.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang clang-tidy cppcheck libgtest-dev nasm qemu-system-x86 man-db groff-base)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "tests/all.sh: missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}, or run this as root." >&2
        exit 1
    fi
    echo "== installing ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
build_and_test() {
    local dir=$1
    shift
    echo "== $dir"
    cmake -S . -B "$dir" -DVESKAN_WERROR=ON -DVESKAN_TESTS=ON "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

build_and_test build/gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release
build_and_test build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release
build_and_test build/sanitize -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESKAN_SANITIZE=ON

echo "== cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++17 --inline-suppr \
    --library=googletest --error-exitcode=1 --quiet \
    -DVESKAN_EXE='"veskan"' -DSOURCE_DIR='"."' veskan.cpp tests/*.cpp

echo "== clang-tidy"
clang-tidy --quiet -p build/gcc veskan.cpp tests/*.cpp

echo "== install and man page"
stage=build/stage
rm -rf "$stage"
cmake --install build/gcc --prefix "$stage"
test -x "$stage/bin/veskan"
page=$stage/share/man/man1/veskan.1
warnings=$(MANWIDTH=80 man -l --warnings=w "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "the man page renders with warnings:" >&2
    echo "$warnings" >&2
    exit 1
fi

echo "== all checks passed"
