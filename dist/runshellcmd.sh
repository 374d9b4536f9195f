#!/bin/sh
# runshellcmd.sh - reference wrapper that korvend runs for every shell task:
#   runshellcmd.sh -s -r <retry> -R -f <task file>
# It runs the task file with /bin/sh and passes its exit code through, which korvend reads as:
#   0 done; 1-90 retry after that many minutes; 91-110 after (code-90) hours;
#   111-124 after (code-110) days; 125-255 failed for good.
# The retry number is exported to the task as KORVEND_RETRY.
#
# With KORVEND_TASK_OUTPUT set (etc/korvend.env), the task's standard output and error go to
# $KORVEND_TASK_OUTPUT/<task file name>.out, one file per attempt (the name carries the retry
# number), ending with a line "runshellcmd.sh: exit <code>"; korvend's own output stays its own.
# The file keeps at most KORVEND_TASK_OUTPUT_MAX_KB kilobytes (default 10240) of the output; the
# rest is still read, so the task never finds its output closed and its exit code stays its own,
# but it is dropped, and the file then ends with one more line, after the exit line, saying how
# many bytes were (korvend adds a last line of its own to the output of a task it stopped). The
# task ends when its command (the task file's shell) does, like a command run by system(): a
# background process it leaves keeps running, and what such a child writes afterwards still
# reaches the task's output file within the cap; the exit line and the cap line then follow once
# the last such child has closed its output (the wrapper waits up to about 3 s for that, then ends).
# Output files older than KORVEND_TASK_OUTPUT_DAYS days (default 7; 0 never) are removed now and
# then: at the first task after the marker .pruned is gone, and at about one task in 64 after
# that. Only files named as a task's output and owned by the wrapper's user are ever removed.
# The output directory must belong to root or the wrapper's user and be closed to others, and an
# output file is made anew each time (exclusively, then renamed into place): whatever else stands
# at its name (a link, a FIFO) is replaced, never followed or opened. Otherwise the output stays
# korvend's, with one line saying why; the task runs either way and its result is its own. A task
# that korvend runs as another user has /dev/null for korvend's output and only the environment
# korvend gives it: KORVEND_HOME, the KORVEND_TASK_OUTPUT settings, HOME, LOGNAME, USER, SHELL and
# PATH; its output goes into the file korvend made for it in korvend's own output directory (that
# user's, readable by korvend's operator group), else only where that user may write.
retry=0
file=

# $1 as the system's log lines show any name, so that a name cannot end a line or steer a
# terminal: control bytes, DEL, the backslash, C1 controls (raw or as UTF-8) and bytes that are not
# well-formed UTF-8 become \xNN, one per byte; well-formed UTF-8 and the blank stay.
escaped() {
    printf '%s' "$1" | od -An -v -tu1 | LC_ALL=C awk '
        function hex(c) { printf "\\x%02x", c }
        # The length of the well-formed UTF-8 sequence at b[i] (2 to 4), or 0.
        function sequence(i,   lead, length_, low, high, k, c) {
            lead = b[i]; low = 128; high = 191
            if (lead >= 194 && lead <= 223) length_ = 2
            else if (lead >= 224 && lead <= 239) { length_ = 3; if (lead == 224) low = 160; if (lead == 237) high = 159 }
            else if (lead >= 240 && lead <= 244) { length_ = 4; if (lead == 240) low = 144; if (lead == 244) high = 143 }
            else return 0
            if (i + length_ > n) return 0
            for (k = 1; k < length_; k++) {
                c = b[i + k]
                if (c < (k == 1 ? low : 128) || c > (k == 1 ? high : 191)) return 0
            }
            return length_
        }
        { for (f = 1; f <= NF; f++) b[n++] = $f + 0 }
        END {
            for (i = 0; i < n;) {
                c = b[i]
                if (c < 128) {
                    if (c < 32 || c == 127 || c == 92) hex(c); else printf "%c", c
                    i++
                    continue
                }
                len = sequence(i)
                if (len == 0) { hex(c); i++ }
                else if (len == 2 && c == 194 && b[i + 1] <= 159) { hex(c); hex(b[i + 1]); i += 2 }
                else { for (k = 0; k < len; k++) printf "%c", b[i + k]; i += len }
            }
        }'
}

while [ $# -gt 0 ]; do
    case "$1" in
        -r) retry=$2; shift 2 ;;
        -f) file=$2; shift 2 ;;
        -s|-R) shift ;;
        *) shift ;;
    esac
done
if [ -z "$file" ] || [ ! -r "$file" ]; then
    printf '%s\n' "runshellcmd.sh: cannot read task file '$(escaped "$file")'" >&2
    exit 125
fi
KORVEND_RETRY=$retry
export KORVEND_RETRY

# head writes through stdio, which holds a file's output until it exits; unbuffered, the file
# grows as the task writes (korvctl show --follow reads it so).
unbuffered=
if command -v stdbuf >/dev/null 2>&1; then unbuffered="stdbuf -o0"; fi

# Copies standard input into the file $2, the first $1 kilobytes of it; reads the rest to its
# end without keeping it, and leaves how many bytes that was in $dropped. Ends the file's last
# line when the output left it open, so that the lines the wrapper adds stand alone.
keep_at_most() {
    $unbuffered head -c $(($1 * 1024)) > "$2"
    dropped=$(wc -c)
    dropped=$((dropped))
    [ -z "$(tail -c 1 "$2")" ] || echo >> "$2"
}

# The line that ends a file cut at $1 kilobytes, $2 bytes having been dropped; nothing when none were.
cap_line() {
    [ "$2" -gt 0 ] && echo "runshellcmd.sh: output cut at $1 KB; $2 bytes dropped"
    return 0
}

# The cap in kilobytes: digits only (leading zeros ignored), else the default.
max_kb=${KORVEND_TASK_OUTPUT_MAX_KB:-10240}
case $max_kb in ''|*[!0-9]*|??????????*) max_kb=10240 ;; esac
max_kb=${max_kb#"${max_kb%%[!0]*}"}
max_kb=${max_kb:-0}

# Whether the directory $1 may hold the output: root's or ours, and not writable by others.
trusted_output_dir() {
    set -- $(stat -L -c '%u %a' -- "$1" 2>/dev/null)
    [ $# -eq 2 ] || return 1
    { [ "$1" -eq 0 ] || [ "$1" -eq "$(id -u)" ]; } && [ $((0$2 & 2)) -eq 0 ]
}

# Runs the task file with its output and errors copied into the file $2, the first $1 kilobytes
# of them, and prints its exit code. The copy runs beside the task, through a FIFO of its own,
# and the wrapper waits only for the task's shell: a background child that holds the output
# open holds the copy, not the task. The wrapper's own end of the FIFO stays open until the
# exit code is written, so the copy adds the exit line after the output and its cap line; the
# copy ignores SIGTERM so that an ended task still gets them. The wrapper waits for the copy a
# few seconds at most, so that the file is whole when the task ends unless a background child
# still holds the output. Returns 1 when no FIFO can be had.
run_copied() {
    fifo_dir=$(mktemp -d 2>/dev/null) || return 1
    if ! mkfifo -m 0600 -- "$fifo_dir/out" 2>/dev/null; then
        rm -rf -- "$fifo_dir"
        return 1
    fi
    (
        trap '' TERM
        keep_at_most "$1" "$2" < "$fifo_dir/out"
        [ -s "$fifo_dir/code" ] && echo "runshellcmd.sh: exit $(cat "$fifo_dir/code")" >> "$2"
        cap_line "$1" "$dropped" >> "$2"
        rm -rf -- "$fifo_dir"
    ) > /dev/null 2>&1 &
    # Write-only, so that the open waits for the copy's: a copy that opened after the task had
    # come and gone would wait for a writer forever.
    exec 4> "$fifo_dir/out"
    /bin/sh "$file" >&4 2>&1 4>&-
    ran=$?
    echo "$ran" > "$fifo_dir/code"
    exec 4>&-
    # About 3 s in all, in hundredths: short naps first, as the copy normally ends at once.
    waited=0
    while [ -d "$fifo_dir" ] && [ "$waited" -lt 300 ]; do
        if [ "$waited" -lt 10 ]; then nap=1 seconds=0.01; else nap=10 seconds=0.1; fi
        sleep "$seconds" 2>/dev/null || { sleep 1; nap=100; }
        waited=$((waited + nap))
    done
    echo "$ran"
}

# Makes the output file $1 as a new regular file of ours: made exclusively under a name of its
# own, then renamed over whatever stood at $1 (rename neither follows nor opens it).
new_output_file() {
    made=$(mktemp -- "$1.XXXXXX" 2>/dev/null) || return 1
    if chmod 0640 -- "$made" && mv -f -T -- "$made" "$1"; then return 0; fi
    rm -f -- "$made"
    return 1
}

# korvend makes the output file $1 before the task runs where its modes are not the wrapper's
# to choose: that of a task run as another user (that user's, in a directory only korvend may
# write) and, under a service account, one only the task's owner and the operators may read. Our
# own regular file there is written in place, keeping them.
prepared_output_file() {
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] && : 2>/dev/null > "$1"
}

# Removes output files older than $2 days from the directory $1: names of a task's output only,
# files of ours only.
prune_output() {
    find "$1" -maxdepth 1 -type f -user "$(id -u)" -regextype posix-extended \
        -regex '.*/[0-9]+\.[0-9]{14}(_[0-9]+)?(\.[^/]*)?\.sh\.out' \
        -mmin +$(($2 * 1440)) -exec rm -f -- {} + 2>/dev/null
}

out=${KORVEND_TASK_OUTPUT:-}
if [ -n "$out" ]; then
    log="$out/${file##*/}.out"
    # Output files 0640 in a directory 0750, whatever korvend's umask (the task keeps it).
    { [ -d "$out" ] || (umask 027 && mkdir -p -- "$out"); } 2>/dev/null
    if [ -d "$out" ] && ! trusted_output_dir "$out"; then
        printf '%s\n' "runshellcmd.sh: output directory '$(escaped "$out")' is not root's or $(id -un)'s own, or others may write it; the task's output goes to korvend's" >&2
    elif [ -d "$out" ] && { prepared_output_file "$log" || new_output_file "$log"; }; then
        code=$(run_copied "$max_kb" "$log")
        if [ -z "$code" ]; then
            # No FIFO: the copy runs in a pipe, and the task lasts as long as its output. Both
            # sides report on descriptor 3: the exit code, and how much the copy dropped.
            report=$( { { /bin/sh "$file" 2>&1 3>&-; echo "code $?" >&3; } |
                        { keep_at_most "$max_kb" "$log" 3>&-; echo "dropped $dropped" >&3; }; } 3>&1 )
            code=$(printf '%s\n' "$report" | sed -n 's/^code //p')
            dropped=$(printf '%s\n' "$report" | sed -n 's/^dropped //p')
            echo "runshellcmd.sh: exit $code" >> "$log"
            cap_line "$max_kb" "${dropped:-0}" >> "$log"
        fi
        days=${KORVEND_TASK_OUTPUT_DAYS:-7}
        case $days in ''|*[!0-9]*|??????*) days=7 ;; esac
        days=${days#"${days%%[!0]*}"}
        days=${days:-0}
        if [ "$days" -gt 0 ] && { [ ! -e "$out/.pruned" ] || [ $(($$ % 64)) -eq 0 ]; }; then
            prune_output "$out" "$days"
            [ -e "$out/.pruned" ] || new_output_file "$out/.pruned"
        fi
        exit $code
    else
        printf '%s\n' "runshellcmd.sh: cannot write '$(escaped "$log")'; the task's output goes to korvend's" >&2
    fi
fi
/bin/sh "$file"
exit $?
