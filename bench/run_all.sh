#!/usr/bin/env bash
# The whole benchmark in one go, on one machine and one disk:
#   1. the file-operation limit (bench/file_op_limit) and the filter's
#      pass-through with the demo configuration, over the same corpus,
#      alternating, in rounds;
#   2. the filter with the full configuration (bench/full_config.py) against
#      a local nsd;
#   3. rspamd from Debian (installed through apt when missing) with its
#      default rules and no network look-ups, over the same corpus.
# Prints messages/s, CPU ms per message (user + system of the process over
# the run, start-up left out) and peak memory for THREADS 1, 8 and the
# default, and both ratios (pass-through as min / median / max of the rounds); appends the run to bench/RESULTS.md.
#
# Usage: bench/run_all.sh
#   MAILVET_BENCH_MESSAGES  corpus size, default 3000
#   MAILVET_BENCH_SINGLE    messages of the THREADS 1 runs, default 300
#   MAILVET_BENCH_ROUNDS    alternating limit/pass-through rounds, default 3
#   MAILVET_BENCH_KEEP      set: keep the scratch folder (logs, trees)
#   MAILVET_BENCH_NORECORD  set: print the report without adding it to
#                           bench/RESULTS.md (a quick check with small counts)
#   MAILVET_BENCH_PERF      a folder: a perf profile of each filter run goes
#                           there as <run>.perf (perf report -i ...)
# Needs root for nsd on port 53 of a loopback address, as the tests do.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/refusing_dns.sh

messages=${MAILVET_BENCH_MESSAGES:-3000}
# THREADS 1 runs over the first messages only: a worker waits for each DNS
# answer in turn, so the whole corpus would take most of an hour.
single=${MAILVET_BENCH_SINGLE:-300}
[ "$single" -gt "$messages" ] && single=$messages
default_threads=15  # what the service takes without a THREADS line
nsd_address=127.0.31.53
rspamd_port=21333
hz=$(getconf CLK_TCK)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

if ! command -v rspamd >/dev/null; then
    echo "Installing rspamd..."
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends rspamd >/dev/null
fi
jobs=$(( $(nproc) > 4 ? $(nproc) / 2 : $(nproc) ))
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target mailvetproc file_op_limit >/dev/null

work=$(mktemp -d /var/tmp/mailvet-bench-XXXXXX)
nsd_pid=""
rspamd_pid=""
filter_pid=""
cleanup() {
    [ -n "$filter_pid" ] && kill -TERM "$filter_pid" 2>/dev/null && wait "$filter_pid" 2>/dev/null
    [ -n "$rspamd_pid" ] && kill -TERM "$rspamd_pid" 2>/dev/null && wait "$rspamd_pid" 2>/dev/null
    [ -n "$nsd_pid" ] && kill -TERM "$nsd_pid" 2>/dev/null && wait "$nsd_pid" 2>/dev/null
    mailvet_stop_refusing_dns || true
    if [ -n "${MAILVET_BENCH_KEEP:-}" ]; then echo "Kept $work"; else rm -rf "$work"; fi
    return 0
}
trap cleanup EXIT

echo "Corpus: $(python3 bench/make_corpus.py "$work/corpus" "$messages")"
corpus="$work/corpus"

# user + system ticks of one process, and of a list of processes
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# An install tree laid out from demo/ in $1.
make_tree() {
    local run=$1
    mkdir -p "$run"
    cp -r demo/. "$run"
    find "$run" -name .keep -delete
    grep -rl '@ROOT@' "$run" | while read -r f; do sed -i "s|@ROOT@|$run|g" "$f"; done
    cp build/src/service/mailvetproc "$run/Program/mailvetproc"
    : > "$run/Program/Mailvet/bannedip.lst"
    mkdir -p "$run/MailServer/Spool/proc"
}

filter_ended() {
    local rc=0
    wait "$filter_pid" || rc=$?
    filter_pid=""
    echo "mailvetproc ($2) ended by itself with exit code $rc:"
    tail -20 "$1/out-$2.txt"
    exit 1
}

# Runs the filter of tree $1 with Mailvet.CFG threads line $2 over the corpus;
# appends "label msgs_per_s cpu_ms_per_msg peak_mb handed held virus_files
# error_files" to $results and prints it. The first message (a copy of one pair) warms the
# process up: start-up, the first load of the configuration and the virus
# database, and the seconds in which the fresh files' stamps are not yet
# trusted are left out of the measurement.
run_filter() {
    local run=$1 threads_line=$2 label=$3 count=$4
    local spool="$run/MailServer/Spool" product="$run/Program/Mailvet"
    printf 'WAITFORMAIL 20\r\nWAITFORTHREADS 5\r\nAVGUPDATE OFF\r\nBLKLST ON\r\n%s' "$threads_line" > "$product/Mailvet.CFG"
    find "$spool" -mindepth 1 -delete
    rm -rf "$product/logs" && mkdir -p "$product/logs" "$spool/proc"
    rm -rf "$run/staging" && mkdir -p "$run/staging"
    python3 - "$corpus" "$run/staging" "$count" <<'PY'
import os, shutil, sys
src, dst, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for n in sorted(f[:-4] for f in os.listdir(src) if f.endswith(".eml"))[:count]:
    shutil.copy(os.path.join(src, n + ".hdr"), dst)
    shutil.copy(os.path.join(src, n + ".eml"), dst)
PY
    local first
    first=$(cd "$corpus" && set -- *.eml && echo "$1")
    cp "$corpus/${first%.eml}.hdr" "$spool/proc/warmup.hdr"
    cp "$corpus/$first" "$spool/proc/warmup.eml"
    sync
    export MAILVET_REGISTRY="$run/registry.conf"
    "$run/Program/mailvetproc" >"$run/out-$label.txt" 2>&1 &
    filter_pid=$!
    local waited=0
    # Claimed pairs lie in the workers' folders of work (w1, w2, ...).
    while [ -n "$(find "$spool/proc" "$spool/proc/work" "$spool"/proc/work/w[0-9]* -maxdepth 1 -name warmup.eml -print -quit 2>/dev/null)" ]; do
        kill -0 "$filter_pid" 2>/dev/null || filter_ended "$run" "$label"
        sleep 0.05
        waited=$((waited + 1))
        [ $waited -gt 2400 ] && { echo "the warm-up message did not pass in 120 s"; exit 1; }
    done
    # The filter trusts what it keeps of a file or folder only once its stamp
    # is older than two seconds (whole seconds for folder listings): until
    # then, the configuration just written and the product folder its
    # start-up wrote to are looked at again for every message. A mail server's
    # filter meets that only in the seconds after a start or a change, so the
    # measurement begins once they have passed.
    sleep 3.5
    local t0 start peak=0 hwm
    t0=$(ticks "$filter_pid")
    local perf_pid=""
    if [ -n "${MAILVET_BENCH_PERF:-}" ]; then
        mkdir -p "$MAILVET_BENCH_PERF"
        perf record -F 999 -g -p "$filter_pid" -o "$MAILVET_BENCH_PERF/$label.perf" >/dev/null 2>&1 &
        perf_pid=$!
    fi
    start=$(date +%s.%N)
    # A pair enters whole: its envelope first, then its data file.
    python3 - "$run/staging" "$spool/proc" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for n in sorted(f[:-4] for f in os.listdir(src) if f.endswith(".eml")):
    os.rename(os.path.join(src, n + ".hdr"), os.path.join(dst, n + ".hdr"))
    os.rename(os.path.join(src, n + ".eml"), os.path.join(dst, n + ".eml"))
PY
    while :; do
        hwm=$(hwm_kb "$filter_pid")
        [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
        [ -z "$(find "$spool/proc" "$spool/proc/work" "$spool"/proc/work/w[0-9]* -maxdepth 1 -name '*.eml' -print -quit 2>/dev/null)" ] && break
        kill -0 "$filter_pid" 2>/dev/null || filter_ended "$run" "$label"
        sleep 0.05
    done
    local end t1
    end=$(date +%s.%N)
    t1=$(ticks "$filter_pid")
    if [ -n "$perf_pid" ]; then
        kill -INT "$perf_pid" 2>/dev/null || true
        wait "$perf_pid" 2>/dev/null || true
    fi
    hwm=$(hwm_kb "$filter_pid")
    [ "${hwm:-0}" -gt "$peak" ] && peak=$hwm
    kill -TERM "$filter_pid"
    wait "$filter_pid" || true
    filter_pid=""
    local handed held virus errors
    handed=$(find "$spool" -maxdepth 1 -name 'x*.eml' ! -name xwarmup.eml | wc -l)
    held=$(find "$spool/spam" -maxdepth 1 -name '*.eml' 2>/dev/null | wc -l)
    virus=$(find "$spool/virus" -type f 2>/dev/null | wc -l)
    errors=$(find "$spool/proc/error" -type f 2>/dev/null | wc -l)
    awk -v n="$count" -v s="$start" -v e="$end" -v c=$((t1 - t0)) -v hz="$hz" -v p="$peak" \
        -v h="$handed" -v ho="$held" -v vi="$virus" -v er="$errors" -v label="$label" \
        'BEGIN { t = e - s; printf "%s %.1f %.3f %.1f %d %d %d %d\n", label, n / t, c * 1000 / hz / n, p / 1024, h, ho, vi, er }' \
        | tee -a "$results"
}

results="$work/results.txt"
: > "$results"
field() { awk -v l="$1" -v f="$2" '$1 == l {print $f}' "$results"; }
# "min / median / max" of a list of numbers.
spread() { echo "$1" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

# 1. File-operation limit and pass-through, same corpus, same disk. The
# machine may be shared, so the limit is measured again before each pair of
# filter runs (alternating) and each ratio is taken within its round.
rounds=${MAILVET_BENCH_ROUNDS:-3}
pass="$work/pass"
make_tree "$pass"
mailvet_start_refusing_dns "$pass/MailServer/Service/mailConfig.xml" "$work"
echo "Pass-through, demo configuration, against the file-operation limit ($rounds rounds)..."
ratios1=""
ratios8=""
ratiosN=""
limits1=""
limits8=""
limitsN=""
# "a / b" of two rates, two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for round in $(seq 1 "$rounds"); do
    limit_out=$(build/bench/file_op_limit --dir "$work" --from "$corpus" --threads "1,8,$default_threads")
    echo "$limit_out"
    limit1=$(echo "$limit_out" | awk -F'pairs/s=' 'NR == 1 {print $2}')
    limit8=$(echo "$limit_out" | awk -F'pairs/s=' 'NR == 2 {print $2}')
    limitN=$(echo "$limit_out" | awk -F'pairs/s=' 'NR == 3 {print $2}')
    limits1+=" $limit1"
    limits8+=" $limit8"
    limitsN+=" $limitN"
    run_filter "$pass" $'THREADS 1\r\n' "pass-1-r$round" "$single"
    run_filter "$pass" $'THREADS 8\r\n' "pass-8-r$round" "$messages"
    run_filter "$pass" "" "pass-default-r$round" "$messages"
    ratios1+=" $(ratio "$(field "pass-1-r$round" 2)" "$limit1")"
    ratios8+=" $(ratio "$(field "pass-8-r$round" 2)" "$limit8")"
    ratiosN+=" $(ratio "$(field "pass-default-r$round" 2)" "$limitN")"
    echo "Round $round: pass-through / limit = $(echo "$ratios1" | awk '{print $NF}') at THREADS 1," \
        "$(echo "$ratios8" | awk '{print $NF}') at THREADS 8, $(echo "$ratiosN" | awk '{print $NF}') at THREADS $default_threads"
done
mailvet_stop_refusing_dns || true

# 2. Full configuration against nsd.
full="$work/full"
make_tree "$full"
python3 bench/full_config.py "$full" "$corpus" "$nsd_address" "$work/zones"
sed -i "s|<dns1>[^<]*</dns1>|<dns1>$nsd_address</dns1>|" "$full/MailServer/Service/mailConfig.xml"
{
    printf 'server:\n  ip-address: %s\n  port: 53\n  do-ip6: no\n  username: ""\n  chroot: ""\n' "$nsd_address"
    printf '  zonesdir: "%s"\n  database: ""\n  pidfile: "%s/nsd.pid"\n' "$work/zones" "$work/zones"
    printf '  xfrdfile: "%s/xfrd.state"\n  xfrdir: "%s"\n  zonelistfile: "%s/zone.list"\n' "$work/zones" "$work/zones" "$work/zones"
    printf '  logfile: "%s/nsd.log"\n  server-count: 2\n  verbosity: 1\n  hide-version: yes\n' "$work/zones"
    # No rate limiting: the filter and rspamd ask far more than it allows.
    printf '  rrl-ratelimit: 0\n'
    printf 'remote-control:\n  control-enable: no\n'
    while read -r z; do printf 'zone:\n  name: "%s"\n  zonefile: "%s.zone"\n' "$z" "$z"; done < "$work/zones/zones.txt"
} > "$work/zones/nsd.conf"
nsd -d -c "$work/zones/nsd.conf" >"$work/zones/nsd.out" 2>&1 &
nsd_pid=$!
python3 - "$nsd_address" <<'PY' || { echo "nsd does not answer:"; cat "$work/zones/nsd.out" "$work/zones/nsd.log" 2>/dev/null; exit 1; }
import socket, struct, sys, time
query = struct.pack(">HHHHHH", 0x3131, 0, 1, 0, 0, 0) + b"\x05bench\x04test\x00" + struct.pack(">HH", 6, 1)
deadline = time.time() + 15
while time.time() < deadline:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.3)
    try:
        s.sendto(query, (sys.argv[1], 53))
        reply = s.recv(4096)
        if reply[:2] == b"\x31\x31" and reply[3] & 15 == 0 and reply[7] >= 1:
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
echo "Full configuration..."
run_filter "$full" $'THREADS 1\r\n' full-1 "$single"
run_filter "$full" "" full-default "$messages"
# The tests must really have run: no file the configuration names is missing.
full_logs=$(cat "$full/Program/Mailvet/logs/"* 2>/dev/null | tr -d '\r')
if echo "$full_logs" | grep -qiE "could not open|cannot open|not found|Load VDB Fail|skipp"; then
    echo "The full configuration's logs show missing files or skipped tests:"
    echo "$full_logs" | grep -iE "could not open|cannot open|not found|Load VDB Fail|skipp" | sort | uniq -c | head -20
fi
# How often each test fired (once per message and recipient).
fired=$(echo "$full_logs" | grep -a "Tests failed \[" | sed 's/.*\]: //' | tr ' ' '\n' | grep -oE '^[A-Za-z0-9]+=' |
    tr -d '=' | sort | uniq -c | sort -rn | awk '{printf "%s%s %s", sep, $2, $1; sep = ", "}' || true)

# 3. rspamd, its default rules, DNS on the same nsd, no Redis, no remote lists.
rs="$work/rspamd"
mkdir -p "$rs/local.d" "$rs/override.d" "$rs/run" "$rs/db" "$rs/log"
printf 'bind_socket = "127.0.0.1:%s";\ncount = %s;\n' "$rspamd_port" "$(nproc)" > "$rs/override.d/worker-normal.inc"
echo 'count = -1;' > "$rs/override.d/worker-controller.inc"
echo 'count = -1;' > "$rs/override.d/worker-proxy.inc"
for m in rbl surbl emails fuzzy_check asn dcc dkim_signing neural ratelimit greylist replies reputation \
         history_redis url_redirector rspamd_update metric_exporter clickhouse elastic mx_check; do
    echo 'enabled = false;' > "$rs/local.d/$m.conf"
done
printf 'dns { nameserver = ["%s:53"]; timeout = 1s; retransmits = 1; }\n' "$nsd_address" > "$rs/local.d/options.inc"
echo "rspamd (start-up takes a while: it compiles its rules)..."
rspamd -f -i -u "$(id -un)" -g "$(id -gn)" -c /etc/rspamd/rspamd.conf --var "LOCAL_CONFDIR=$rs" \
    --var "RUNDIR=$rs/run" --var "DBDIR=$rs/db" --var "LOGDIR=$rs/log" >"$rs/out.txt" 2>&1 &
rspamd_pid=$!
for _ in $(seq 1 300); do
    (exec 9<>"/dev/tcp/127.0.0.1/$rspamd_port") 2>/dev/null && break
    kill -0 "$rspamd_pid" 2>/dev/null || { echo "rspamd ended at start:"; cat "$rs/out.txt"; tail "$rs/log/rspamd.log"; exit 1; }
    sleep 1
done
rspamd_procs() { echo "$rspamd_pid"; pgrep -P "$rspamd_pid" || true; }
rspamd_ticks() { local t=0 p; for p in $(rspamd_procs); do t=$((t + $(ticks "$p"))); done; echo $t; }
rspamd_rss_mb() { local t=0 p; for p in $(rspamd_procs); do t=$((t + $(hwm_kb "$p"))); done; echo $((t / 1024)); }
# Warm-up: every worker's first messages load what it loads lazily.
mkdir -p "$work/warm"
python3 - "$corpus" "$work/warm" <<'PY'
import json, os, shutil, sys
info = json.load(open(os.path.join(sys.argv[1], "corpus.json")))
info["messages"] = info["messages"][:64]
for m in info["messages"]:
    shutil.copy(os.path.join(sys.argv[1], m["name"] + ".eml"), sys.argv[2])
json.dump(info, open(os.path.join(sys.argv[2], "corpus.json"), "w"))
PY
python3 bench/feed_rspamd.py "$work/warm" "127.0.0.1:$rspamd_port" "$(nproc)" >/dev/null || true
r0=$(rspamd_ticks)
rstart=$(date +%s.%N)
rspamd_feed=$(python3 bench/feed_rspamd.py "$corpus" "127.0.0.1:$rspamd_port" "$(nproc)")
rend=$(date +%s.%N)
r1=$(rspamd_ticks)
rmem=$(rspamd_rss_mb)
echo "$rspamd_feed"
kill -TERM "$rspamd_pid"
wait "$rspamd_pid" || true
rspamd_pid=""
for _ in $(seq 1 50); do pgrep -f "rspamd.*$rs" >/dev/null || break; sleep 0.1; done
awk -v n="$messages" -v s="$rstart" -v e="$rend" -v c=$((r1 - r0)) -v hz="$hz" -v p="$rmem" \
    'BEGIN { t = e - s; printf "rspamd %.1f %.3f %.1f - - - -\n", n / t, c * 1000 / hz / n, p }' | tee -a "$results"
kill -TERM "$nsd_pid" && wait "$nsd_pid" 2>/dev/null || true
nsd_pid=""

# Report.
table=$(awk '
    BEGIN { printf "| run | messages/s | CPU ms/msg | peak MB | handed back | held | virus | proc/error |\n|---|---|---|---|---|---|---|---|\n" }
    { printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8 }' "$results")
ratio_cpu1=$(awk -v a="$(field full-1 3)" -v b="$(field rspamd 3)" 'BEGIN { printf "%.2f", a / b }')
ratio_cpuN=$(awk -v a="$(field full-default 3)" -v b="$(field rspamd 3)" 'BEGIN { printf "%.2f", a / b }')
disk_dev=$(df --output=source "$work" | tail -1)
# The file system decides what an fsync and a rename cost: its type, whether
# it keeps a journal (ext3/ext4 journals show under /proc/fs/jbd2) and how it
# is mounted go with the numbers.
disk_fs=$(df --output=fstype "$work" | tail -1 | xargs)
disk_journal=""
case $disk_fs in
    ext3|ext4)
        if compgen -G "/proc/fs/jbd2/$(basename "$disk_dev")-*" >/dev/null; then
            disk_journal=" with a journal"
        else
            disk_journal=" without a journal"
        fi
        ;;
esac
disk_desc="$disk_dev ($disk_fs$disk_journal, $(df -h --output=size "$work" | tail -1 | xargs);"
disk_desc+=" mounted $(findmnt -no OPTIONS -T "$work" 2>/dev/null || echo '?');"
disk_desc+=" rotational=$(lsblk -dno ROTA "$disk_dev" 2>/dev/null | xargs || echo '?'))"
cpu_model=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
report=$(cat <<EOF
## $(date -u '+%Y-%m-%d %H:%M UTC') — $(git rev-parse --short HEAD)

Machine: $(nproc) CPUs, $cpu_model, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); disk $disk_desc.
Load average before the run: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg).
Corpus: $messages messages ($(du -sh "$corpus" | cut -f1) with envelopes); the THREADS 1 runs take its first $single. Default THREADS = $default_threads.

File-operation limit, measured before each round's filter runs (min / median / max, pairs/s): $(spread "$limits1") with 1 thread, $(spread "$limits8") with 8, $(spread "$limitsN") with $default_threads. Each ratio below is taken within its round.

$table

- Pass-through vs the file-operation limit, min / median / max over $rounds alternating rounds: **$(spread "$ratiosN")** at THREADS $default_threads, **$(spread "$ratios8")** at THREADS 8, $(spread "$ratios1") at THREADS 1; goal 0.80 or more.
- Full configuration CPU ms/msg vs rspamd's: **$ratio_cpuN** at THREADS $default_threads ($ratio_cpu1 at THREADS 1); goal 1.00 or less.
- Tests fired in the full configuration (per recipient): ${fired:-none}.
- rspamd: $(echo "$rspamd_feed" | tr '\n' ';' | sed 's/;$//'); its memory column is the sum of its processes' peaks.
EOF
)
echo
echo "$report"
echo
if [ -n "${MAILVET_BENCH_NORECORD:-}" ]; then
    echo "Not added to bench/RESULTS.md (MAILVET_BENCH_NORECORD is set)."
else
    { echo; echo "$report"; } >> bench/RESULTS.md
    echo "Added to bench/RESULTS.md."
fi
