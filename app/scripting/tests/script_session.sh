#!/bin/sh
# Runs the desktop program on this session's bus (dbus-run-session starts one), then each
# argument as a gdbus call on the program's object, in order, printing one line per call:
#   CALL <call> => <gdbus's output or error>
# An argument "until|<text>|<call>" repeats the call until its answer holds the text (at most a
# minute), then prints its last answer. Test code only.
set -u
program="$1"
shift
"$program" >"$HOME/program.log" 2>&1 &
pid=$!
if ! gdbus wait --session --timeout 60 com.tavrel.AntiVirus; then
    echo "NO APPLICATION"
    cat "$HOME/program.log"
    exit 1
fi
call() {
    eval "gdbus call --session --dest com.tavrel.AntiVirus --object-path /com/tavrel/AntiVirus --timeout 60 --method $1" 2>&1 | tr '\n' ' '
}
for step in "$@"; do
    case "$step" in
    until\|*)
        rest=${step#until|}
        expected=${rest%%|*}
        step=${rest#*|}
        tries=0
        answer=$(call "$step")
        while [ "${answer#*"$expected"}" = "$answer" ] && [ $tries -lt 600 ]; do
            sleep 0.1
            tries=$((tries + 1))
            answer=$(call "$step")
        done
        ;;
    *)
        answer=$(call "$step")
        ;;
    esac
    echo "CALL $step => $answer"
done
kill "$pid"
wait "$pid"
exit 0
