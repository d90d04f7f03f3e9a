#!/usr/bin/env bash
# Everything CI checks, from a fresh Debian 12 machine: installs what is missing (as root, with
# apt-get), then builds and tests veskan and veskan-check with g++, with clang++ and with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the same suite against the 32-bit builds,
# against clang's static aarch64 and s390x builds under qemu-user, against veskan.exe and
# veskan-check.exe under Wine and against VESKAN.COM under DOSBox and on FreeDOS under QEMU,
# boots Debian's kernel under QEMU to read cards' ROMs through sysfs (the Linux leg), lints with
# cppcheck and two clang-tidy versions, installs into a scratch prefix, and builds and checks the
# packages (tests/packages.sh).
#
# It prints one line per step with the step's time. Each step's whole output is kept in
# build/logs/STEP.log and shown only when the step fails. Independent steps run at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# Every Debian has this locale. It keeps the tools' messages alike on every machine, and Wine
# hands veskan.exe a name beyond ASCII whole only under a UTF-8 locale.
export LC_ALL=C.UTF-8
logs=$top/build/logs
# The run before's logs are kept beside this run's, once: a run's logs replace those of the run
# before the last.
if [ -d "$logs" ]; then
    rm -rf "$logs.before"
    mv "$logs" "$logs.before"
    echo "logs: build/logs, and the run before's in build/logs.before"
fi
mkdir -p "$logs"

packages=(cmake make g++ clang clang-tidy clang-tidy-19 cppcheck libgtest-dev nasm qemu-system-x86
    man-db groff-base g++-multilib g++-mingw-w64-x86-64-win32 wine wine64 lintian devscripts
    dpkg-dev file strace mount qemu-user binutils-aarch64-linux-gnu libstdc++-12-dev-arm64-cross
    binutils-s390x-linux-gnu libstdc++-12-dev-s390x-cross lld llvm dosbox faketime mtools dosfstools
    fcode-utils ipxe-qemu seabios qemu-system-data ovmf busybox-static cpio bochs bochsbios vgabios
    bochs-term)

# The time from $1 to $2 (default: now), both $EPOCHREALTIME, in seconds with one decimal.
since() { awk -v a="$1" -v b="${2:-$EPOCHREALTIME}" 'BEGIN { printf "%5.1f s", b - a }'; }

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'; }
missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "tests/all.sh needs packages that are missing: ${missing[*]}" >&2
        echo "Install them as root (or put sudo in front of each command), then run it again:" >&2
        echo "  apt-get update" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]} (apt's output: build/logs/apt.log)"
    t0=$EPOCHREALTIME
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -q && apt-get install -y -q -o DPkg::Lock::Timeout=300 \
        --no-install-recommends "${missing[@]}"; } >"$logs/apt.log" 2>&1; then
        cat "$logs/apt.log"
        echo "FAILED: installing the packages; the output above is in build/logs/apt.log" >&2
        exit 1
    fi
    echo "$(since "$t0")  installed them: $(grep -c '^Setting up ' "$logs/apt.log")" \
        "packages with what they need"
fi

# Debian's kernel for the Linux leg (tests/linux_test.cpp), never installed: the versioned
# package that the metapackage linux-image-amd64 depends on, downloaded with apt-get, of which
# only boot/vmlinuz-* is unpacked. It is kept in build/kernel for the next run.
kernel_dir=$top/build/kernel
find_kernel() {
    if [ -d "$kernel_dir" ]; then
        find "$kernel_dir" -maxdepth 1 -name 'vmlinuz-*' -type f | sort | tail -n 1
    fi
}
download_kernel() {
    local package deb version
    apt-get update -q
    package=$(apt-cache depends linux-image-amd64 |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
    if [ -z "$package" ]; then
        echo "apt-cache names no versioned kernel package that linux-image-amd64 depends on"
        return 1
    fi
    rm -rf "$kernel_dir"
    mkdir -p "$kernel_dir/unpack"
    (cd "$kernel_dir" && apt-get download -q "$package")
    deb=$(find "$kernel_dir" -maxdepth 1 -name "${package}_*.deb" | head -n 1)
    version=${package#linux-image-}
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir/unpack" "./boot/vmlinuz-$version"
    # Moved into place whole, so that an interrupted run leaves no kernel that counts as there.
    mv "$kernel_dir/unpack/boot/vmlinuz-$version" "$kernel_dir/"
    rm -rf "$kernel_dir/unpack" "$deb"
}
kernel=$(find_kernel)
if [ -z "$kernel" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "no kernel in build/kernel for the Linux leg, which skips: as root, tests/all.sh" \
            "downloads Debian's"
        kernel=$kernel_dir/vmlinuz
    else
        echo "downloading Debian's kernel into build/kernel (apt's output: build/logs/kernel.log)"
        t0=$EPOCHREALTIME
        if ! download_kernel >"$logs/kernel.log" 2>&1; then
            cat "$logs/kernel.log"
            echo "FAILED: downloading the kernel; the output above is in build/logs/kernel.log" >&2
            exit 1
        fi
        kernel=$(find_kernel)
        echo "$(since "$t0")  downloaded build/kernel/${kernel##*/}"
    fi
fi

jobs=$(nproc)
# One Wine prefix for every Windows run, kept inside the build folder; its server is ended on
# the way out. Wine's Mono and Gecko are not wanted: veskan.exe is a console program.
export WINEPREFIX=$top/build/wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
declare -A pid started
cleanup() {
    set +m
    local name
    for name in "${!pid[@]}"; do
        # The package step is left to finish: it removes the package it installed.
        [ "$name" = packages ] || kill -- "-${pid[$name]}" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ -d "$WINEPREFIX" ] && command -v wineserver >/dev/null; then
        wineserver -k 2>/dev/null || true
    fi
}
trap cleanup EXIT
# Each step runs as a job of its own (its own process group, so that a failure elsewhere can
# end it whole) with its output in its log.
set -m

# start [-low] NAME COMMAND...: runs a step in the background. A -low step yields the processors
# to the others: the steps that later steps wait for go first.
start() {
    local low=false
    if [ "$1" = -low ]; then
        low=true
        shift
    fi
    local name=$1
    shift
    started[$name]=$EPOCHREALTIME
    (
        set +e
        ! $low || renice -n 10 -p "$BASHPID" >/dev/null
        (
            set -e
            STEP=$name "$@"
        ) >"$logs/$name.log" 2>&1 </dev/null
        echo $? >"$logs/$name.status"
        echo "$EPOCHREALTIME" >"$logs/$name.end"
    ) &
    pid[$name]=$!
}

total_passed=0
total_skipped=0
# finish NAME TEXT: waits for a step and prints its line, or its log and stops on failure.
finish() {
    local name=$1 text=$2
    # Its status is in its file: bash may have reaped the job already, and says so.
    wait "${pid[$name]}" 2>/dev/null || true
    unset "pid[$name]"
    local status elapsed summary=""
    status=$(cat "$logs/$name.status" 2>/dev/null || echo 1)
    elapsed=$(since "${started[$name]}" "$(cat "$logs/$name.end" 2>/dev/null || true)")
    [ -f "$logs/$name.summary" ] && summary=": $(cat "$logs/$name.summary")"
    if [ "$status" -ne 0 ]; then
        # A suite that ran shows only its failing tests, each with the first 40 lines of its
        # output cut at 200 columns (a binary diff alone can run to thousands of long lines),
        # and their count; the log keeps everything.
        local failed
        failed=$(sed -n 's/.* \([0-9]*\) tests failed out of \([0-9]*\)$/\1 of \2/p' \
            "$logs/$name.log")
        if [ -n "$failed" ]; then
            echo "$elapsed  $text: FAILED"
            awk -v keep=40 -v width=200 '
                function end_test() {
                    if (shown && lines > keep)
                        printf "    ... %d more lines\n", lines - keep
                    shown = 0
                }
                /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
                    end_test()
                    if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) {
                        sub(/  # GetParam\(\) = .*\*\*\*/, " ***")
                        gsub(/ *\.\.\.+/, " ")
                        print
                        shown = 1
                        lines = 0
                    }
                    next
                }
                /^ +Start +[0-9]+: |^[0-9]+% tests passed/ { end_test(); next }
                shown && ++lines <= keep {
                    print (length($0) > width ? substr($0, 1, width) " ..." : $0)
                }
                END { end_test() }' "$logs/$name.log"
            echo "$text: $failed tests failed; the whole output is in build/logs/$name.log"
            exit 1
        fi
        echo "$elapsed  $text: FAILED; build/logs/$name.log says:"
        case $name in
        # Only the findings, without the progress lines and the counts of suppressed warnings.
        tidy*)
            local noise='[0-9]+ warnings?( and [0-9]+ errors?)? generated\.|\[[0-9]+/[0-9]+\].*'
            noise+='|Running clang-tidy .*|(/usr/bin/)?clang-tidy-[0-9]+ .*|Suppressed .*'
            noise+='|Use -header-filter.*|'
            sed 's/\x1b\[[0-9;]*m//g' "$logs/$name.log" | grep -Ev "^($noise)\$"
            ;;
        *) cat "$logs/$name.log" ;;
        esac
        exit 1
    fi
    if [ -f "$logs/$name.count" ]; then
        local p s
        read -r p s <"$logs/$name.count"
        total_passed=$((total_passed + p))
        total_skipped=$((total_skipped + s))
    fi
    echo "$elapsed  $text$summary"
}

# The steps.

build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DVESKAN_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
}

# run_suite TREE [VAR=VALUE...] [CTEST-OPTION...]: the tree's CTest suite, against the veskan
# the variables name, with the tests that the options select.
run_suite() {
    local tree=$1 vars=()
    shift
    while (($#)) && [[ $1 == *=* ]]; do
        vars+=("$1")
        shift
    done
    env "${vars[@]}" ctest --test-dir "$tree" --output-on-failure --no-tests=error -j"$jobs" "$@"
    # CTest counts a skipped test among the passed ones.
    local total skipped
    total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$logs/$STEP.log")
    skipped=$(grep -c '(Skipped)$' "$logs/$STEP.log" || true)
    echo "$((total - skipped)) $skipped" >"$logs/$STEP.count"
    echo "$((total - skipped)) tests passed, $skipped skipped" >"$logs/$STEP.summary"
}

build_and_test() {
    local dir=$1
    shift
    build "$dir" -DVESKAN_TESTS=ON "$@"
    run_suite "$dir"
}

# The g++ suite, with the Linux leg: its guest has no C library, so it runs a veskan-check linked
# statically, built first.
gcc_suite() {
    build build/static -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_EXE_LINKER_FLAGS=-static -DVESKAN_TESTS=OFF
    build build/gcc -DVESKAN_TESTS=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release
    run_suite build/gcc VESKAN_STATIC_CHECK="$top/build/static/veskan-check" \
        VESKAN_KERNEL="$kernel"
}

build_m32() {
    # -m32 in CMAKE_CXX_FLAGS reaches the link as well.
    build build/m32 -DCMAKE_CXX_FLAGS=-m32 -DVESKAN_TESTS=OFF
    g++ -m32 -shared -fPIC -O2 -Wall -Wextra -Werror -o build/m32/open_shim.so \
        tests/harness/open_shim.cpp -ldl
}

# build_cross ARCH: Debian's clang for ARCH, linked statically so that qemu-user runs it without
# the target's shared libraries.
build_cross() {
    build "build/x-$1" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_COMPILER_TARGET="$1-linux-gnu" -DCMAKE_EXE_LINKER_FLAGS=-static \
        -DVESKAN_TESTS=OFF
}

# The suite against a cross build of both programs under qemu-user; what cannot run there (the
# LD_PRELOAD shim, a limit of five descriptors) skips by its own VESKAN_PLATFORM.
cross_suite() {
    run_suite build/gcc VESKAN_UNDER_TEST="$top/tests/run/qemu-veskan.sh" VESKAN_QEMU="qemu-$1" \
        VESKAN_QEMU_EXE="$top/build/x-$1/veskan" VESKAN_PLATFORM=qemu-user \
        VESKAN_CHECK_UNDER_TEST="$top/tests/run/qemu-veskan-check.sh" \
        VESKAN_QEMU_CHECK_EXE="$top/build/x-$1/veskan-check"
}

# A prefix counts as made only once wineboot has finished with it: an interrupted one is made
# anew. One server then stays up for every Windows run (cleanup ends it, or five idle minutes),
# so that runs starting at the same time never race a server that is shutting down. Wine's
# own background programs are started here too: started by a test, they would keep its output
# pipe open for as long as the server lives, and CTest would wait for them.
wine_prefix() {
    local stamp=$WINEPREFIX/.veskan-prefix-made
    if [ -f "$stamp" ]; then
        echo "ready" >"$logs/$STEP.summary"
    else
        rm -rf "$WINEPREFIX"
        wineboot -i
        wineserver -w
        touch "$stamp"
        echo "made" >"$logs/$STEP.summary"
    fi
    # A server that an earlier run left up is ended first, and waited for: a server that is
    # shutting down while the suite's runs start would fail some of them without a word.
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p300
    wine cmd /c exit
}

# The FreeDOS boot floppy that tests/run/freedos-veskan.sh boots, a fixture of the tests (see its
# README.md); only that very file is taken.
freedos_floppy=${VESKAN_FREEDOS_FLOPPY:-$top/tests/fixtures/freedos/boot-1440k.img}
freedos_sha256=2546c15c6cba5814f7a318b1ef4e24158504d73dd24ba6eb6133ffe87686a056

freedos_suite() {
    if [ ! -r "$freedos_floppy" ]; then
        if [ "${CI:-}" = true ]; then
            echo "no FreeDOS floppy at $freedos_floppy, and CI must run this leg"
            return 1
        fi
        echo "skipped: no FreeDOS floppy at $freedos_floppy" >"$logs/$STEP.summary"
        return
    fi
    echo "$freedos_sha256  $freedos_floppy" | sha256sum -c --quiet
    # Without these every session would fail alike; this says why, once.
    local lacking
    lacking=$(PATH=$PATH:/usr/sbin:/sbin freedos_missing "$freedos_floppy")
    if [ -n "$lacking" ]; then
        echo "no FreeDOS session can run here without $lacking"
        return 1
    fi
    run_suite build/gcc VESKAN_UNDER_TEST="$top/tests/run/freedos-veskan.sh" \
        VESKAN_DOS_EXE="$top/build/dos/VESKAN.COM" VESKAN_PLATFORM=freedos \
        VESKAN_FREEDOS_FLOPPY="$freedos_floppy"
}

# cppcheck on what each build compiles, as its compilation database names it: the native build
# with the tests, the Windows and the DOS build.
cppcheck_all() {
    local flags=("--enable=warning,style,performance,portability" --std=c++17 --inline-suppr
        --error-exitcode=1 --quiet -i"$top/build")
    cppcheck "${flags[@]}" --library=googletest --project=build/tidy/compile_commands.json
    cppcheck "${flags[@]}" --library=windows --platform=win64 \
        --project=build/tidy-win/compile_commands.json
    # The DOS runtime's <cstdio>, where its streams are used as FILE, is a system header there,
    # which cppcheck does not read: the stream's members would look unused.
    cppcheck "${flags[@]}" --platform=unix32 --project=build/tidy-dos/compile_commands.json \
        --suppress=unusedStructMember:src/dos/stdio.cpp
    echo "no findings" >"$logs/$STEP.summary"
}

# clang-tidy VERSION: every file of the native and the DOS compilation databases, in parallel.
# A clean verdict is kept with a digest of everything it depends on, so that an unchanged tree is
# not linted again; a fresh clone, as in CI, is always linted.
tidy() {
    local v=$1 tree=build/tidy digest
    digest=$({
        clang-tidy-"$v" --version
        cat "$tree/compile_commands.json" "$tree-dos/compile_commands.json"
        find . -path ./build -prune -o -type f \
            \( -name '*.cpp' -o -name '*.h' -o -name .clang-tidy \) -print0 | sort -z |
            xargs -0 sha256sum
    } | sha256sum)
    if [ "$(cat "$tree/clean-$v" 2>/dev/null)" = "$digest" ]; then
        echo "no findings (unchanged since its last clean run)" >"$logs/$STEP.summary"
        return
    fi
    rm -f "$tree/clean-$v"
    # Both versions read the same compilation databases; they are made before either starts.
    run-clang-tidy-"$v" -quiet -p "$tree" -j"$jobs"
    run-clang-tidy-"$v" -quiet -p "$tree-dos" -j"$jobs"
    echo "$digest" >"$tree/clean-$v"
    echo "no findings" >"$logs/$STEP.summary"
}

install_check() {
    local stage=build/stage
    rm -rf "$stage"
    cmake --install build/gcc --prefix "$top/$stage"
    test -x "$stage/bin/veskan"
    test -x "$stage/bin/veskan-check"
    local page warnings
    for page in veskan veskan-check; do
        warnings=$(MANWIDTH=80 man -l --warnings=w "$stage/share/man/man1/$page.1.gz" 2>&1 \
            >/dev/null)
        if [ -n "$warnings" ]; then
            echo "the man page $page.1 renders with warnings:"
            echo "$warnings"
            return 1
        fi
    done
}

t_all=$EPOCHREALTIME
{ cmake -S . -B build/tidy -DVESKAN_TESTS=ON &&
    cmake -S . -B build/tidy-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESKAN_TESTS=OFF &&
    cmake -S . -B build/tidy-dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake; } \
    >"$logs/tidy-configure.log" 2>&1 ||
    { cat "$logs/tidy-configure.log"; exit 1; }

start gcc gcc_suite
start m32 build_m32
start aarch64 build_cross aarch64
start s390x build_cross s390x
start mingw build build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESKAN_TESTS=OFF
start dos build build/dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos.cmake
start wine wine_prefix
start -low clang build_and_test build/clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release
# -Og keeps the code close to the source for the sanitizers at a third of -O2's cost to build
# and run; -g1 gives their reports file and line.
start -low sanitize build_and_test build/sanitize -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=Debug '-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1' -DVESKAN_SANITIZE=ON
start -low cppcheck cppcheck_all
start -low tidy14 tidy 14
start -low tidy19 tidy 19

finish gcc "g++ Release, build/gcc"
start install install_check
finish m32 "32-bit build, build/m32"
start m32-suite run_suite build/gcc VESKAN_UNDER_TEST="$top/build/m32/veskan" \
    VESKAN_CHECK_UNDER_TEST="$top/build/m32/veskan-check" \
    VESKAN_SHIM="$top/build/m32/open_shim.so"
finish aarch64 "aarch64 build with clang, build/x-aarch64"
start aarch64-suite cross_suite aarch64
finish s390x "s390x build with clang, build/x-s390x"
start s390x-suite cross_suite s390x
finish mingw "Windows build, build/mingw/veskan.exe and veskan-check.exe"
finish wine "Wine prefix, build/wine"
finish dos "DOS build, build/dos/VESKAN.COM"
# Every DOSBox session runs under faketime, as nobody when run as root (tests/run/dosbox-veskan.sh).
# Where faketime cannot run, every session would fail alike; this says why, once.
. tests/run/session.sh
session_user=()
[ "$(id -u)" -ne 0 ] || session_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! faketime_works "${session_user[@]}" 2>"$logs/faketime.log"; then
    echo "FAILED: the DOSBox sessions cannot run here:"
    cat "$logs/faketime.log"
    exit 1
fi
start dos-suite run_suite build/gcc VESKAN_UNDER_TEST="$top/tests/run/dosbox-veskan.sh" \
    VESKAN_DOS_EXE="$top/build/dos/VESKAN.COM" VESKAN_PLATFORM=dos
start freedos-suite freedos_suite
finish install "install into build/stage, man page renders without warnings"
# After the install: cpack installs from the same tree.
start packages bash tests/packages.sh build/gcc build/mingw build/dos
finish m32-suite "the suite against the 32-bit veskan and veskan-check"
start wine-suite run_suite build/gcc VESKAN_UNDER_TEST="$top/tests/run/wine-veskan.sh" \
    VESKAN_CHECK_UNDER_TEST="$top/tests/run/wine-veskan-check.sh" \
    VESKAN_CHECK_WINE_EXE="$top/build/mingw/veskan-check.exe" \
    VESKAN_WINE_EXE="$top/build/mingw/veskan.exe" VESKAN_PLATFORM=windows
finish aarch64-suite "the suite against the aarch64 builds under qemu-user"
finish s390x-suite "the suite against the s390x (big-endian) builds under qemu-user"
finish clang "clang++ Release, build/clang"
finish sanitize "g++ with ASan and UBSan, build/sanitize"
finish cppcheck "cppcheck, Linux, Windows and DOS code"
finish tidy14 "clang-tidy 14"
finish tidy19 "clang-tidy 19"
finish wine-suite "the suite against veskan.exe and veskan-check.exe under Wine"
finish dos-suite "the suite against VESKAN.COM under DOSBox"
finish freedos-suite "the suite against VESKAN.COM on FreeDOS under QEMU"
finish packages "packages, build/packages"

echo "$(since "$t_all")  all checks passed"
echo "tests: $total_passed passed, 0 failed, $total_skipped skipped"
