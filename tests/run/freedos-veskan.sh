#!/usr/bin/env bash
# Runs VESKAN.COM on FreeDOS under QEMU as if it were veskan itself, so that the test suite can be
# pointed at it: VESKAN_UNDER_TEST=tests/run/freedos-veskan.sh VESKAN_DOS_EXE=.../VESKAN.COM
#
# Each session boots a copy of the FreeDOS floppy, whose AUTOEXEC.BAT is replaced by one that
# runs D:\RUN.BAT. C: is a FAT16 hard disk made from the current folder with mtools, and copied
# back into it (files, folders and the read-only bit) once the session ends; D: is a scratch disk
# with D:\VESKAN.COM, the batch files and each run's standard output and exit code. After every
# session fsck.fat must find nothing wrong with either disk. A session ends itself by writing to
# QEMU's isa-debug-exit port (exit status 99).
#
# As DOSBox's wrapper does, it takes the arguments of one run, passes its standard output on byte
# for byte and exits with its exit code. Optional, as there:
#   VESKAN_DOS_PROGRAM  what the run is instead of D:\VESKAN.COM
#   VESKAN_DOS_SETUP    DOS commands, one a line, run on C: before it
#   VESKAN_DOS_TIMEOUT  seconds before the session is ended as hung (default 600: the largest
#                       image takes 20 s to 30 s under QEMU without KVM on an idle machine, and
#                       over 100 s on two busy cores); status 124
# and of its own:
#   VESKAN_DOS_CONSOLE  the run's redirection, such as '>> VESKAN.ROM', instead of its capture
#   VESKAN_DOS_KEYS     1: each K that the session writes to COM1 is answered with Ctrl+C on
#                       the keyboard, and each A with the key a, in turn, through QEMU's monitor
#   VESKAN_DOS_FLOPPY_B a floppy image to put in drive B:, write-protected
#   VESKAN_DOS_FLOPPY_B_WRITABLE  1: that floppy is writable, and fsck.fat checks it too
#   VESKAN_DOS_SECOND_C 1: C:'s disk once more as E:, whose writes go nowhere (another drive,
#                       the same files)
#   VESKAN_DOS_CONFIG   lines added to the floppy's CONFIG.SYS, one a line, such as VERSION=3.31
#                       (the version that the kernel then reports to programs)
#   VESKAN_DOS_SERIAL   a file that takes what the session wrote to COM1, for debugging (CTTY
#                       COM1 in VESKAN_DOS_SETUP shows DOS's console there)
#   VESKAN_FREEDOS_FLOPPY  the FreeDOS boot floppy (default: the tests' fixture,
#                       tests/fixtures/freedos/boot-1440k.img)
# Many runs in one session, since a boot costs most of a second: VESKAN_DOS_ROWS names a file
# of rows, each a block of KEY=VALUE lines started by folder= (the row's folder below C:\, where
# it runs) and holding program=, arg= (one each), setup= (one a line), console= and keys=, with
# the meanings above; the arguments are then ignored. Row N's standard output and exit code go
# to N.out and N.status (from 1) in the folder VESKAN_DOS_RESULTS, which must exist, and the
# wrapper says on its own standard output what went wrong with the session, if anything.
#
# A session that goes wrong (QEMU's status, a hang, a finding of fsck.fat, a run that recorded no
# exit code) is named in one line, with the run it stopped in, and the end of its own log: what
# it wrote to COM1 and what QEMU said (session_failed in tests/run/session.sh). What a session needs
# (the floppy, QEMU, fsck.fat, mtools) is checked before it starts, and named if missing.
set -euo pipefail
: "${VESKAN_DOS_EXE:?names the VESKAN.COM to run}"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/run/session.sh
. "$here/session.sh"
# fsck.fat is in /sbin, which a user's PATH leaves out.
PATH=$PATH:/usr/sbin:/sbin
floppy=${VESKAN_FREEDOS_FLOPPY:-$here/../fixtures/freedos/boot-1440k.img}
lacking=$(freedos_missing "$floppy")
if [ -n "$lacking" ]; then
    echo "freedos-veskan.sh: no FreeDOS session can run here without $lacking" >&2
    exit 126
fi

qemu_scratch
run_dir=$PWD

# The rows of the session, in the file format above.
rows=$scratch/rows
if [ -n "${VESKAN_DOS_ROWS:-}" ]; then
    : "${VESKAN_DOS_RESULTS:?names the folder for the results of the rows}"
    cp "$VESKAN_DOS_ROWS" "$rows"
else
    {
        echo "folder="
        [ -z "${VESKAN_DOS_PROGRAM:-}" ] || echo "program=$VESKAN_DOS_PROGRAM"
        for arg in "$@"; do
            printf 'arg=%s\n' "$arg"
        done
        if [ -n "${VESKAN_DOS_SETUP:-}" ]; then
            printf '%s\n' "$VESKAN_DOS_SETUP" | sed 's/^/setup=/'
        fi
        [ -z "${VESKAN_DOS_CONSOLE:-}" ] || echo "console=$VESKAN_DOS_CONSOLE"
        [ -z "${VESKAN_DOS_KEYS:-}" ] || echo "keys=$VESKAN_DOS_KEYS"
    } >"$rows"
fi

# RUN.BAT runs the rows one after another on C:, each from its own folder. The exit code is
# read by EL.BAT, which the rows share: FreeCOM takes milliseconds per batch line, so 0 and 255
# are tested first, and a line that fails on a condition never redirects (FreeCOM would create
# the file all the same).
keys=0
count=0
runs=()  # each row's folder and command line, for a session that fails
batch=$scratch/RUN.BAT
crlf() { sed 's/$/\r/'; }
emit_row() {
    local folder=$1 program=$2 console=$3 line
    local backslash='\\'
    shift 3
    line=$(dos_command freedos-veskan.sh "${program:-D:\\VESKAN.COM}" "$@") || exit 126
    runs+=("C:\\${folder//\//$backslash}> $line")
    {
        echo "C:"
        echo "cd \\${folder//\//$backslash}"
        printf '%s' "$setup"
        echo "$line ${console:-> D:\\OUT\\$count.TXT}"
        echo "call D:\\EL.BAT D:\\EL\\$count.TXT"
    } | crlf >>"$batch"
}
printf '@echo off\r\n' >"$batch"
folder="" program="" console="" setup="" args=()
flush_row() {
    if ((count > 0)); then
        emit_row "$folder" "$program" "$console" "${args[@]}"
    fi
    folder="" program="" console="" setup="" args=()
}
while IFS= read -r entry; do
    key=${entry%%=*}
    value=${entry#*=}
    case $key in
    folder)
        flush_row
        count=$((count + 1))
        folder=$value
        ;;
    program) program=$value ;;
    arg) args+=("$value") ;;
    setup) setup+="$value"$'\n' ;;
    console) console=$value ;;
    keys) [ "$value" != 1 ] || keys=1 ;;
    *)
        echo "freedos-veskan.sh: no such row entry: $entry" >&2
        exit 126
        ;;
    esac
done <"$rows"
flush_row
printf 'D:\\EXIT.COM\r\n' >>"$batch"

errorlevel_batch >"$scratch/EL.BAT"

# mov al, 31h / out 0F4h, al: QEMU's isa-debug-exit ends QEMU with status 99.
printf '\xb0\x31\xe6\xf4' >"$scratch/EXIT.COM"
printf '@echo off\r\nD:\\RUN.BAT\r\n' >"$scratch/AUTOEXEC.BAT"
cp "$floppy" "$scratch/boot.img"
chmod u+w "$scratch/boot.img"
mcopy -o -i "$scratch/boot.img" "$scratch/AUTOEXEC.BAT" ::AUTOEXEC.BAT
if [ -n "${VESKAN_DOS_CONFIG:-}" ]; then
    mtype -i "$scratch/boot.img" ::CONFIG.SYS >"$scratch/CONFIG.SYS"
    printf '%s\n' "$VESKAN_DOS_CONFIG" | crlf >>"$scratch/CONFIG.SYS"
    mcopy -o -i "$scratch/boot.img" "$scratch/CONFIG.SYS" ::CONFIG.SYS
fi

# A disk of 16 heads and 63 sectors a track, as the BIOS and FreeDOS expect, with one primary
# FAT16 partition from sector 63 to its end (a table for 255 heads gives an unreadable C:).
part=@@32256
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) \
    $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
make_disk() {
    local disk=$1 megabytes=$2
    local cylinders=$(((megabytes * 2048 + 1007) / 1008))
    local sectors=$((cylinders * 1008 - 63)) last=$((cylinders - 1)) type=04
    ((sectors < 65536)) || type=06
    truncate -s $((cylinders * 1008 * 512)) "$disk"
    # Bootable, from head 1 sector 1 of cylinder 0 to head 15 sector 63 of the last cylinder.
    local entry="\\x80\\x01\\x01\\x00\\x$type\\x0f"
    entry+="\\x$(printf %02x $((63 | (last >> 8 & 3) << 6)))\\x$(printf %02x $((last & 255)))"
    entry+="$(le32 63)$(le32 "$sectors")"
    # shellcheck disable=SC2059 # the entry is made of escapes for printf
    printf "$entry" | dd of="$disk" bs=1 seek=446 conv=notrunc status=none
    printf '\x55\xaa' | dd of="$disk" bs=1 seek=510 conv=notrunc status=none
    mformat -i "$disk$part" -T "$sectors" -h 16 -s 63 -H 63 ::
}
# Room for every file of the folder twice over (the input and its image), and 16 MiB more.
used=$(du -sm --apparent-size "$run_dir" | cut -f1)
make_disk "$scratch/c.img" $((used * 2 + 16))
make_disk "$scratch/d.img" 8
shopt -s nullglob dotglob
files=("$run_dir"/*)
if ((${#files[@]})); then
    mcopy -s -i "$scratch/c.img$part" "${files[@]}" ::
fi
# The read-only bit is the owner's write permission.
while IFS= read -r -d '' f; do
    mattrib -i "$scratch/c.img$part" +r "::/${f#"$run_dir"/}"
done < <(find "$run_dir" -mindepth 1 -type f ! -perm -u+w -print0)
mmd -i "$scratch/d.img$part" ::OUT ::EL
mcopy -i "$scratch/d.img$part" "$VESKAN_DOS_EXE" ::VESKAN.COM
mcopy -i "$scratch/d.img$part" "$scratch/RUN.BAT" "$scratch/EL.BAT" "$scratch/EXIT.COM" ::

drives=(-drive "if=floppy,index=0,file=$scratch/boot.img,format=raw,readonly=on")
if [ -n "${VESKAN_DOS_FLOPPY_B:-}" ]; then
    readonly=on
    [ "${VESKAN_DOS_FLOPPY_B_WRITABLE:-}" != 1 ] || readonly=off
    drives+=(-drive "if=floppy,index=1,file=$VESKAN_DOS_FLOPPY_B,format=raw,readonly=$readonly")
fi
drives+=(-drive "if=ide,index=0,file=$scratch/c.img,format=raw,file.locking=off"
    -drive "if=ide,index=1,file=$scratch/d.img,format=raw")
if [ "${VESKAN_DOS_SECOND_C:-}" = 1 ]; then
    drives+=(-drive "if=ide,index=2,file=$scratch/c.img,format=raw,snapshot=on,file.locking=off")
fi
mkfifo "$scratch/monitor"
: >"$scratch/serial.log"
status=0
timeout -k 5 "${VESKAN_DOS_TIMEOUT:-600}" qemu-system-i386 -display none -nodefaults \
    "${drives[@]}" -boot a -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -serial "file:$scratch/serial.log" -monitor stdio \
    <"$scratch/monitor" >"$scratch/monitor.log" 2>"$scratch/qemu.log" &
qemu_pid=$!
# The monitor reads its commands from the FIFO, held open for as long as QEMU runs.
exec 3>"$scratch/monitor"
if ((keys)); then
    sent=0
    while kill -0 "$qemu_pid" 2>/dev/null; do
        asked=$(tr -cd AK <"$scratch/serial.log")
        for (( ; sent < ${#asked}; sent++)); do
            if [ "${asked:sent:1}" = K ]; then
                echo "sendkey ctrl-c" >&3
            else
                echo "sendkey a" >&3
            fi
        done
        sleep 0.02
    done
fi
wait "$qemu_pid" || status=$?
qemu_pid=""
exec 3>&-
[ -z "${VESKAN_DOS_SERIAL:-}" ] || cp "$scratch/serial.log" "$VESKAN_DOS_SERIAL"

problem=""
if [ "$status" -ne 99 ]; then
    problem="the FreeDOS session failed with status $status"
    [ "$status" -ne 124 ] || problem="the FreeDOS session hung"
fi
fsck_disk() {
    if ! fsck.fat -n "$2" >"$scratch/fsck.log" 2>&1; then
        problem+="${problem:+; }fsck.fat finds $1 damaged: $(tr '\n' ' ' <"$scratch/fsck.log")"
    fi
}
# fsck.fat takes a file system, not a disk: a partition is checked in a copy of its own.
for disk in c d; do
    dd if="$scratch/$disk.img" of="$scratch/part.img" bs=512 skip=63 conv=sparse status=none
    fsck_disk "$disk:" "$scratch/part.img"
done
if [ "${VESKAN_DOS_FLOPPY_B_WRITABLE:-}" = 1 ]; then
    fsck_disk B: "$VESKAN_DOS_FLOPPY_B"
fi

# C: back into the folder, in place of what was there.
mkdir "$scratch/back"
mcopy -s -n -m -i "$scratch/c.img$part" '::*' "$scratch/back/" 2>/dev/null || true
rm -rf "${files[@]}"
back=("$scratch/back"/*)
if ((${#back[@]})); then
    mv "${back[@]}" "$run_dir/"
fi
# mattrib fails on a disk that holds no file.
while IFS= read -r line; do
    # A file that a damaged disk did not give back is not there to mark.
    if [[ ${line:0:13} == *R* && $line == *::/* && -f $run_dir/${line#*::/} ]]; then
        chmod a-w "$run_dir/${line#*::/}"
    fi
done < <(mattrib -/ -i "$scratch/c.img$part" :: 2>/dev/null || true)

mkdir "$scratch/results"
mcopy -s -n -i "$scratch/d.img$part" ::OUT ::EL "$scratch/results/" 2>/dev/null || true

# The session's own log: what it wrote to COM1 (its serial console), then QEMU's messages.
log=$scratch/session.log
{
    awk '{ sub(/\r$/, ""); print "COM1: " $0 }' "$scratch/serial.log"
    sed 's/^/QEMU: /' "$scratch/qemu.log"
} >"$log"
# A session that went wrong says so with the end of its log, and with the run it stopped in.
failed() {
    local what=$1 ended=0
    while ((ended < count)) && [ -f "$scratch/results/EL/$((ended + 1)).TXT" ]; do
        ended=$((ended + 1))
    done
    if ((ended < count)); then
        what+="; run $((ended + 1)) of $count (${runs[ended]}) recorded no exit code"
    fi
    session_failed freedos-veskan.sh "$what" "$log"
}
if [ -n "${VESKAN_DOS_ROWS:-}" ]; then
    for ((n = 1; n <= count; n++)); do
        [ ! -f "$scratch/results/OUT/$n.TXT" ] ||
            cp "$scratch/results/OUT/$n.TXT" "$VESKAN_DOS_RESULTS/$n.out"
        [ ! -f "$scratch/results/EL/$n.TXT" ] ||
            tr -dc 0-9 <"$scratch/results/EL/$n.TXT" >"$VESKAN_DOS_RESULTS/$n.status"
    done
    if [ -n "$problem" ]; then
        failed "$problem" 2>&1
        exit 1
    fi
    exit 0
fi
if [ -f "$scratch/results/OUT/1.TXT" ]; then
    cat "$scratch/results/OUT/1.TXT"
fi
if [ -n "$problem" ] || [ ! -f "$scratch/results/EL/1.TXT" ]; then
    failed "${problem:-the FreeDOS session ended}"
    exit 125
fi
exit "$(tr -dc 0-9 <"$scratch/results/EL/1.TXT")"
