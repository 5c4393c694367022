# Sourced by the host tools: finds the directory that scripts their answers and records what
# they were given. In order: $ZEM_HOST_TOOLS_STATE; a "state" folder beside the path the tool was
# started by (tests link the tools into a folder of their own); /var/run/tarvex/hostsim/tools
# (the sandbox's, written by whoever set it up).
tool_state_dir() {
    if [[ -n "${ZEM_HOST_TOOLS_STATE:-}" ]]; then
        echo "$ZEM_HOST_TOOLS_STATE"
    elif [[ -d "$(dirname "$0")/state" ]]; then
        echo "$(dirname "$0")/state"
    else
        echo /var/run/tarvex/hostsim/tools
    fi
}
state=$(tool_state_dir)
mkdir -p "$state" 2>/dev/null || true

# setting NAME DEFAULT: the scripted value NAME (the file's content without its last newline),
# else DEFAULT.
setting() {
    if [[ -f "$state/$1" ]]; then
        printf '%s' "$(cat "$state/$1")"
    else
        printf '%s' "$2"
    fi
}

# record TOOL ARG...: keeps the arguments (NUL-separated, in TOOL.argv) and appends a line to
# TOOL.log.
record() {
    local tool=$1
    shift
    if [[ -d "$state" && -w "$state" ]]; then
        printf '%s\0' "$@" >"$state/$tool.argv"
        echo "$(date +%s) $tool $*" >>"$state/$tool.log"
    fi
}
