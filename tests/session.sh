# Sourced by the wrappers that run veskan inside an emulated machine (tests/dosbox-veskan.sh)
# and by tests/all.sh. A session keeps its log in a scratch folder that goes with it, so a
# wrapper that sees its session fail shows the log's end before it removes it; a FreeDOS session
# passes its serial console's log the same way.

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
