# Sourced by the wrappers that run veskan inside an emulated machine (tests/run/dosbox-veskan.sh,
# tests/run/freedos-veskan.sh), by the firmware and kernel boots (tests/run/ovmf-boot.sh,
# tests/run/linux-boot.sh) and by tests/all.sh: the batch files the two DOS wrappers share, the
# scratch folder and QEMU's end that the QEMU sessions share, and what tells why a session failed
# or cannot start. A session keeps its log in a scratch folder that goes with it, so a wrapper
# that sees its session fail shows the log's end before it removes it: DOSBox's own output, or a
# FreeDOS session's serial console and QEMU's messages.

# session_failed WRAPPER WHAT LOG: says on standard error that WHAT went wrong, with the last
# SESSION_LOG_LINES (default 15) lines of LOG, the session's own log.
session_failed() {
    local wrapper=$1 what=$2 log=$3 lines=${SESSION_LOG_LINES:-15}
    echo "$wrapper: $what; the end of its log:" >&2
    if [ -s "$log" ]; then
        tail -n "$lines" "$log" | sed 's/^/  | /' >&2
    else
        echo "  | (nothing)" >&2
    fi
}

# faketime_works [RUNNER...]: true when faketime can run here, run through RUNNER (such as
# setpriv as another user); else says why on standard error. faketime needs a writable /dev/shm
# for its semaphore; without one every DOSBox session fails at its start.
faketime_works() {
    local why
    if why=$("$@" faketime -f '+0 x100' true 2>&1) && [ -z "$why" ]; then
        return 0
    fi
    local first=${why%%$'\n'*}
    echo "faketime cannot run here${1:+ through $*}: ${first:-it ended with no output}" >&2
    echo "  it needs /dev/shm writable by that user; here: $(ls -ld /dev/shm 2>&1)" >&2
    return 1
}

# freedos_missing FLOPPY: what a FreeDOS session booted from FLOPPY needs and does not find here,
# as one list separated by commas; nothing when everything is there.
freedos_missing() {
    local missing=() need tool absent
    [ -r "$1" ] || missing+=("the FreeDOS floppy $1")
    # Each package with the programs of it that a session runs.
    for need in "qemu-system-x86:qemu-system-i386" "dosfstools:fsck.fat" \
        "mtools:mformat mcopy mattrib mmd mtype"; do
        absent=()
        for tool in ${need#*:}; do
            command -v "$tool" >/dev/null || absent+=("$tool")
        done
        if ((${#absent[@]})); then
            missing+=("${absent[*]} (Debian's ${need%%:*})")
        fi
    done
    if ((${#missing[@]})); then
        local list
        list=$(printf ', %s' "${missing[@]}")
        echo "${list:2}"
    fi
}

# dos_command WRAPPER PROGRAM ARG...: the batch line that runs PROGRAM with the arguments. A batch
# file takes % as the start of a variable, and cannot pass on a word with a blank or a
# redirection in it: such an argument ends the wrapper, with status 126.
dos_command() {
    local wrapper=$1 line=$2 arg
    shift 2
    for arg in "$@"; do
        case $arg in
        *[[:space:]\<\>\|]*)
            echo "$wrapper: DOS cannot be given the argument '$arg'" >&2
            exit 126
            ;;
        esac
        line+=" ${arg//%/%%}"
    done
    printf '%s' "$line"
}

# errorlevel_batch: EL.BAT, with CR LF line ends, which writes the exit code of the program run
# before it into the file it is given: `call D:\EL.BAT D:\EL.TXT`. Neither DOSBox's shell nor
# FreeCOM has %ERRORLEVEL%, and IF ERRORLEVEL N holds for every code from N up, so it is a
# ladder of GOTOs; FreeCOM takes milliseconds per batch line, so 0 and 255 are tested first, and
# no line redirects on a condition that may fail (FreeCOM would create the file all the same).
errorlevel_batch() {
    local n
    {
        printf '@echo off\n'
        printf 'if not errorlevel 1 goto e0\n'
        for ((n = 255; n > 0; n--)); do
            printf 'if errorlevel %d goto e%d\n' "$n" "$n"
        done
        for ((n = 0; n < 256; n++)); do
            printf ':e%d\necho %d>%%1\ngoto end\n' "$n" "$n"
        done
        printf ':end\n'
    } | sed 's/$/\r/'
}

# qemu_scratch: a scratch folder in $scratch for a QEMU session, removed when the script ends,
# whichever way, with the QEMU whose pid the script puts in $qemu_pid.
qemu_scratch() {
    scratch=$(mktemp -d)
    qemu_pid=""
    trap qemu_cleanup EXIT
}
qemu_cleanup() {
    if [ -n "$qemu_pid" ]; then
        kill "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
