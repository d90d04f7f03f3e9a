#!/usr/bin/env bash
# Runs VESKAN.COM under DOSBox as if it were veskan itself, so that the test suite can be pointed
# at it: VESKAN_UNDER_TEST=tests/run/dosbox-veskan.sh VESKAN_DOS_EXE=.../VESKAN.COM
#
# The current folder is drive C:, and the session's own files are on D:, a scratch folder:
# D:\VESKAN.COM, a copy (the build tree may be closed to the user the session runs as), and
# D:\OUT.TXT, which takes standard output (appended to, made beforehand with a stamp of 1990, so
# that it never looks like an empty file of the run: DOSBox's files are told apart only by size
# and stamps, on any drive) and is passed on byte for byte. The exit code is read
# inside the session (DOSBox itself always exits 0) and becomes the wrapper's exit status.
# Optional:
#   VESKAN_DOS_PROGRAM  what the session runs with the arguments instead of D:\VESKAN.COM
#   VESKAN_DOS_SETUP    DOS commands, one a line, run on C: before it
#   VESKAN_DOS_CONSOLE  the run's redirection, such as '>> VESKAN.ROM', instead of D:\OUT.TXT
#   VESKAN_DOS_TIMEOUT  seconds before the session is ended as hung (default 300, for two busy
#                       cores); its exit status is then 124
set -euo pipefail
: "${VESKAN_DOS_EXE:?names the VESKAN.COM to run}"
# shellcheck source=tests/run/session.sh
. "$(dirname "${BASH_SOURCE[0]}")/session.sh"

line=$(dos_command dosbox-veskan.sh "${VESKAN_DOS_PROGRAM:-D:\\VESKAN.COM}" "$@") || exit 126

scratch=$(mktemp -d)
run_dir=$PWD
owner=""
owners=()
# What the session made goes to the folder's owner; everything else gets its own owner back.
cleanup() {
    if [ -n "$owner" ]; then
        chown -R -P -h "$owner" "$run_dir"
        local i
        for ((i = 0; i < ${#owners[@]}; i += 2)); do
            chown -h "${owners[i]}" "${owners[i + 1]}" 2>/dev/null || true
        done
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
cp "$VESKAN_DOS_EXE" "$scratch/VESKAN.COM"
: >"$scratch/OUT.TXT"
touch -d '1990-01-01 12:00' "$scratch/OUT.TXT"

# The exit code is read inside the session by EL.BAT, as on FreeDOS: DOSBox itself always exits 0.
errorlevel_batch >"$scratch/EL.BAT"
{
    printf '@echo off\r\n'
    printf '%s\n' "${VESKAN_DOS_SETUP:-}" | sed 's/$/\r/'
    printf '%s %s\r\n' "$line" "${VESKAN_DOS_CONSOLE:->> D:\\OUT.TXT}"
    printf 'call D:\\EL.BAT D:\\EL.TXT\r\nexit\r\n'
} >"$scratch/RUN.BAT"

# Headless, silent, and fast: the dynamic core at a fixed speed makes the largest image (16 MiB)
# in 0.85 s, against 4.1 s with cycles=max.
cat >"$scratch/dosbox.conf" <<CONF
[cpu]
core=dynamic
cycles=fixed 2000000
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
keyboardlayout=none
[autoexec]
mount c "$run_dir"
mount d "$scratch"
c:
D:\\RUN.BAT
CONF

# Run as root, DOSBox writes to read-only files and shows every file's attributes as 20h, so
# the session runs as nobody, with the run's folder lent to it and given back afterwards.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    owner=$(stat -c %u:%g "$run_dir")
    mapfile -d '' owners < <(find "$run_dir" -printf '%U:%G\0%p\0')
    chown -R -P -h 65534:65534 "$run_dir" "$scratch"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    if ! "${as_user[@]}" test -w "$run_dir"; then
        echo "dosbox-veskan.sh: nobody cannot reach $run_dir; run in a folder below /tmp" >&2
        exit 126
    fi
fi
if ! faketime_works "${as_user[@]}"; then
    echo "dosbox-veskan.sh: so no DOSBox session can start" >&2
    exit 126
fi

# DOSBox paces its emulated clock by the host's, which makes a run of this wrapper last 0.7 s
# whatever it runs. With the host's clock running a hundred times faster it takes 0.1 s and the
# emulated machine is the same; the suite, some 300 sessions, then takes 20 s instead of 118 s.
status=0
HOME=$scratch SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout -k 5 "${VESKAN_DOS_TIMEOUT:-300}" "${as_user[@]}" \
    faketime -f '+0 x100' dosbox -conf "$scratch/dosbox.conf" >"$scratch/dosbox.log" 2>&1 ||
    status=$?
if [ "$status" -ne 0 ]; then
    what="the DOSBox session failed with status $status"
    [ "$status" -ne 124 ] || what+=" (ended as hung after ${VESKAN_DOS_TIMEOUT:-300} s)"
    session_failed dosbox-veskan.sh "$what" "$scratch/dosbox.log"
    exit "$status"
fi
if [ -f "$scratch/OUT.TXT" ]; then
    cat "$scratch/OUT.TXT"
fi
if [ ! -f "$scratch/EL.TXT" ]; then
    session_failed dosbox-veskan.sh "the session recorded no exit code" "$scratch/dosbox.log"
    exit 125
fi
exit "$(tr -dc 0-9 <"$scratch/EL.TXT")"
