#!/usr/bin/env bash
# Forwards syslog through a real rsyslog into a real Vextrel window and checks that every line arrives,
# in order. rsyslog runs as the user's own process with a private configuration: its own work folder, pid
# file and a TCP input on a free loopback port; imuxsock and imklog are not loaded, so it neither takes
# /dev/log nor reads the kernel log, and nothing on the system changes. It forwards with omfwd over TCP,
# octet-counted, to the window (bench/syslog_sink), which writes its log to a file at the end.
#
# Usage: bench/rsyslog-forward-check.sh [BUILD_DIR] [LINES]     (needs: apt-get install rsyslog)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
lines=${2:-100000}
sink=$build/bench/syslog_sink
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || { echo "rsyslog-forward-check: rsyslogd not found (apt-get install rsyslog)" >&2; exit 1; }
[ -x "$sink" ] || { echo "rsyslog-forward-check: build $sink first (target syslog_sink)" >&2; exit 1; }

work=$(mktemp -d /tmp/vextrel-rsyslog-XXXXXX)
sink_pid=; rsyslog_pid=
cleanup() {
    [ -n "$rsyslog_pid" ] && kill "$rsyslog_pid" 2>/dev/null || true
    [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/spool" "$work/runtime"
chmod 700 "$work/runtime"

# The window, with a runtime folder of its own so that a Vextrel already running is not disturbed. It
# expects the lines and one RFC 3164 message before them.
XDG_RUNTIME_DIR=$work/runtime "$sink" "$work/port" "$((lines + 1))" "$work/log.txt" 600 2>"$work/sink.err" &
sink_pid=$!
for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "rsyslog-forward-check: the window did not start" >&2; cat "$work/sink.err" >&2; exit 1; }
vextrel_port=$(cat "$work/port")

# A free port for rsyslog's input: try a few until rsyslog says it listens.
for attempt in 1 2 3 4 5; do
    in_port=$((20000 + RANDOM % 30000))
    cat >"$work/rsyslog.conf" <<CONF
global(workDirectory="$work/spool" maxMessageSize="64k")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="$in_port" ruleset="forward")
ruleset(name="forward") {
    action(type="omfwd" target="127.0.0.1" port="$vextrel_port" protocol="tcp"
           TCP_Framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format"
           queue.type="LinkedList" queue.size="200000" action.resumeRetryCount="-1")
}
CONF
    "$rsyslogd" -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" >"$work/rsyslog.out" 2>&1 &
    rsyslog_pid=$!
    for _ in $(seq 50); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$in_port") 2>/dev/null; then break 2; fi
        kill -0 "$rsyslog_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$rsyslog_pid" 2>/dev/null || true
    wait "$rsyslog_pid" 2>/dev/null || true
    rsyslog_pid=
done
[ -n "$rsyslog_pid" ] || { echo "rsyslog-forward-check: rsyslogd did not start" >&2; cat "$work/rsyslog.out" >&2; exit 1; }

# The probe connection above reached rsyslog but sent nothing. First a message in RFC 3164, which
# rsyslog forwards with the space after its tag kept in the message; then the lines, through one
# connection.
logger -n 127.0.0.1 -P "$in_port" --tcp --rfc3164 -t fwd3164 "relayed from RFC 3164"
start=$(date +%s.%N)
seq 1 "$lines" | sed 's/^/line /' | logger -n 127.0.0.1 -P "$in_port" --tcp --octet-count --rfc5424 -t fwdcheck
wait "$sink_pid" || true
sink_pid=
end=$(date +%s.%N)
cat "$work/sink.err" >&2

# Every entry reads "N. PID: 0 HOST fwdcheck: line K"; K must run 1, 2, ... LINES without a gap.
got=$(grep -a -c ' fwdcheck: line ' "$work/log.txt" || true)
bad=$(grep -a ' fwdcheck: line ' "$work/log.txt" | tr -d '\r' | awk '{ if ($NF != NR) { print NR ": " $0; exit } }')
printf 'rsyslog-forward-check: %s of %s lines arrived through rsyslog in %.1f s\n' "$got" "$lines" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
# One space after the tag, as the sender wrote it.
relayed=$(grep -a -c ' fwd3164: relayed from RFC 3164'$'\r''$' "$work/log.txt" || true)
[ "$relayed" -eq 1 ] || echo "rsyslog-forward-check: the RFC 3164 message reads:" \
    "$(grep -a ' fwd3164:' "$work/log.txt" | tr -d '\r')" >&2
if [ "$got" -ne "$lines" ] || [ -n "$bad" ] || [ "$relayed" -ne 1 ]; then
    echo "rsyslog-forward-check: FAILED${bad:+, first out of order: $bad}" >&2
    exit 1
fi
echo "rsyslog-forward-check: all in order"
