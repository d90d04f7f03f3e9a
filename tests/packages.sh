#!/usr/bin/env bash
# Builds the four packages and checks what a user gets from them: the .deb passes lintian,
# installs with apt-get, puts a veskan on PATH that makes the build tree's image and a
# veskan-check that passes it and fails it patched, man pages that render without warnings and
# hardened binaries, and leaves nothing behind when removed; the tarball holds the same files;
# the zip's veskan.exe passes the hand-worked cases under Wine and its veskan-check.exe tells
# the image from the patched one, and the DOS zip's VESKAN.COM, the one built, passes the
# hand-worked cases under DOSBox.
# Called by tests/all.sh after the Release, MinGW and DOS builds:
#   bash tests/packages.sh build/gcc build/mingw build/dos
# Installing the .deb needs root; as another user that part is skipped, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
release=$top/${1:?the Release build folder}
mingw=$top/${2:?the MinGW build folder}
dos=$top/${3:?the DOS build folder}
out=$top/build/packages
summary=$top/build/logs/${STEP:-packages}.summary
export WINEPREFIX=${WINEPREFIX:-$top/build/wine} WINEDEBUG=-all LC_ALL=C.UTF-8
export DEBIAN_FRONTEND=noninteractive

rm -rf "$out"
mkdir -p "$out" "$(dirname "$summary")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")
arch=$(dpkg --print-architecture)
(cd "$release" && cpack -G "DEB;TGZ" -B "$out")
(cd "$mingw" && cpack -G ZIP -B "$out")
deb=$out/veskan_${version}_$arch.deb
tgz=$out/veskan-$version-Linux.tar.gz
zip=$out/veskan-$version-win64.zip
ls -l "$deb" "$tgz" "$zip"

# crlf FILE...: every line of each file ends in CR LF, as Windows and DOS editors want them.
crlf() {
    local f
    for f; do
        test -s "$f" || { echo "$f is missing or empty"; return 1; }
        LC_ALL=C awk '!/\r$/ { print FILENAME ": line " FNR " does not end in CR LF"; bad = 1
            exit } END { exit bad }' "$f" || return 1
    done
}
# man_text PAGE TEXT: TEXT is the man page rendered as plain text, without overstrikes or escapes.
man_text() {
    local name
    name=$(basename "$1" .1)
    head -1 "$2" | grep -qi "^${name}(1) " || { echo "$2 is not the text of $1"; return 1; }
    if LC_ALL=C grep -q $'[\b\x1b]' "$2"; then
        echo "$2 holds overstrikes or escape sequences"
        return 1
    fi
    diff <(groff -man -Tascii -P-cbou "$1" | sed 's/$/\r/') "$2"
}
# The image that the build tree's veskan makes of the example, and the same with a byte patched
# after it: every veskan-check below passes the one and fails the other.
mkdir "$work/from-tree"
(cd "$work/from-tree" && "$release/veskan" "$top/examples/hello.com")
cp "$work/from-tree/VESKAN.ROM" "$work/hello.rom"
cp "$work/hello.rom" "$work/patched.rom"
printf '\377' | dd of="$work/patched.rom" bs=1 seek=100 conv=notrunc status=none
# expect_check STATUS COMMAND...: runs a veskan-check (COMMAND) on hello.rom and patched.rom in
# $work, wanting status 0 for the one and 1 for the other, and shows their reports.
expect_check() {
    local rom want got out
    for rom in hello.rom patched.rom; do
        want=0
        [ "$rom" = hello.rom ] || want=1
        got=0
        out=$(cd "$work" && "$@" -q "$rom" 2>&1) || got=$?
        # Wine now and then ends a program before it has started, with status 1 and not a
        # word; veskan-check always says something.
        if [ "$got" -eq 1 ] && [ -z "$out" ]; then
            got=0
            out=$(cd "$work" && "$@" -q "$rom" 2>&1) || got=$?
        fi
        printf '%s\n' "$out"
        if [ "$got" -ne "$want" ]; then
            echo "$* gave status $got on $rom, not $want"
            return 1
        fi
    done
}

echo "== the DOS zip"
(cd "$dos" && cpack -G ZIP -B "$out")
doszip=$out/veskan-$version-dos.zip
cmake -E tar tf "$doszip" | tee "$work/doszip.txt"
# One folder whose name DOS shows whole, and every name in 8.3 form.
if grep -Evq '^VESKAN/([A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?)?$' "$work/doszip.txt"; then
    echo "the DOS zip holds a name that is not 8.3 below VESKAN/:"
    grep -Ev '^VESKAN/([A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?)?$' "$work/doszip.txt"
    exit 1
fi
mkdir "$work/dos"
(cd "$work/dos" && cmake -E tar xf "$doszip")
dosdir=$work/dos/VESKAN
for f in VESKAN.COM README.MD VESKAN.TXT LICENSE HELLO.BIN; do
    test -f "$dosdir/$f" || { echo "the DOS zip lacks $f"; exit 1; }
done
cmp "$dosdir/VESKAN.COM" "$dos/VESKAN.COM"
cmp "$dosdir/HELLO.BIN" "$top/examples/hello.com"
crlf "$dosdir/README.MD" "$dosdir/VESKAN.TXT" "$dosdir/LICENSE"
diff <(sed 's/$/\r/' "$top/README.md") "$dosdir/README.MD"
man_text "$top/man/veskan.1" "$dosdir/VESKAN.TXT"
tr -s '\r\n' '  ' <"$dosdir/README.MD" |
    grep -q 'veskan-check`, which reads a finished ROM, runs on Linux and Windows, not on DOS' ||
    { echo "the DOS zip's README does not say where veskan-check runs"; exit 1; }
VESKAN_UNDER_TEST=$top/tests/run/dosbox-veskan.sh VESKAN_DOS_EXE=$dosdir/VESKAN.COM \
    VESKAN_PLATFORM=dos "$release/tests/veskan_tests" --gtest_filter='*WorkedOutByHand*' \
    >"$work/dos-cases.txt"
cat "$work/dos-cases.txt"
grep -q '^\[  PASSED  \] [1-9]' "$work/dos-cases.txt" || { echo "no hand-worked case ran"; exit 1; }
# The README's first try, VESKAN HELLO.BIN, makes the image that veskan makes on Linux. The
# wrapper lends the folder to nobody, so it is one of its own below /tmp.
hello_dos=$(mktemp -d)
mkdir "$work/hello-linux"
cp "$dosdir/HELLO.BIN" "$hello_dos/"
(cd "$hello_dos" && VESKAN_DOS_EXE=$dosdir/VESKAN.COM "$top/tests/run/dosbox-veskan.sh" HELLO.BIN)
(cd "$work/hello-linux" && "$release/veskan" "$top/examples/hello.com" >/dev/null)
cmp "$hello_dos/VESKAN.ROM" "$work/hello-linux/VESKAN.ROM"
rm -rf "$hello_dos"

# The two slow checks run beside the others; their output follows at the end.
lintian --display-info --pedantic --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 &
lintian_pid=$!
zip_check() {
    cmake -E tar tf "$zip"
    mkdir "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$zip")
    local win=$work/zip/veskan-$version-win64 f page
    for f in veskan.exe veskan-check.exe README.md LICENSE examples/hello.asm \
        examples/Makefile examples/README.md examples/hello.bin; do
        test -f "$win/$f" || { echo "the zip lacks $f"; return 1; }
    done
    # Nothing that cmd would run but veskan.exe.
    if find "$win" -iname '*.com' | grep .; then
        echo "the zip holds a .COM file"
        return 1
    fi
    cmp "$win/examples/hello.bin" "$top/examples/hello.com"
    crlf "$win/README.md" "$win/LICENSE" "$win/examples/README.md"
    diff <(sed 's/$/\r/' "$top/README.md") "$win/README.md"
    # Every man page of the tree, as plain text.
    for page in "$top"/man/*.1; do
        man_text "$page" "$win/$(basename "$page" .1).txt" || return 1
    done
    VESKAN_UNDER_TEST=$top/tests/run/wine-veskan.sh VESKAN_WINE_EXE=$win/veskan.exe \
        VESKAN_PLATFORM=windows "$release/tests/veskan_tests" --gtest_filter='*WorkedOutByHand*' \
        >"$work/cases.txt"
    cat "$work/cases.txt"
    grep -q '^\[  PASSED  \] [1-9]' "$work/cases.txt" ||
        { echo "no hand-worked case ran"; return 1; }
    expect_check env WINEDEBUG=-all wine "$win/veskan-check.exe"
}
zip_check >"$work/zip.txt" 2>&1 &
zip_pid=$!

echo "== what the .deb holds"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }' |
    sort >"$work/deb.txt"
for f in /usr/bin/veskan /usr/bin/veskan-check /usr/share/man/man1/veskan.1.gz \
    /usr/share/man/man1/veskan-check.1.gz /usr/share/doc/veskan/copyright \
    /usr/share/doc/veskan/changelog.gz /usr/share/doc/veskan/examples/hello.asm \
    /usr/share/doc/veskan/examples/Makefile /usr/share/doc/veskan/examples/README.md \
    /usr/share/doc/veskan/examples/hello.com; do
    grep -qx "$f" "$work/deb.txt" || { echo "the .deb lacks $f"; exit 1; }
done
dpkg-deb -x "$deb" "$work/deb"
for program in veskan veskan-check; do
    file "$work/deb/usr/bin/$program" | grep -q ', stripped' ||
        { echo "$program is not stripped"; exit 1; }
done
head -1 "$work/deb/usr/share/doc/veskan/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
# The changelog's newest entry is the version of project().
zcat "$work/deb/usr/share/doc/veskan/changelog.gz" | head -1 | grep -q "^veskan ($version) " ||
    { echo "the changelog's newest entry is not version $version"; exit 1; }
dpkg-deb --field "$deb" Depends | grep -q '^libc6 (>= ' ||
    { echo "the library dependency was not computed"; exit 1; }

echo "== hardening"
# hardening-check's control-flow line fails for every program linked on Debian 12: the C
# library's start files (Scrt1.o, crti.o, crtn.o) carry no IBT and SHSTK notes, so the linker
# marks no program, however it was compiled. The programs' own code is checked for the notes.
for program in veskan veskan-check; do
    hardening-check --nocfprotection "$release/$program"
done
for object in "$release"/src/CMakeFiles/*.dir/*.cpp.o "$release"/src/CMakeFiles/*.dir/*/*.cpp.o; do
    readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' ||
        { echo "$object has no IBT and SHSTK notes"; exit 1; }
done

echo "== the tarball holds the same files"
tar -tzf "$tgz" | grep -v '/$' | sed "s|^veskan-$version-Linux/|/usr/|" | sort >"$work/tgz.txt"
diff "$work/deb.txt" "$work/tgz.txt"
mkdir "$work/tgz" "$work/from-tgz"
tar -xzf "$tgz" -C "$work/tgz"
(cd "$work/from-tgz" && "$work/tgz/veskan-$version-Linux/bin/veskan" "$top/examples/hello.com")
cmp "$work/from-tgz/VESKAN.ROM" "$work/from-tree/VESKAN.ROM"
expect_check "$work/tgz/veskan-$version-Linux/bin/veskan-check"

echo "== the source package and git archive leave the FreeDOS floppy out"
# It is the tests' fixture under the GPL, not veskan's (tests/fixtures/freedos/README.md).
(cd "$release" && cpack --config CPackSourceConfig.cmake -B "$out")
tar -tzf "$out/veskan-$version-Source.tar.gz" >"$work/source.txt"
grep -q '/src/veskan\.cpp$' "$work/source.txt" || { echo "the source package lacks the source"; exit 1; }
grep -q '/man/veskan-check\.1$' "$work/source.txt" ||
    { echo "the source package lacks the man pages"; exit 1; }
if grep 'fixtures/freedos/.\|/build/.' "$work/source.txt"; then
    echo "the source package holds the FreeDOS floppy or a build"
    exit 1
fi
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$top" archive HEAD | tar -t >"$work/archive.txt"
    grep -qx 'src/veskan\.cpp' "$work/archive.txt" || { echo "git archive lacks the source"; exit 1; }
    if grep 'fixtures/freedos/.' "$work/archive.txt"; then
        echo "git archive holds the FreeDOS floppy"
        exit 1
    fi
fi

echo "== the README's removals leave the folders as they were"
# readme_block TEXT: the commands of the README's first sh block after the line holding TEXT.
readme_block() {
    awk -v text="$1" 'inside && /^```$/ { exit }
        inside { print }
        found && /^```sh$/ { inside = 1 }
        !found && index($0, text) { found = 1 }' "$top/README.md"
}
# tree DIR: every entry below DIR with its kind and mode.
tree() { (cd "$1" && find . -printf '%y %m %p\n' | sort); }
# fresh_local DIR: the /usr/local of a fresh Debian 12.
fresh_local() {
    mkdir -p "$1"/{bin,etc,games,include,lib,sbin,share/man,src}
    ln -s share/man "$1/man"
}
system_removal=$(readme_block 'To uninstall either of these two')
home_removal=$(readme_block 'Uninstall it, with the folders the install made below your home')
if [ -z "$system_removal" ] || [ -z "$home_removal" ]; then
    echo "the README's removals are gone"
    exit 1
fi
for how in tarball tree home; do
    root=$work/removal-$how
    prefix=$root
    case $how in
    tarball)
        fresh_local "$root"
        tree "$root" >"$work/before.txt"
        tar --no-same-owner --no-overwrite-dir -xzf "$tgz" --strip-components=1 -C "$root"
        removal=${system_removal//\/usr\/local/$root}
        ;;
    tree)
        fresh_local "$root"
        tree "$root" >"$work/before.txt"
        cmake --install "$release" --prefix "$root" --strip >/dev/null
        removal=${system_removal//\/usr\/local/$root}
        ;;
    home)
        mkdir "$root"
        cp -a /etc/skel/. "$root"
        tree "$root" >"$work/before.txt"
        prefix=$root/.local
        HOME=$root cmake --install "$release" --prefix "$prefix" --strip >/dev/null
        removal=$home_removal
        ;;
    esac
    # Where the README's walk-through says hello.asm is for this install.
    test -f "$prefix/share/doc/veskan/examples/hello.asm"
    HOME=$root bash -euc "$removal"
    if ! tree "$root" | diff "$work/before.txt" -; then
        echo "the README's removal after the $how install leaves the folders changed (above)"
        exit 1
    fi
done

zips="zips checked under Wine and DOSBox"
# A veskan package that the machine has already is its owner's, and stays as it is.
preinstalled=$(dpkg-query -W -f='${Status}' veskan 2>/dev/null | grep -c 'ok installed' || true)
if [ "$(id -u)" -eq 0 ] && [ "$preinstalled" -eq 0 ]; then
    echo "== apt-get install ./$(basename "$deb")"
    apt=(apt-get -y -q -o DPkg::Lock::Timeout=300)
    "${apt[@]}" install "$deb"
    # Whatever happens below, the machine is left without the package.
    trap '"${apt[@]}" remove veskan >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    # Found as a user finds it, with no other veskan (say one in /usr/local) in the way.
    export PATH=/usr/bin:/bin MANPATH=/usr/share/man
    test "$(command -v veskan)" = /usr/bin/veskan
    mkdir "$work/installed"
    (cd "$work/installed" && veskan "$top/examples/hello.com")
    cmp "$work/installed/VESKAN.ROM" "$work/from-tree/VESKAN.ROM"
    test "$(command -v veskan-check)" = /usr/bin/veskan-check
    expect_check veskan-check
    for program in veskan veskan-check; do
        test "$(man -w $program)" = /usr/share/man/man1/$program.1.gz
        warnings=$(MANWIDTH=80 man --warnings=w $program 2>&1 >/dev/null)
        if [ -n "$warnings" ]; then
            echo "man $program renders with warnings:"
            echo "$warnings"
            exit 1
        fi
        hardening-check --nocfprotection /usr/bin/$program
    done
    # The shipped examples build as the README says, from the read-only docs folder.
    make -s -C /usr/share/doc/veskan/examples OUT="$work/roms" >/dev/null
    test -s "$work/roms/hello.rom"
    dpkg -L veskan >"$work/installed.txt"

    echo "== apt-get remove veskan"
    "${apt[@]}" remove veskan
    trap 'rm -rf "$work"' EXIT
    left=0
    while read -r f; do
        # Folders that other packages share stay.
        if [ -e "$f" ] && { [ ! -d "$f" ] || [[ $f == *veskan* ]]; }; then
            echo "left behind: $f"
            left=1
        fi
    done <"$work/installed.txt"
    status=$(dpkg-query -W -f='${Status}' veskan 2>/dev/null || true)
    case $status in
    '' | *not-installed) ;;
    *) echo "dpkg still has veskan: $status"; left=1 ;;
    esac
    ((left == 0))
    echo "lintian clean; .deb installed, checked, removed; $zips" >"$summary"
elif [ "$preinstalled" -ne 0 ]; then
    echo "lintian clean; $zips; installing the .deb skipped: a veskan package is installed" \
        "here already" >"$summary"
else
    echo "lintian clean; $zips; installing the .deb skipped: not root" >"$summary"
fi

echo "== lintian"
lintian_ok=0
wait "$lintian_pid" || lintian_ok=$?
cat "$work/lintian.txt"
echo "== the zip's veskan.exe and veskan-check.exe under Wine"
zip_ok=0
wait "$zip_pid" || zip_ok=$?
cat "$work/zip.txt"
if ((lintian_ok || zip_ok)); then
    rm -f "$summary"
    exit 1
fi
