#!/usr/bin/env bash
# Spool throughput: fills proc with N generated message pairs (a few KB each,
# several recipients), runs the real mailvetproc over them with a small
# WAITFORMAIL, and prints messages per second, CPU milliseconds per message
# (user plus system of the process over the run) and peak memory.
# Usage: bench/spool_throughput.sh [N ...]   (default: 1000 10000)
# THREADS=n sets the worker count (default 25); PERF_OUT=file records a
# perf profile (software clock, call graphs) of the run into file;
# MAILVETPROC=path runs that binary instead of building one; DOMAINS=n adds n
# domains to the mail server's domain list (an installation with many);
# HELD=n turns the hijack control on (thresholds no message reaches, a first
# window of ten minutes) and puts n messages held by it in spam/hold1 (a
# relay held in a burst), recent enough to stay there during the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/refusing_dns.sh
run=""
pid=""
# A run cut short (an error, a time-out, Ctrl-C) leaves neither a filter nor its folder behind.
cleanup() {
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    mailvet_stop_refusing_dns || true
    [ -n "$run" ] && rm -rf "$run"
    # The run's own status stands, not that of the last test above.
    return 0
}
trap cleanup EXIT
binary=${MAILVETPROC:-}
if [ -z "$binary" ]; then
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j "$(nproc)" --target mailvetproc >/dev/null
    binary=build/src/service/mailvetproc
fi
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(1000 10000)

for n in "${counts[@]}"; do
    run=$(mktemp -d "${TMPDIR:-/tmp}/mailvet-bench-XXXXXX")
    cp -r demo/. "$run"
    find "$run" -name .keep -delete
    if [ "${DOMAINS:-0}" -gt 0 ]; then
        list="$run/MailServer/Service/domainlist.xml"
        awk -v n="$DOMAINS" '/<\/DomainList>/ { for (i = 0; i < n; i++)
            printf "  <Domain name=\"d%06d.test\" directory=\"@ROOT@/MailServer/Domains/d%06d.test\" />\n", i, i }
            { print }' "$list" > "$list.new"
        mv "$list.new" "$list"
    fi
    grep -rl '@ROOT@' "$run" | while read -r f; do sed -i "s|@ROOT@|$run|g" "$f"; done
    cp "$binary" "$run/Program/mailvetproc"
    printf 'WAITFORMAIL 20\r\nWAITFORTHREADS 5\r\nTHREADS %s\r\nAVGUPDATE OFF\r\n' "${THREADS:-25}" > "$run/Program/Mailvet/Mailvet.CFG"
    : > "$run/Program/Mailvet/bannedip.lst"
    mailvet_start_refusing_dns "$run/MailServer/Service/mailConfig.xml" "$run"
    spool="$run/MailServer/Spool"
    mkdir -p "$spool/proc"
    /usr/bin/python3 - "$spool/proc" "$n" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
body = "".join("Line %03d of a message body that is long enough to weigh a few kilobytes.\r\n" % i for i in range(40))
for i in range(n):
    name = "b%06d" % i
    rcpts = ",".join("user%d@example.test" % k for k in range(4)) + ",someone@partner.test"
    with open(os.path.join(folder, name + ".hdr"), "w", newline="") as f:
        f.write("Written\r\nsender%d@partner.test\r\n%s\r\n" % (i, rcpts))
    with open(os.path.join(folder, name + ".eml"), "w", newline="") as f:
        f.write("Received: from mx.partner.test [198.51.100.%d] by mail.example.test with SMTP id b%d;\r\n"
                "From: <sender%d@partner.test>\r\nTo: <user0@example.test>\r\nSubject: Bench message %d\r\n"
                "Message-ID: <b%d@partner.test>\r\n\r\n%s" % (i % 250 + 1, i, i, i, i, body))
PY
    if [ "${HELD:-0}" -gt 0 ]; then
        printf 'RELAYTHRESHOLD1 10 1000000\r\nRELAYTHRESHOLD2 60 1000000\r\n' > "$run/Program/Mailvet/Hijack.CFG"
        /usr/bin/python3 - "$spool/spam/hold1" "$HELD" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
for i in range(n):
    for ext in ("eml", "hdr"):
        with open(os.path.join(folder, "198.51.100.%dIP.%x.h%06d.%s" % (i % 200 + 1, i + 1, i, ext)), "w") as f:
            f.write("held\r\n")
PY
    fi
    export MAILVET_REGISTRY="$run/registry.conf"
    # The filter does not rely on file stamps younger than two seconds: an
    # installed tree is older than that, so the run starts once this one is.
    sleep 2.1
    start=$(date +%s.%N)
    if [ -n "${PERF_OUT:-}" ]; then
        # Started under perf, so that the profile follows every thread it starts.
        perf record -q -e cpu-clock -g -o "$PERF_OUT" -- "$run/Program/mailvetproc" >"$run/out.txt" 2>&1 &
        perf_pid=$!
        pid=""
        while [ -z "$pid" ]; do sleep 0.05; pid=$(pgrep -P "$perf_pid" -x mailvetproc || true); done
    else
        "$run/Program/mailvetproc" >"$run/out.txt" 2>&1 &
        pid=$!
        perf_pid=""
    fi
    peak=0
    while :; do
        hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
        done_count=$(find "$spool" -maxdepth 1 -name 'x*.eml' | wc -l)
        [ "$done_count" -ge "$n" ] && break
        kill -0 "$pid" 2>/dev/null || { echo "mailvetproc ended early"; cat "$run/out.txt"; exit 1; }
        sleep 0.1
    done
    end=$(date +%s.%N)
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
    # utime and stime, in clock ticks, are the 14th and 15th fields after the name.
    ticks=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')
    hz=$(getconf CLK_TCK)
    kill -TERM "$pid"
    if [ -n "$perf_pid" ]; then
        wait "$perf_pid" || true
    else
        wait "$pid" || true
    fi
    awk -v n="$n" -v s="$start" -v e="$end" -v p="$peak" -v c="$ticks" -v hz="$hz" \
        'BEGIN { t = e - s; printf "N=%d: %.1f s, %.0f messages/s, CPU %.2f ms/message, peak memory %.1f MB\n",
                 n, t, n / t, c * 1000 / hz / n, p / 1024 }'
    pid=""
    mailvet_stop_refusing_dns
    rm -rf "$run"
    run=""
done
